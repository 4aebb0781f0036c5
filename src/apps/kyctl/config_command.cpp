// kyctl config stamp / config read: what release engineers use to give an
// installer its release settings, and to check what an installer will run with.
// --package PACKAGE pins the package the installer may install: its SHA-256
// goes into the block as packageSha256, so that the release is `kyctl pack`
// followed by this one command. The package is unpacked first as the
// installer would unpack it, and a package no player could install is
// refused.
// --content STORE/MANIFEST does the same for a content release: the
// manifest's SHA-256 becomes contentSha256 (contentUrl comes from the JSON,
// since only the studio knows where the store is served).
#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <system_error>

#include "apps/kyctl/commands.h"
#include "apps/kyctl/output.h"
#include "apps/kyctl/release_check.h"
#include "common/path_key.h"
#include "common/text.h"
#include "config/config_rules.h"
#include "config/runtime_config.h"
#include "platform/file.h"
#include "transfer/package_digest.h"

namespace ky::kyctl {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view stamp_usage =
    "usage: kyctl config stamp EXE --json FILE [--package PACKAGE] [--content MANIFEST] -o OUT";

// What `config read` prints, and a stamp after writing.
Json shown_config(const config::BlockOutcome& block) {
  Json out = Json::object();
  const bool embedded = block && *block;
  out["source"] = embedded ? "embedded" : "default";
  out["error"] = block ? Json(nullptr) : Json(block.error());
  out["config"] = config::to_json(embedded ? **block : config::default_config());
  return out;
}

// An executable that would run with the built-in release (no block, or one
// the installer cannot use) is a failure for whoever asks: it would install
// the wrong client without a word to the player.
int read_config(std::string_view executable) {
  const auto block = config::read_embedded_config(path_from_utf8(executable));
  print_line(shown_config(block).dump(2, ' ', false, Json::error_handler_t::replace));
  if (!block) {
    return print_error(fmt::format("{}: {}; el instalador usaría la configuración predeterminada", executable,
                                   block.error()));
  }
  if (!*block) {
    return print_error(fmt::format("{} no lleva configuración integrada: el instalador usaría la predeterminada "
                                   "(estámpala con kyctl config stamp)",
                                   executable));
  }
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

// Every problem of the release JSON at once, each naming the file and the
// key; 0 when there is none.
int report_json_problems(std::string_view json_path, const std::string& json_text) {
  const auto problems = config::block_problems(json_text);
  for (const auto& problem : problems) {
    if (problem.key.empty()) {
      print_error(fmt::format("{}: {}", json_path, problem.text));
    } else {
      print_error(fmt::format("{}: `{}`: {}", json_path, problem.key, problem.text));
    }
  }
  if (problems.empty()) return 0;
  return print_error(fmt::format("{} problema(s) en {}; no se ha estampado nada", problems.size(), json_path));
}

// The release JSON with `key` (packageSha256, contentSha256) set to the
// digest of `file`. One already in the JSON must be that digest: two pins
// that differ mean one of them names another file. Written compactly: the block has
// a size limit and nobody reads it by eye.
Outcome<std::string> with_file_digest(std::string_view json_path, const std::string& json_text,
                                      std::string_view key, std::string_view package) {
  auto json = parse_strict_json_object(json_text);
  if (!json) return fail(fmt::format("{}: el JSON no es válido: {}", json_path, json.error()));
  auto digest = transfer::file_sha256_hex(path_from_utf8(package));
  if (!digest) return fail(fmt::format("no se pudo leer {}: {}", package, digest.error()));
  if (const auto stated = json->find(key);
      stated != json->end() && !(stated->is_string() && ascii_lower(stated->get<std::string>()) == *digest)) {
    return fail(fmt::format("{}: `{}`: {} no es el SHA-256 de {} ({}); quita la clave y deja que "
                            "{} la ponga, o da el archivo que nombra",
                            json_path, key, stated->dump(), package, *digest,
                            key == "packageSha256" ? "--package" : "--content"));
  }
  (*json)[std::string(key)] = *digest;
  return json->dump(-1, ' ', false, Json::error_handler_t::strict);
}

int stamp_config(Args args) {
  if (args.empty()) return print_error(stamp_usage, 2);
  std::optional<std::string_view> json_path;
  std::optional<std::string_view> out_path;
  std::optional<std::string_view> package_path;
  std::optional<std::string_view> content_path;
  for (std::size_t i = 1; i < args.size(); ++i) {
    if (args[i] == "--json" && i + 1 < args.size()) {
      json_path = args[++i];
    } else if (args[i] == "--package" && i + 1 < args.size()) {
      package_path = args[++i];
    } else if (args[i] == "--content" && i + 1 < args.size()) {
      content_path = args[++i];
    } else if (args[i] == "-o" && i + 1 < args.size()) {
      out_path = args[++i];
    } else {
      return print_error(stamp_usage, 2);
    }
  }
  if (!json_path || !out_path) return print_error(stamp_usage, 2);

  auto json_text = platform::read_whole_file(path_from_utf8(*json_path), UINT32_MAX);
  if (!json_text) return print_error(fmt::format("no se pudo leer {}: {}", *json_path, json_text.error()));
  if (const int status = report_json_problems(*json_path, *json_text); status != 0) return status;
  if (package_path) {
    const auto report = check_package(path_from_utf8(*package_path));
    for (const auto& problem : report.problems) print_error(fmt::format("{}: {}", *package_path, problem));
    if (!report.problems.empty()) {
      return print_error(fmt::format("ningún jugador podría instalar {}; no se ha estampado nada", *package_path));
    }
  }
  for (const auto& [key, file] : {std::pair{"packageSha256", package_path}, std::pair{"contentSha256", content_path}}) {
    if (!file) continue;
    auto pinned = with_file_digest(*json_path, *json_text, key, *file);
    if (!pinned) return print_error(pinned.error());
    json_text = std::move(*pinned);
    if (const int status = report_json_problems(*json_path, *json_text); status != 0) return status;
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
  // The stamped copy is made beside the output and takes its place only
  // when complete, so a failure leaves the output as it was.
  std::random_device random;
  fs::path fresh = target;
  fresh += fmt::format(".{:08x}.partial", static_cast<std::uint32_t>(random()));
  const auto written = [&]() -> Outcome<void> {
    if (auto copied = platform::copy_file(source, fresh, platform::ExistingFile::refuse); !copied) {
      return fail(fmt::format("no se pudo copiar {}: {}", args[0], copied.error()));
    }
    auto out = platform::File::open(fresh, platform::OpenMode::read_write);
    if (!out) return fail(out.error());
    const std::uint64_t base = unstamped_size(*out);
    const std::string block = config::make_config_block(*json_text);
    Outcome<void> step = out->truncate(base);
    if (step) step = out->seek(base);
    if (step) step = out->write_all(platform::as_bytes(block));
    if (!step) return step;
    out->close();
    return platform::rename_replacing(fresh, target);
  }();
  if (!written) {
    std::error_code ignored;
    fs::remove(fresh, ignored);
    return print_error(written.error());
  }
  // What the installer will run with, read back from the file as it will.
  const auto block = config::read_embedded_config(target);
  print_line(shown_config(block).dump(2, ' ', false, Json::error_handler_t::replace));
  if (!block || !*block) return print_error(fmt::format("{} no lee el bloque estampado", *out_path));
  return 0;
}

}  // namespace

int config_command(Args args) {
  if (args.size() == 2 && args[0] == "read") return read_config(args[1]);
  if (!args.empty() && args[0] == "stamp") return stamp_config(args.subspan(1));
  return print_error(
      "usage: kyctl config stamp EXE --json FILE [--package PACKAGE] [--content MANIFEST] -o OUT | kyctl config read "
      "EXE",
                     2);
}

}  // namespace ky::kyctl
