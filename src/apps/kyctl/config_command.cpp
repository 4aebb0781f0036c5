// kyctl config stamp / config read: what release engineers use to give an
// installer its release settings, and to check what an installer will run with.
// --package PACKAGE pins the package the installer may install: its SHA-256
// goes into the block as packageSha256 (replacing one the JSON may carry),
// so that the release is `kyctl pack` followed by this one command.
// --content STORE/MANIFEST does the same for a content release: the
// manifest's SHA-256 becomes contentSha256 (contentUrl comes from the JSON,
// since only the studio knows where the store is served).
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

#include "apps/kyctl/commands.h"
#include "apps/kyctl/output.h"
#include "common/path_key.h"
#include "config/runtime_config.h"
#include "platform/file.h"
#include "transfer/package_digest.h"

namespace ky::kyctl {
namespace {

constexpr std::string_view stamp_usage =
    "usage: kyctl config stamp EXE --json FILE [--package PACKAGE] [--content MANIFEST] -o OUT [--no-check]";

int read_config(const std::filesystem::path& executable) {
  const auto block = config::read_embedded_config(executable);
  Json out = Json::object();
  const bool embedded = block && *block;
  out["source"] = embedded ? "embedded" : "default";
  out["error"] = block ? Json(nullptr) : Json(block.error());
  out["config"] = config::to_json(embedded ? **block : config::default_config());
  print_line(out.dump(2, ' ', false, Json::error_handler_t::replace));
  return 0;
}

// Size of `bytes` without a configuration block already stamped at its end,
// so stamping twice replaces the block instead of stacking a second one.
std::uint64_t unstamped_size(platform::File& file) {
  const auto size = file.size();
  if (!size || *size < config::block_trailer_size) return size.value_or(0);
  std::array<std::byte, config::block_trailer_size> trailer{};
  if (!file.read_exact_at(*size - config::block_trailer_size, trailer)) return *size;
  const std::string_view marker(reinterpret_cast<const char*>(trailer.data()) + 4, config::block_marker.size());
  if (marker != config::block_marker) return *size;
  std::uint32_t length = 0;
  for (int i = 3; i >= 0; --i) length = (length << 8) | std::to_integer<std::uint32_t>(trailer[static_cast<std::size_t>(i)]);
  if (std::uint64_t{length} + config::block_trailer_size > *size) return *size;
  return *size - config::block_trailer_size - length;
}

// The release JSON with packageSha256 set to the digest of the package file.
// Written compactly: the block has a size limit and nobody reads it by eye.
Outcome<std::string> with_file_digest(const std::string& json_text, std::string_view key, std::string_view file) {
  auto json = parse_strict_json_object(json_text);
  if (!json) return fail(fmt::format("el JSON no es válido: {}", json.error()));
  auto digest = transfer::file_sha256_hex(path_from_utf8(file));
  if (!digest) return fail(fmt::format("no se pudo leer {}: {}", file, digest.error()));
  (*json)[std::string(key)] = *digest;
  return json->dump(-1, ' ', false, Json::error_handler_t::strict);
}

int stamp_config(Args args) {
  if (args.empty()) return print_error(stamp_usage, 2);
  std::optional<std::string_view> json_path;
  std::optional<std::string_view> out_path;
  std::optional<std::string_view> package_path;
  std::optional<std::string_view> content_path;
  bool check = true;
  for (std::size_t i = 1; i < args.size(); ++i) {
    if (args[i] == "--json" && i + 1 < args.size()) {
      json_path = args[++i];
    } else if (args[i] == "--package" && i + 1 < args.size()) {
      package_path = args[++i];
    } else if (args[i] == "--content" && i + 1 < args.size()) {
      content_path = args[++i];
    } else if (args[i] == "-o" && i + 1 < args.size()) {
      out_path = args[++i];
    } else if (args[i] == "--no-check") {
      check = false;  // lets tests build deliberately broken blocks
    } else {
      return print_error(stamp_usage, 2);
    }
  }
  if (!json_path || !out_path) return print_error(stamp_usage, 2);

  auto json_text = platform::read_whole_file(path_from_utf8(*json_path), UINT32_MAX);
  if (!json_text) return print_error(fmt::format("no se pudo leer {}: {}", *json_path, json_text.error()));
  for (const auto& [key, file] : {std::pair{"packageSha256", package_path}, std::pair{"contentSha256", content_path}}) {
    if (!file) continue;
    auto pinned = with_file_digest(*json_text, key, *file);
    if (!pinned) return print_error(pinned.error());
    json_text = std::move(*pinned);
  }
  if (check) {
    if (json_text->empty() || json_text->size() > config::block_max_json_size) {
      return print_error(fmt::format("el JSON debe ocupar entre 1 y {} bytes", config::block_max_json_size));
    }
    if (auto parsed = config::parse_config_json(*json_text); !parsed) return print_error(parsed.error());
  }

  const auto source = path_from_utf8(args[0]);
  const auto target = path_from_utf8(*out_path);
  // A block stamped into a signed file would break its signature, or sit
  // after it where nothing reads it.
  auto signature = config::signature_start(source);
  if (!signature) return print_error(fmt::format("no se pudo leer {}: {}", args[0], signature.error()));
  if (*signature) {
    return print_error(fmt::format("{} ya está firmado: estampa primero la configuración y firma después.", args[0]));
  }
  std::error_code error;
  if (!std::filesystem::equivalent(source, target, error)) {
    if (auto copied = platform::copy_file(source, target, platform::ExistingFile::replace); !copied) {
      return print_error(fmt::format("no se pudo copiar {}: {}", args[0], copied.error()));
    }
  }
  auto out = platform::File::open(target, platform::OpenMode::read_write);
  if (!out) return print_error(out.error());
  const std::uint64_t base = unstamped_size(*out);
  const std::string block = config::make_config_block(*json_text);
  Outcome<void> step = out->truncate(base);
  if (step) step = out->seek(base);
  if (step) step = out->write_all(platform::as_bytes(block));
  return step ? 0 : print_error(step.error());
}

}  // namespace

int config_command(Args args) {
  if (args.size() == 2 && args[0] == "read") return read_config(path_from_utf8(args[1]));
  if (!args.empty() && args[0] == "stamp") return stamp_config(args.subspan(1));
  return print_error(
      "usage: kyctl config stamp EXE --json FILE [--package PACKAGE] [--content MANIFEST] -o OUT | kyctl config read "
      "EXE",
                     2);
}

}  // namespace ky::kyctl
