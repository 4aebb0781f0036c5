#include "records/version_manifest.h"

#include <algorithm>
#include <chrono>
#include <system_error>

#include <fmt/format.h>

#include "common/text.h"
#include "config/runtime_config.h"
#include "platform/file.h"

namespace ky::records {
namespace {

// Far above any real file list; a larger file is damage, not a manifest.
constexpr std::uint64_t manifest_read_limit = 64u << 20;

}  // namespace

std::vector<std::string> normalise_installed_files(std::vector<std::string> files) {
  for (auto& file : files) std::replace(file.begin(), file.end(), '\\', '/');
  std::sort(files.begin(), files.end());
  files.erase(std::unique(files.begin(), files.end()), files.end());
  return files;
}

Outcome<std::string> serialise_manifest(const ClientVersionManifest& manifest) {
  Json json = Json::object();
  json["schema_version"] = manifest.schema_version;
  json["product"] = manifest.product;
  json["client_version"] = manifest.client_version;
  json["installer_version"] = manifest.installer_version;
  json["installed_at_unix"] = manifest.installed_at_unix;
  json["installed_files"] = manifest.installed_files;
  json["created_folder"] = manifest.created_folder;
  try {
    return json.dump(2);
  } catch (const std::exception& ex) {
    return fail(fmt::format("No se pudo preparar el manifiesto de versión: {}", ex.what()));
  }
}

std::optional<ClientVersionManifest> parse_manifest(std::string_view text) {
  auto json = parse_strict_json_object(text);
  if (!json) return std::nullopt;
  ClientVersionManifest manifest;
  auto schema = required_unsigned(*json, "schema_version", 255);
  auto product = required_string(*json, "product");
  auto client = required_string(*json, "client_version");
  auto installer = required_string(*json, "installer_version");
  auto installed_at = required_unsigned(*json, "installed_at_unix", UINT64_MAX);
  auto files = required_field(*json, "installed_files");
  if (!schema || !product || !client || !installer || !installed_at || !files || !(*files)->is_array()) {
    return std::nullopt;
  }
  for (const auto& entry : **files) {
    if (!entry.is_string()) return std::nullopt;
    manifest.installed_files.push_back(entry.get<std::string>());
  }
  manifest.schema_version = static_cast<std::uint8_t>(*schema);
  manifest.product = std::move(*product);
  manifest.client_version = std::move(*client);
  manifest.installer_version = std::move(*installer);
  manifest.installed_at_unix = *installed_at;
  if (const auto created = json->find("created_folder"); created != json->end()) {
    if (!created->is_boolean()) return std::nullopt;
    manifest.created_folder = created->get<bool>();
  }
  return manifest;
}

std::uint64_t unix_seconds_now() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count();
  return seconds > 0 ? static_cast<std::uint64_t>(seconds) : 0;
}

Outcome<void> write_version_manifest(const std::filesystem::path& folder, const ClientVersionManifest& manifest) {
  auto text = serialise_manifest(manifest);
  if (!text) return fail(text.error());
  auto written = platform::replace_whole_file(folder / manifest_file_name, platform::as_bytes(*text));
  if (!written) return fail(fmt::format("No se pudo guardar la versión instalada: {}", written.error()));
  return {};
}

Outcome<void> write_version_manifest(const std::filesystem::path& folder, std::vector<std::string> files) {
  return write_version_manifest(folder, std::move(files), config::runtime_config());
}

Outcome<void> write_version_manifest(const std::filesystem::path& folder, std::vector<std::string> files,
                                     const config::RuntimeInstallerConfig& config, bool created_folder) {
  return write_version_manifest(folder, ClientVersionManifest{
                                            .schema_version = manifest_schema_version,
                                            .product = std::string(product_name),
                                            .client_version = config.client_version,
                                            .installer_version = config.client_version,
                                            .installed_at_unix = unix_seconds_now(),
                                            .installed_files = normalise_installed_files(std::move(files)),
                                            .created_folder = created_folder,
                                        });
}

std::optional<ClientVersionManifest> read_version_manifest(const std::filesystem::path& folder) {
  auto text = platform::read_whole_file(folder / manifest_file_name, manifest_read_limit);
  if (!text) return std::nullopt;
  return parse_manifest(*text);
}

InstalledClientInfo check_installed_client(const std::filesystem::path& target, std::string_view current_version) {
  InstalledClientInfo info;
  info.current_version = std::string(current_version);
  if (target.empty() || target.is_relative()) return info;
  if (auto manifest = read_version_manifest(target)) {
    const std::string_view version = trim_unicode(manifest->client_version);
    if (!version.empty()) {
      info.installed = true;
      info.version = std::string(version);
      info.same_version = version == current_version;
      return info;
    }
  }
  std::error_code ignored;
  info.installed = std::filesystem::exists(target / "Launcher.exe", ignored) ||
                   std::filesystem::exists(target / "Main.exe", ignored);
  return info;
}

Json to_json(const InstalledClientInfo& info) {
  Json json = Json::object();
  json["installed"] = info.installed;
  json["version"] = info.version ? Json(*info.version) : Json(nullptr);
  json["currentVersion"] = info.current_version;
  json["sameVersion"] = info.same_version;
  return json;
}

}  // namespace ky::records
