// kyctl check SETUP.exe [--package FILE] [--fetch | --content STORE/MANIFEST] [--json]
//   Checks a release as the installer will meet it, and lists every problem
//   at once: the configuration block is embedded (not the defaults) and
//   valid, with no key the installer would ignore; the package (FILE, or with
//   --fetch the one the server sends at downloadUrl, after asking it for the
//   size and a range as the download does) matches packageSha256 and unpacks
//   into a temporary folder under the installer's own rules, with a
//   non-empty Launcher.exe and the Main.ico the shortcut and the entry point
//   at; and whether the executable carries a signature. For a content
//   release (a block with contentUrl and contentSha256, which the installer
//   builds from chunks instead of the package), --fetch checks the manifest
//   at contentUrl and each chunk on its server in place of the package's
//   download, and --content the manifest and chunks of a store on disk: the
//   manifest's digest is contentSha256, the installer's reader takes it, and
//   every chunk it names is there with its stored size. Warnings (no pin, no
//   signature, no package or content looked at) do not fail the check.
//   --json prints one object for a release script instead of the lines.
//   Exit status: 0 no problem, 1 problems, 2 usage.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "apps/kyctl/commands.h"
#include "apps/kyctl/content_check.h"
#include "apps/kyctl/output.h"
#include "apps/kyctl/release_check.h"
#include "common/path_key.h"
#include "config/config_rules.h"
#include "config/runtime_config.h"
#include "transfer/package_digest.h"

