#include "records/uninstaller_config.h"

#include <fmt/format.h>

#include "common/path_key.h"
#include "common/text.h"
#include "platform/file.h"
#include "records/version_manifest.h"

namespace ky::records {
namespace {

// Far above any real configuration, and low enough that a stray huge file
// is refused instead of read.
constexpr std::uint64_t config_size_limit = 1 << 20;

constexpr std::string_view incomplete_text = "La configuración del desinstalador está incompleta.";

bool blank(std::string_view text) { return trim_unicode(text).empty(); }

Outcome<UninstallerConfig> read_config_json(std::string_view text) {
  auto json = parse_strict_json_object(text);
  if (!json) return fail(json.error());
  UninstallerConfig config;
  auto schema = required_unsigned(*json, "schemaVersion", 255);
  if (!schema) return fail(schema.error());
  config.schema_version = static_cast<std::uint8_t>(*schema);
  const struct {
    std::string_view key;
    std::string* field;
  } strings[] = {
      {"product", &config.product},
      {"clientVersion", &config.client_version},
      {"displayName", &config.display_name},
      {"publisher", &config.publisher},
      {"registryKey", &config.registry_key},
      {"desktopShortcut", &config.desktop_shortcut},
      {"targetPath", &config.target_path},
  };
  for (const auto& [key, field] : strings) {
    auto value = required_string(*json, key);
    if (!value) return fail(value.error());
    *field = std::move(*value);
  }
  if (const auto created = json->find("createdFolder"); created != json->end()) {
    if (!created->is_boolean()) return fail("createdFolder is not a boolean");
    config.created_folder = created->get<bool>();
  }
  return config;
}

bool ascii_alphanumeric(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// The key is deleted with everything below it: only the name the installer
// gives its entries ("KyArvendel_" and ASCII letters, digits and '_') may
// reach the list, never the list itself ("" or "\0" name it) nor a path
// below another program's entry.
bool is_entry_name(std::string_view name) {
  constexpr std::string_view prefix = "KyArvendel_";
  if (!name.starts_with(prefix) || name.size() == prefix.size()) return false;
  for (const char c : name.substr(prefix.size())) {
    if (!ascii_alphanumeric(c) && c != '_') return false;
  }
  return true;
}

// One plain shortcut name on the Desktop: no folder, no drive, no stream,
// nothing but a ".lnk" file the installer made there.
bool is_shortcut_name(std::string_view name) {
  if (name.size() <= 4 || !ascii_lower(name.substr(name.size() - 4)).ends_with(".lnk")) return false;
  if (trim_unicode(name) != name || name.starts_with('.')) return false;
  for (const char c : name) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || std::string_view("\\/:*?\"<>|").find(c) != std::string_view::npos) return false;
  }
  return true;
}

bool complete(const UninstallerConfig& config) {
  return config.schema_version == 1 && config.product == product_name && !blank(config.client_version) &&
         !blank(config.display_name) && is_entry_name(config.registry_key) &&
         is_shortcut_name(config.desktop_shortcut);
}

}  // namespace

Json to_json(const UninstallerConfig& config) {
  Json json = Json::object();
  json["schemaVersion"] = config.schema_version;
  json["product"] = config.product;
  json["clientVersion"] = config.client_version;
  json["displayName"] = config.display_name;
  json["publisher"] = config.publisher;
  json["registryKey"] = config.registry_key;
  json["desktopShortcut"] = config.desktop_shortcut;
  json["targetPath"] = config.target_path;
  json["createdFolder"] = config.created_folder;
  return json;
}

std::filesystem::path uninstaller_folder(const std::filesystem::path& local_app_data, std::string_view entry_name) {
  return local_app_data / "KyArvendel" / "Uninstallers" / path_from_utf8(entry_name);
}

Outcome<UninstallerConfig> load_uninstaller_config(const std::filesystem::path& folder) {
  auto text = platform::read_whole_file(folder / path_from_utf8(uninstaller_config_name), config_size_limit);
  if (!text) return fail(fmt::format("No se pudo leer la configuración del desinstalador: {}", text.error()));
  return parse_uninstaller_config(*text);
}

Outcome<UninstallerConfig> parse_uninstaller_config(std::string_view text) {
  auto config = read_config_json(text);
  if (!config) return fail(fmt::format("La configuración del desinstalador no es válida: {}", config.error()));
  if (!complete(*config)) return fail(std::string(incomplete_text));
  return config;
}

}  // namespace ky::records
