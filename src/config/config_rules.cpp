#include "config/config_rules.h"

#include <algorithm>
#include <array>
#include <optional>
#include <utility>

#include <fmt/format.h>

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

namespace {

std::string invalid_text(std::string_view why) { return fmt::format("La configuración integrada no es válida: {}", why); }

// Presence and type of a known key's value, as the reader demands them:
// nullopt for an optional key that is absent.
Outcome<std::optional<Json>> raw_value(const Json& object, const BlockKey& key) {
  if (!key.required && !object.contains(key.name)) return std::optional<Json>();
  if (key.name == "schemaVersion") {
    auto value = required_unsigned(object, key.name, 255);
    if (!value) return fail(invalid_text(value.error()));
    return std::optional<Json>(Json(*value));
  }
  auto value = required_string(object, key.name);
  if (!value) return fail(invalid_text(value.error()));
  return std::optional<Json>(Json(std::move(*value)));
}

// The rule of each key, in the installer's words when the value breaks it.
std::optional<std::string> value_problem(std::string_view key, const Json& value) {
  const auto text = [&] { return std::string_view(value.get_ref<const std::string&>()); };
  if (key == "schemaVersion") {
    if (value.get<std::uint64_t>() != 1) return "La versión integrada en el instalador no es válida.";
  } else if (key == "clientVersion") {
    if (!is_valid_client_version(trim_unicode(text()))) return "La versión integrada en el instalador no es válida.";
  } else if (key == "downloadUrl") {
    const auto url = url::parse(trim_unicode(text()));
    if (!url) return "La URL integrada en el instalador no es válida.";
    if (url->scheme != "https" || !url->host || url->host->empty() || !url->username.empty() ||
        !url->password.empty() || url->fragment) {
      return "La URL del cliente debe usar HTTPS, tener un servidor y no incluir credenciales ni fragmentos.";
    }
  } else if (key == "displayName") {
    if (!is_valid_folder_name(trim_unicode(text()))) return "El nombre visible integrado no es válido.";
  } else if (key == "defaultInstallFolder") {
    if (!is_valid_folder_name(trim_unicode(text()))) return "El nombre de la carpeta predeterminada no es válido.";
  } else if (key == "publisher") {
    if (!is_valid_publisher(text())) return "El nombre del editor integrado no es válido.";
  } else if (key == "contentUrl") {
    const auto url = url::parse(trim_unicode(text()));
    if (!url || url->scheme != "https" || !url->host || url->host->empty() || !url->username.empty() ||
        !url->password.empty() || url->fragment) {
      return "La URL del contenido integrada en el instalador no es válida.";
    }
  } else if (key == "contentSha256") {
    if (!is_valid_sha256_hex(text())) {
      return "El resumen SHA-256 del contenido integrado en el instalador no es válido.";
    }
  } else if (key == "packageSha256") {
    // Not trimmed: a digest is written by a tool, and one with anything
    // around it is more likely a pasting accident than a real digest.
    if (!is_valid_sha256_hex(text())) {
      return "El resumen SHA-256 del paquete integrado en el instalador no es válido.";
    }
  }
  return std::nullopt;
}

// Edit distance between two names, case aside.
std::size_t distance(std::string_view a, std::string_view b) {
  const std::string left = ascii_lower(a);
  const std::string right = ascii_lower(b);
  std::vector<std::size_t> row(right.size() + 1);
  for (std::size_t j = 0; j <= right.size(); ++j) row[j] = j;
  for (std::size_t i = 1; i <= left.size(); ++i) {
    std::size_t diagonal = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= right.size(); ++j) {
      const std::size_t above = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (left[i - 1] == right[j - 1] ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[right.size()];
}

}  // namespace

bool is_block_key(std::string_view name) {
  return std::any_of(block_keys.begin(), block_keys.end(), [&](const BlockKey& key) { return key.name == name; });
}

std::optional<std::string_view> nearest_block_key(std::string_view name) {
  std::optional<std::string_view> best;
  std::size_t best_distance = std::max<std::size_t>(2, name.size() / 3) + 1;
  for (const auto& key : block_keys) {
    const std::size_t d = distance(name, key.name);
    if (d < best_distance) {
      best = key.name;
      best_distance = d;
    }
  }
  return best;
}

std::vector<BlockProblem> block_problems(std::string_view json_text) {
  std::vector<BlockProblem> problems;
  if (json_text.empty() || json_text.size() > block_max_json_size) {
    problems.push_back({"", fmt::format("el JSON ocupa {} bytes y un bloque admite de 1 a {}", json_text.size(),
                                        block_max_json_size)});
  }
  auto json = parse_strict_json_object(json_text);
  if (!json) {
    problems.push_back({"", invalid_text(json.error())});
    return problems;
  }
  for (const auto& key : block_keys) {
    auto value = raw_value(*json, key);
    if (!value) {
      problems.push_back({std::string(key.name), value.error().text()});
    } else if (*value) {
      if (auto problem = value_problem(key.name, **value)) problems.push_back({std::string(key.name), *problem});
    }
  }
  for (const auto& item : json->items()) {
    if (is_block_key(item.key())) continue;
    const auto nearest = nearest_block_key(item.key());
    std::string text = "clave desconocida: el instalador la ignoraría";
    if (nearest) {
      text += fmt::format("; ¿quisiste decir `{}`?", *nearest);
    } else {
      std::string names;
      for (const auto& key : block_keys) names += fmt::format("{}`{}`", names.empty() ? "" : ", ", key.name);
      text += fmt::format("; las claves son {}", names);
    }
    problems.push_back({item.key(), std::move(text)});
  }
  return problems;
}

Outcome<RuntimeInstallerConfig> parse_config_json(std::string_view json_text) {
  auto json = parse_strict_json_object(json_text);
  if (!json) return fail(invalid_text(json.error()));
  // Every key's presence and type first, then the rules in block order: the
  // first failing check decides the text. Keys not in the table are ignored.
  std::array<std::optional<Json>, block_keys.size()> values;
  for (std::size_t i = 0; i < block_keys.size(); ++i) {
    auto value = raw_value(*json, block_keys[i]);
    if (!value) return fail(value.error());
    values[i] = std::move(*value);
  }
  for (std::size_t i = 0; i < block_keys.size(); ++i) {
    if (!values[i]) continue;
    if (auto problem = value_problem(block_keys[i].name, *values[i])) return fail(std::move(*problem));
  }
  const auto text = [&](std::string_view name) -> std::optional<std::string> {
    for (std::size_t i = 0; i < block_keys.size(); ++i) {
      if (block_keys[i].name == name && values[i]) return values[i]->get<std::string>();
    }
    return std::nullopt;
  };
  const auto url = url::parse(trim_unicode(*text("downloadUrl")));
  const auto digest = text("packageSha256");
  // The content release's two keys come together or not at all.
  const auto content_url_text = text("contentUrl");
  const auto content_digest = text("contentSha256");
  if (content_url_text.has_value() != content_digest.has_value()) {
    return fail("El contenido integrado en el instalador necesita su URL y su resumen SHA-256.");
  }
  std::optional<std::string> content_url;
  if (content_url_text) content_url = url::parse(trim_unicode(*content_url_text))->href();
  return RuntimeInstallerConfig{
      .schema_version = 1,
      .client_version = std::string(trim_unicode(*text("clientVersion"))),
      .download_url = url->href(),
      .display_name = std::string(trim_unicode(*text("displayName"))),
      .default_install_folder = std::string(trim_unicode(*text("defaultInstallFolder"))),
      .publisher = std::string(trim_unicode(*text("publisher"))),
      .package_sha256 = digest ? std::optional<std::string>(ascii_lower(*digest)) : std::nullopt,
      .content_url = std::move(content_url),
      .content_sha256 = content_digest ? std::optional<std::string>(ascii_lower(*content_digest)) : std::nullopt,
  };
}

}  // namespace ky::config