namespace ky::kyctl {
namespace {

namespace fs = std::filesystem;

int usage() {
  return print_error("usage: kyctl check SETUP.exe [--package FILE] [--fetch | --content STORE/MANIFEST] [--json]", 2);
}

struct Finding {
  std::string part;  // "bloque", "paquete", "servidor", "contenido", "firma"
  std::string text;
};

struct Findings {
  std::vector<Finding> problems;
  std::vector<Finding> warnings;
  std::vector<std::string> passed;
  Json details = Json::object();
};

void check_block(std::string_view executable, Findings& found, std::optional<config::RuntimeInstallerConfig>& config) {
  const auto json_text = config::read_embedded_json(path_from_utf8(executable));
  if (!json_text) {
    found.problems.push_back({"bloque", fmt::format("{}; el instalador usaría la configuración predeterminada",
                                                    json_text.error())});
    return;
  }
  if (!*json_text) {
    found.problems.push_back({"bloque", "no lleva configuración integrada: el instalador usaría la predeterminada "
                                        "(estámpala con kyctl config stamp)"});
    return;
  }
  for (const auto& problem : config::block_problems(**json_text)) {
    found.problems.push_back(
        {"bloque", problem.key.empty() ? problem.text : fmt::format("`{}`: {}", problem.key, problem.text)});
  }
  auto parsed = config::parse_config_json(**json_text);
  if (!parsed) return;
  config = std::move(*parsed);
  found.details["config"] = config::to_json(*config);
  if (found.problems.empty()) found.passed.push_back("bloque integrado y válido");
  if (!config->package_sha256 && !config->content_url) {
    found.warnings.push_back({"bloque", "sin packageSha256: el instalador aceptará cualquier paquete que sirva el "
                                        "servidor (estampa con --package para fijarlo)"});
  }
}

void check_package_file(const fs::path& package, const std::optional<config::RuntimeInstallerConfig>& config,
                        Findings& found) {
  const std::string shown = path_to_utf8_lossy(package);
  auto digest = transfer::file_sha256_hex(package);
  if (!digest) {
    found.problems.push_back({"paquete", fmt::format("no se pudo leer {}: {}", shown, digest.error())});
    return;
  }
  found.details["package"] = {{"path", shown}, {"sha256", *digest}};
  if (config && config->package_sha256) {
    if (*config->package_sha256 != *digest) {
      found.problems.push_back({"paquete", fmt::format("su SHA-256 es {} y el instalador espera {}: lo rechazaría "
                                                       "(estampa de nuevo con --package o publica el paquete fijado)",
                                                       *digest, *config->package_sha256)});
    } else {
      found.passed.push_back(fmt::format("paquete fijado por packageSha256: {}", *digest));
    }
  }
  const auto report = check_package(package);
  for (const auto& problem : report.problems) found.problems.push_back({"paquete", problem});
  if (report.icon_problem) found.problems.push_back({"paquete", *report.icon_problem});
  found.details["package"]["files"] = report.files;
  if (report.problems.empty() && !report.icon_problem) {
    found.passed.push_back(fmt::format("paquete instalable: {} ficheros con Launcher.exe y Main.ico", report.files));
  }
}

void add_content(const ContentReport& report, std::string_view where, Findings& found) {
  for (const auto& problem : report.problems) found.problems.push_back({"contenido", problem});
  Json details = {{"source", where}, {"valid", report.manifest_valid}};
  if (report.manifest_sha256) details["sha256"] = *report.manifest_sha256;
  if (report.manifest_valid) {
    details["files"] = report.files;
    details["chunks"] = report.chunks;
    details["storedBytes"] = report.stored_bytes;
    details["badChunks"] = report.bad_chunks;
  }
  found.details["content"] = std::move(details);
  if (report.manifest_valid) {
    found.passed.push_back(fmt::format("manifiesto del contenido fijado por contentSha256 y válido: {} ficheros",
                                       report.files));
  }
  if (report.problems.empty()) {
    found.passed.push_back(fmt::format("los {} trozos del contenido están en {} con su tamaño ({} bytes)",
                                       report.chunks, where, report.stored_bytes));
  }
}

void check_signature(std::string_view executable, Findings& found) {
  auto signature = config::signature_start(path_from_utf8(executable));
  const bool is_signed = signature && *signature;
  found.details["signed"] = is_signed;
  if (is_signed) {
    found.passed.push_back("lleva firma Authenticode (compruébala con osslsigncode verify)");
  } else {
    found.warnings.push_back({"firma", "sin firma Authenticode: Windows avisará al jugador de un editor desconocido"});
  }
}

void print_human(std::string_view executable, const Findings& found) {
  print_line(fmt::format("kyctl check {}", executable));
  for (const auto& line : found.passed) print_line(fmt::format("  bien: {}", line));
  for (const auto& warning : found.warnings) print_line(fmt::format("  aviso ({}): {}", warning.part, warning.text));
  for (const auto& problem : found.problems) print_line(fmt::format("  PROBLEMA ({}): {}", problem.part, problem.text));
  print_line(found.problems.empty() ? "sin problemas: se puede publicar"
                                    : fmt::format("{} problema(s): no lo publiques así", found.problems.size()));
}

Json as_json(std::string_view executable, const Findings& found) {
  Json out = Json::object();
  out["executable"] = executable;
  out["ok"] = found.problems.empty();
  const auto list = [](const std::vector<Finding>& findings) {
    Json items = Json::array();
    for (const auto& finding : findings) items.push_back({{"part", finding.part}, {"text", finding.text}});
    return items;
  };
  out["problems"] = list(found.problems);
  out["warnings"] = list(found.warnings);
  for (const auto& [key, value] : found.details.items()) out[key] = value;
  return out;
}

}  // namespace

int check_command(Args args) {
  std::optional<std::string_view> executable;
  std::optional<std::string_view> package;
  std::optional<std::string_view> content;
  bool fetch = false;
  bool json = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--package" && i + 1 < args.size()) {
      package = args[++i];
    } else if (args[i] == "--content" && i + 1 < args.size()) {
      content = args[++i];
    } else if (args[i] == "--fetch") {
      fetch = true;
    } else if (args[i] == "--json") {
      json = true;
    } else if (!executable && !args[i].starts_with("--")) {
      executable = args[i];
    } else {
      return usage();
    }
  }
  if (!executable || (package && fetch) || (content && fetch)) return usage();

  Findings found;
  std::optional<config::RuntimeInstallerConfig> config;
  check_block(*executable, found, config);
  // The installer builds a content release from its chunks and never asks
  // for the package at downloadUrl.
  const bool content_release = config && config->content_url && config->content_sha256;
  if (package) {
    check_package_file(path_from_utf8(*package), config, found);
  } else if (fetch && content_release) {
    // The content's check below stands for the package's download.
  } else if (fetch && config) {
    const auto server = check_server(*config);
    for (const auto& problem : server.problems) found.problems.push_back({"servidor", problem});
    if (server.size) found.details["server"] = {{"url", config->download_url}, {"size", *server.size}};
    if (server.problems.empty()) {
      found.passed.push_back(fmt::format("el servidor da el tamaño ({} bytes) y atiende rangos", *server.size));
      TemporaryFolder folder;
      auto fetched = fetch_package(*config, folder.path());
      if (!fetched) {
        found.problems.push_back({"servidor", fmt::format("la descarga falló: {}", fetched.error())});
      } else {
        check_package_file(*fetched, config, found);
      }
    }
  } else if (fetch) {
    found.warnings.push_back({"paquete", "sin configuración válida no hay downloadUrl que descargar"});
  } else if (!content_release) {
    found.warnings.push_back({"paquete", "paquete no comprobado: da --package FICHERO o --fetch"});
  }

  if (content_release && fetch) {
    add_content(check_content_server(*config), *config->content_url, found);
  } else if (content_release && content) {
    const fs::path manifest = path_from_utf8(*content);
    add_content(check_content_store(manifest, *config->content_sha256),
                manifest.has_parent_path() ? path_to_utf8_lossy(manifest.parent_path()) : ".", found);
  } else if (content_release) {
    found.warnings.push_back({"contenido", "contenido no comprobado: da --content TIENDA/MANIFIESTO o --fetch"});
  } else if (content && config) {
    found.problems.push_back({"contenido", "el bloque no lleva contentUrl ni contentSha256: el instalador "
                                           "descargaría el paquete de downloadUrl y no este contenido (añade "
                                           "contentUrl al JSON y estampa con --content)"});
  }
  check_signature(*executable, found);

  if (json) {
    print_line(as_json(*executable, found).dump(2, ' ', false, Json::error_handler_t::replace));
  } else {
    print_human(*executable, found);
  }
  return found.problems.empty() ? 0 : 1;
}

}  // namespace ky::kyctl
