#include "config/config_rules.h"

#include <algorithm>
#include <optional>
#include <utility>

#include "common/text.h"
#include "config/runtime_config.h"
#include "config/url.h"

namespace ky::config {
namespace {

bool is_ascii_digit(char ch) { return ch >= '0' && ch <= '9'; }
bool is_ascii_hex(char ch) { return is_ascii_digit(ch) || (ch >= 'a' && ch <= 'f') || (ch >= 'A' && ch <= 'F'); }
bool is_ascii_alnum(char ch) {
  return is_ascii_digit(ch) || (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z');
}

}  // namespace

bool has_control_character(std::string_view text) {
  for (std::size_t pos = 0; pos < text.size();) {
    const auto c = decode_utf8(text, pos);
    if (c && (*c <= 0x1F || (*c >= 0x7F && *c <= 0x9F))) return true;
  }
  return false;
}

bool is_valid_client_version(std::string_view trimmed) {
  if (trimmed.empty() || trimmed.size() > 32) return false;
  if (std::none_of(trimmed.begin(), trimmed.end(), is_ascii_digit)) return false;
  return std::all_of(trimmed.begin(), trimmed.end(),
                     [](char ch) { return is_ascii_alnum(ch) || ch == '.' || ch == '-' || ch == '_'; });
}

bool is_valid_folder_name(std::string_view trimmed) {
  if (trimmed.empty() || trimmed.size() > 100) return false;
  if (trimmed == "." || trimmed == "..") return false;
  if (trimmed.back() == ' ' || trimmed.back() == '.') return false;
  if (has_control_character(trimmed)) return false;
  return trimmed.find_first_of("<>:\"/\\|?*") == std::string_view::npos;
}

bool is_valid_publisher(std::string_view untrimmed) {
  return !trim_unicode(untrimmed).empty() && untrimmed.size() <= 100 && !has_control_character(untrimmed);
}

bool is_valid_sha256_hex(std::string_view text) {
  return text.size() == 64 && std::all_of(text.begin(), text.end(), is_ascii_hex);
}

Outcome<RuntimeInstallerConfig> parse_config_json(std::string_view json_text) {
  const auto invalid = [](const std::string& why) {
    return fail("La configuración integrada no es válida: " + why);
  };
  auto json = parse_strict_json_object(json_text);
  if (!json) return invalid(json.error());

  auto schema = required_unsigned(*json, "schemaVersion", 255);
  if (!schema) return invalid(schema.error());
  std::string fields[5];
  constexpr std::string_view keys[5] = {"clientVersion", "downloadUrl", "displayName", "defaultInstallFolder",
                                        "publisher"};
  for (std::size_t i = 0; i < 5; ++i) {
    auto value = required_string(*json, keys[i]);
    if (!value) return invalid(value.error());
    fields[i] = std::move(*value);
  }
  const auto& [raw_version, raw_url, raw_display, raw_folder, raw_publisher] = fields;
  // The package digest came later than the six keys: blocks without it stay
  // valid, and readers from before it ignore it like any unknown key.
  std::optional<std::string> raw_digest;
  if (json->contains("packageSha256")) {
    auto value = required_string(*json, "packageSha256");
    if (!value) return invalid(value.error());
    raw_digest = std::move(*value);
  }

  // The content release's two keys come together or not at all.
  std::optional<std::string> raw_content_url;
  std::optional<std::string> raw_content_digest;
  for (const auto& [key, slot] : {std::pair{"contentUrl", &raw_content_url}, std::pair{"contentSha256", &raw_content_digest}}) {
    if (!json->contains(key)) continue;
    auto value = required_string(*json, key);
    if (!value) return invalid(value.error());
    *slot = std::move(*value);
  }

  const std::string_view version = trim_unicode(raw_version);
  if (*schema != 1 || !is_valid_client_version(version)) {
    return fail("La versión integrada en el instalador no es válida.");
  }
  const auto url = url::parse(trim_unicode(raw_url));
  if (!url) return fail("La URL integrada en el instalador no es válida.");
  if (url->scheme != "https" || !url->host || url->host->empty() || !url->username.empty() ||
      !url->password.empty() || url->fragment) {
    return fail("La URL del cliente debe usar HTTPS, tener un servidor y no incluir credenciales ni fragmentos.");
  }
  const std::string_view display = trim_unicode(raw_display);
  if (!is_valid_folder_name(display)) return fail("El nombre visible integrado no es válido.");
  const std::string_view folder = trim_unicode(raw_folder);
  if (!is_valid_folder_name(folder)) return fail("El nombre de la carpeta predeterminada no es válido.");
  if (!is_valid_publisher(raw_publisher)) return fail("El nombre del editor integrado no es válido.");
  // Not trimmed: a digest is written by a tool, and one with anything around
  // it is more likely a pasting accident than a real digest.
  if (raw_digest && !is_valid_sha256_hex(*raw_digest)) {
    return fail("El resumen SHA-256 del paquete integrado en el instalador no es válido.");
  }
  if (raw_content_url.has_value() != raw_content_digest.has_value()) {
    return fail("El contenido integrado en el instalador necesita su URL y su resumen SHA-256.");
  }
  std::optional<std::string> content_url;
  if (raw_content_url) {
    const auto parsed = url::parse(trim_unicode(*raw_content_url));
    if (!parsed || parsed->scheme != "https" || !parsed->host || parsed->host->empty() || !parsed->username.empty() ||
        !parsed->password.empty() || parsed->fragment) {
      return fail("La URL del contenido integrada en el instalador no es válida.");
    }
    content_url = parsed->href();
  }
  if (raw_content_digest && !is_valid_sha256_hex(*raw_content_digest)) {
    return fail("El resumen SHA-256 del contenido integrado en el instalador no es válido.");
  }

  return RuntimeInstallerConfig{
      .schema_version = 1,
      .client_version = std::string(version),
      .download_url = url->href(),
      .display_name = std::string(display),
      .default_install_folder = std::string(folder),
      .publisher = std::string(trim_unicode(raw_publisher)),
      .package_sha256 = raw_digest ? std::optional<std::string>(ascii_lower(*raw_digest)) : std::nullopt,
      .content_url = std::move(content_url),
      .content_sha256 =
          raw_content_digest ? std::optional<std::string>(ascii_lower(*raw_content_digest)) : std::nullopt,
  };
}

}  // namespace ky::config
