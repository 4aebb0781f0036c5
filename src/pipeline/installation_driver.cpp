#include "pipeline/installation_driver.h"

#include <array>
#include <exception>
#include <system_error>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "common/path_key.h"
#include "content/chunk_fetcher.h"
#include "content/content_install.h"
#include "transfer/download_client.h"
#include "pipeline/folder_rules.h"
#include "pipeline/install_target.h"
#include "platform/folder_access.h"
#include "records/version_manifest.h"
#include "platform/known_folders.h"
#include "platform/private_folders.h"
#include "securelog/secure_log.h"
#include "connections/package_transfer.h"
#include "pipeline/streamed_unpack.h"
#include "transfer/package_digest.h"
#include "integration/shortcut.h"
#include "integration/uninstall_registration.h"
#include "integration/uninstaller_deployment.h"
#include "platform/error_text.h"
#include "platform/file.h"
#include "removal/entry_removal.h"

namespace ky::pipeline {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view launcher_name = "Launcher.exe";
constexpr std::string_view icon_name = "Main.ico";
// Older installers kept their uninstaller inside the client folder.
constexpr std::array<std::string_view, 2> legacy_uninstaller_names = {"Desinstalar Ky Arvendel.exe",
                                                                      "Desinstalar Ky Arvendel.vbs"};

void log(const fs::path& target, std::string_view message) { securelog::write_log_line(target, message); }

// Nothing is on disk yet when these run, and nothing is logged: the log
// would live in a folder the check may just have refused.
Outcome<void> check_mode(InstallationMode mode, const InstallRequest& request, const fs::path& target,
                         const config::RuntimeInstallerConfig& config) {
  switch (mode) {
    case InstallationMode::update: {
      std::optional<fs::path> previous;
      if (request.previous_target_path) previous = path_from_utf8(*request.previous_target_path);
      return check_update_target(target, previous, config);
    }
    case InstallationMode::repair:
      return check_repair_folder(target, config);
    case InstallationMode::clean:
      break;
  }
  return {};
}

// The files an earlier installation recorded in this folder, carried into
// the new manifest by a clean installation (which removes none of them), in
// the one spelling the extraction lists them in: an older "./Data/x.dat"
// and a new "Data/x.dat" are one file. A recorded path that leaves the
// folder is no file of this installation and is dropped.
std::vector<std::string> previous_tracked_files(InstallationMode mode, const fs::path& target) {
  if (mode != InstallationMode::clean) return {};
  auto manifest = records::read_version_manifest(target);
  if (!manifest) return {};
  std::vector<std::string> files;
  for (const auto& entry : manifest->installed_files) {
    if (auto relative = extraction::relative_destination(entry)) files.push_back(std::move(*relative));
  }
  return files;
}


// The extraction blocks on the disk for as long as the package takes, so it
// runs on a thread of its own while the driver waits. A fault that escapes
// it (an exception) ends the run with the fault's description instead of
// taking the process down.
Outcome<ExtractedFiles> extract_on_worker(InstallContext& context, const fs::path& target, platform::File package) {
  std::optional<ExtractedFiles> result;
  std::string fault;
  try {
    std::thread worker([&] {
      try {
        result.emplace(
            context.extract(context.emitter, target, std::move(package), context.control, context.extract_timing));
      } catch (const std::exception& ex) {
        fault = ex.what();
      } catch (...) {
        fault = "excepción desconocida";
      }
    });
    worker.join();
  } catch (const std::system_error& ex) {
    fault = ex.what();  // the thread could not be started
  }
  if (!result) return fail(fmt::format(fmt::runtime(extraction_worker_fault_text), fault));
  return std::move(*result);
}

}  // namespace

Outcome<void> validate_launcher(const fs::path& launcher) {
  const std::string shown = path_to_utf8_lossy(launcher);
  const auto missing = [&shown](const std::string& error) {
    return fmt::format("El paquete no instaló Launcher.exe en la raíz del cliente ({}): {}", shown, error);
  };
  const auto invalid = [&shown] {
    return fmt::format("El paquete de Cloudflare contiene un Launcher.exe inválido en {}.", shown);
  };
  // The shortcut and the client's own updates need the file itself: a link
  // (even to a good file) or a folder by that name is no launcher.
  // A link that leads nowhere reads as missing, as the file it names is.
  if (auto word = removal::entry_at(launcher);
      word && *word && (**word & (platform::file_attribute::reparse_point | platform::file_attribute::directory)) != 0) {
    if ((**word & platform::file_attribute::reparse_point) != 0) {
      auto target = platform::File::open(launcher, platform::OpenMode::read, platform::LinkAtPath::follow);
      if (!target) return fail(missing(target.error()));
    }
    return fail(invalid());
  }
  auto file = platform::File::open(launcher, platform::OpenMode::read, platform::LinkAtPath::refuse);
  if (!file) return fail(missing(file.error()));
  auto size = file->size();
  if (!size) return fail(missing(size.error()));
  if (*size == 0) return fail(invalid());
  return {};
}

namespace {

// The package opened once with neither write nor delete sharing, and held
// from its check to the end of its extraction.
Outcome<platform::File> hold_package(const fs::path& package) {
  auto opened = platform::File::open(package, platform::OpenMode::read_held, platform::LinkAtPath::refuse);
  if (!opened) {
    return fail(fmt::format("No se pudo abrir el paquete descargado: {}", opened.error()), FailureKind::disk);
  }
  return opened;
}

// Phase 11 and 12: unpack (or, when the extraction followed the download,
// take what it did), then make sure the client can be started. Otherwise
// the worker takes the held package and lets it go when it ends, before
// anything below deletes the file.
Outcome<std::vector<std::string>> unpack_and_validate(InstallContext& context, const fs::path& target,
                                                      const fs::path& package, StreamedUnpack* streamed,
                                                      std::optional<platform::File> held) {
  // Logged here even when the extraction began with the download: the log
  // tells the phases in the order the player sees them.
  log(target, "Iniciando fase de descompresión ZStandard.");
  extraction::emit_extraction_started(context.emitter);
  std::optional<ExtractedFiles> followed;
  if (streamed != nullptr && streamed->started()) followed = streamed->finish();
  if (!followed && !held) {
    // The extraction that followed the download could not vouch for its
    // bytes (the download started over): the package is unpacked again.
    auto opened = hold_package(package);
    if (!opened) return fail(opened.error());
    held.emplace(std::move(*opened));
  }
  auto worker = followed ? Outcome<ExtractedFiles>(std::move(*followed))
                         : extract_on_worker(context, target, std::move(*held));
  if (!worker) return fail(worker.error());
  auto extracted = std::move(*worker);
  if (!extracted) {
    if (extracted.error().kind() == FailureKind::aborted) {
      log(target, "Extracción abortada por el usuario.");
      return fail(std::string(transfer::transfer_aborted_text), FailureKind::aborted);
    }
    log(target, fmt::format("Error fatal en descompresión: {}", extracted.error()));
    if (extracted.error().kind() == FailureKind::damaged_package) {
      transfer::discard_package(transfer::package_paths(target));
      log(target, "Paquete dañado eliminado; se descargará de nuevo en el próximo intento.");
      return fail(fmt::format(fmt::runtime(damaged_package_text), extracted.error().detail()),
                  FailureKind::damaged_package);
    }
    if (extracted.error().kind() == FailureKind::broken_release) {
      log(target, "Paquete conservado: ninguna descarga nueva de esta publicación lo haría instalable.");
      return fail(fmt::format(fmt::runtime(broken_release_text), extracted.error().text()),
                  FailureKind::broken_release);
    }
    return fail(extracted.error());
  }

  if (auto valid = validate_launcher(target / path_from_utf8(launcher_name)); !valid) {
    log(target, valid.error());
    return fail(valid.error());
  }
  log(target, "Launcher.exe fue validado correctamente antes de finalizar la instalación.");
  std::error_code ignored;
  fs::remove(package, ignored);
  log(target, "Descompresión completada. Archivo .zst eliminado temporalmente.");
  return extracted;
}

// Phase 13: uninstaller, shortcut, registration and, last, the manifest, so
// that a folder with a manifest is always a fully integrated one.
// Whether the installation folder is one the installer made: nothing stood
// there before this run, an earlier run that made it left its marker, or
// the installation already there says so.
bool made_by_installer(const fs::path& target) {
  auto there = removal::entry_at(target);
  if (there && !*there) return true;
  if (auto marker = removal::entry_at(target / path_from_utf8(created_folder_marker_name)); marker && *marker) {
    return true;
  }
  const auto manifest = records::read_version_manifest(target);
  return manifest && manifest->created_folder;
}

// Until a manifest says it. Best effort: without it, a run interrupted
// before the manifest only forgets that the folder is the installation's,
// and an uninstallation then keeps what it does not know.
void mark_made_by_installer(const fs::path& target) {
  if (records::read_version_manifest(target)) return;
  (void)platform::replace_whole_file(target / path_from_utf8(created_folder_marker_name),
                                     platform::as_bytes(std::string_view(R"({"created_folder": true})")));
}

Outcome<void> integrate(InstallContext& context, const fs::path& target, std::vector<std::string> files,
                        bool created_folder) {
  const auto& config = context.config;
  emit_install_progress(context.emitter, "INTEGRANDO CLIENTE CON WINDOWS...", "", 99.0);
  const fs::path launcher = target / path_from_utf8(launcher_name);
  const fs::path icon = target / path_from_utf8(icon_name);

  auto uninstaller = integration::deploy_uninstaller(target, context.local_app_data(), context.uninstaller_program,
                                                     context.config, integration::system_deployment_files(),
                                                     created_folder);
  if (!uninstaller) return fail(uninstaller.error());
  for (const auto name : legacy_uninstaller_names) {
    std::error_code ignored;  // usually simply not there
    fs::remove(target / path_from_utf8(name), ignored);
  }

  auto desktop = integration::desktop_folder(context.desktop_folder());
  if (!desktop) return fail(desktop.error());
  const fs::path shortcut = *desktop / path_from_utf8(integration::shortcut_file_name(config.display_name));
  if (auto made = integration::create_shortcut(shortcut, launcher, icon, target); !made) return made;

  const integration::UninstallEntry entry{
      .entry_name = integration::uninstall_entry_name(config.client_version),
      .display_name = config.display_name,
      .version = config.client_version,
      .icon_path = icon,
      .install_folder = target,
      .uninstaller_path = *uninstaller,
      .publisher = config.publisher,
  };
  if (auto registered = integration::register_uninstall_entry(entry); !registered) return registered;

  if (auto written = records::write_version_manifest(target, std::move(files), config, created_folder); !written) {
    return written;
  }
  // The manifest says it from now on.
  std::error_code ignored;
  fs::remove(target / path_from_utf8(created_folder_marker_name), ignored);

  log(target, fmt::format("Versión del cliente registrada: {}", config.client_version));
  log(target, "INSTALACIÓN COMPLETADA CON ÉXITO.");
  emit_install_progress(context.emitter, "¡FORJA COMPLETADA CON ÉXITO!", "", 100.0);
  return {};
}

content::ContentMode content_mode(InstallationMode mode) {
  switch (mode) {
    case InstallationMode::repair:
      return content::ContentMode::repair;
    case InstallationMode::update:
      return content::ContentMode::update;
    case InstallationMode::clean:
      break;
  }
  return content::ContentMode::clean;
}

// The release as content: the manifest, then the files from chunks found on
// disk or downloaded, in place of the package's download and extraction.
// The folder is never emptied: a repair keeps every file that verifies.
Outcome<std::vector<std::string>> install_content(InstallContext& context, InstallationMode mode,
                                                  const InstallRequest& request, const fs::path& target) {
  const auto& config = context.config;
  const std::string url = *config.content_url;
  transfer::ClientBuilder build = context.build_content_client;
  if (!build) {
    build = [&config, url](bool ipv4_only) {
      auto pinned = config;
      pinned.download_url = url;  // the IPv4 route pins the content server's host
      return transfer::build_download_client(ipv4_only, pinned, transfer::system_client_ports());
    };
  }
  const content::FetcherContext fetcher_context{
      .emitter = context.emitter,
      .control = context.control,
      .build_client = build,
      .timing = context.transfer_timing,
      .policy = context.connection_policy,
      .log = [&target](std::string_view line) { log(target, line); },
  };
  auto fetcher = content::make_https_fetcher(fetcher_context);
  auto manifest = content::fetch_content_manifest(*fetcher, url, *config.content_sha256);
  if (!manifest) {
    log(target, manifest.error());
    return fail(manifest.error());
  }
  log(target, fmt::format("Manifiesto del contenido verificado: {}", *config.content_sha256));

  if (mode == InstallationMode::repair) {
    if (auto checked = check_repair_folder(target, config); !checked) return fail(checked.error());
    if (auto stopped = removal::stop_client_processes(target, {}, context.repair_timing.client_exit_wait); !stopped) {
      return fail(stopped.error());
    }
  }
  content::ContentRequest content_request{
      .target = target,
      .mode = content_mode(mode),
      .previous = request.previous_target_path ? std::optional<fs::path>(path_from_utf8(*request.previous_target_path))
                                               : std::nullopt,
      .manifest_url = url,
      .manifest_sha256 = *config.content_sha256,
  };
  content::ContentRun run{
      .emitter = context.emitter,
      .control = context.control,
      .fetcher = *fetcher,
      .log = [&target](std::string_view line) { log(target, line); },
  };
  auto built = content::build_release(content_request, *manifest, run);
  if (!built) {
    if (built.error().kind() != FailureKind::aborted) log(target, fmt::format("Error al instalar el contenido: {}", built.error()));
    return fail(built.error());
  }
  if (auto valid = validate_launcher(target / path_from_utf8(launcher_name)); !valid) {
    log(target, valid.error());
    return fail(valid.error());
  }
  log(target, "Launcher.exe fue validado correctamente antes de finalizar la instalación.");
  return std::move(built->files);
}

Outcome<std::string> run_phases(const InstallRequest& request, InstallContext& context);

}  // namespace

std::optional<InstallationMode> parse_installation_mode(std::string_view text) {
  if (text == "clean") return InstallationMode::clean;
  if (text == "repair") return InstallationMode::repair;
  if (text == "update") return InstallationMode::update;
  return std::nullopt;
}

Outcome<std::string> run_installation(const InstallRequest& request, InstallContext& context) {
  // Every figure the player sees only moves forward.
  ForwardProgress forward(context.emitter);
  InstallContext forwarded = context;
  forwarded.emitter = forward;
  return run_phases(request, forwarded);
}

namespace {

Outcome<std::string> run_phases(const InstallRequest& request, InstallContext& context) {
  // A pause or cancel left over from before this run must not touch it.
  context.control.abort.exchange(false);
  context.control.pause.exchange(false);

  const auto mode = parse_installation_mode(request.installation_mode);
  if (!mode) return fail(std::string(invalid_mode_text));
  fs::path target = path_from_utf8(request.target_path);
  if (*mode == InstallationMode::clean) {
    auto decided = clean_install_target(target, context.config);
    if (!decided) return fail(decided.error());
    target = std::move(decided->folder);
  }
  if (auto checked = check_mode(*mode, request, target, context.config); !checked) return fail(checked.error());
  // Before anything is downloaded: a folder others can change is named to
  // the player, who chooses it only knowingly.
  if (!request.allow_shared_folder) {
    if (const auto shared = platform::first_folder_others_can_change(target)) {
      return fail(shared_folder_text(*shared, propose_own_folder(context.config)), FailureKind::refused);
    }
  }
  const bool created_folder = made_by_installer(target);

  const transfer::TransferPaths paths = transfer::package_paths(target);
  std::vector<std::string> files = previous_tracked_files(*mode, target);

  // Folders made here carry rights for the player, SYSTEM and
  // Administrators only, not those of the folder above (C:\ lets every
  // local account change what is made in it).
  if (auto made = platform::create_private_folders(target); !made) {
    return fail(fmt::format("Error de creación de directorio: {}", made.error()));
  }
  if (created_folder) mark_made_by_installer(target);

  securelog::migrate_plain_log(target);
  log(target, "INICIANDO INSTALADOR - KY ARVENDEL");
  log(target, fmt::format("Ruta objetivo: {}", path_to_utf8_lossy(target)));
  // A damaged release block is not the player's to fix, but support must
  // see that this run took the built-in settings.
  if (context.config_fallback_reason) {
    log(target, fmt::format("El bloque de configuración del instalador no es válido ({}); se usan los valores "
                            "predeterminados.",
                            *context.config_fallback_reason));
  }

  if (context.config.content_url && context.config.content_sha256) {
    auto installed = install_content(context, *mode, request, target);
    if (!installed) return fail(installed.error());
    files.insert(files.end(), std::make_move_iterator(installed->begin()), std::make_move_iterator(installed->end()));
    if (auto integrated = integrate(context, target, std::move(files), created_folder); !integrated) {
      return fail(integrated.error());
    }
    return std::string(completed_text);
  }

  const transfer::TransferContext transfer_context{
      .emitter = context.emitter,
      .control = context.control,
      .build_client = context.build_client,
      .timing = context.transfer_timing,
      .hash_package = context.config.package_sha256.has_value(),
  };
  // The clean repair empties the folder after the download: its extraction
  // cannot start before. A package pinned to its digest is checked whole
  // before one byte of it is unpacked: a digest of the whole file vouches
  // for no prefix, and the folder may already hold a client whose shortcut
  // would start an unchecked Launcher.exe.
  std::optional<StreamedUnpack> streamed;
  if (*mode != InstallationMode::repair && !context.config.package_sha256 && context.unpack_while_downloading) {
    streamed.emplace(context.emitter, context.control, context.extract_timing, target, paths);
  }
  connections::PackageTransferOptions options{.policy = context.connection_policy, .on_prefix = {}};
  if (streamed) options.on_prefix = [&streamed](std::uint64_t prefix, std::uint64_t size) { streamed->grew(prefix, size); };
  auto transfer_result = connections::transfer_package(paths, context.config.download_url, transfer_context, options);
  if (streamed) streamed->download_ended(transfer_result.has_value());
  if (!transfer_result) return fail(transfer_result.error());
  // Unless the extraction already followed the download, the package is
  // held from here until the extraction has read it: no one may write,
  // delete or rename it in between, so what is checked is what is unpacked.
  std::optional<platform::File> held;
  if (!streamed || !streamed->started()) {
    auto opened = hold_package(paths.package);
    if (!opened) return fail(opened.error());
    held.emplace(std::move(*opened));
  }
  // Before anything touches the folder on the package's behalf, the clean
  // repair's emptying included: a package that is not the published one
  // must not cost the player the client they have.
  if (context.config.package_sha256) {
    auto actual = transfer::open_file_sha256_hex(*held);
    if (!actual) return fail(fmt::format("No se pudo calcular el SHA-256 del paquete: {}", actual.error()));
    if (*actual != *context.config.package_sha256) {
      held->close();  // the refused package is deleted next
      return fail(transfer::check_package_digest(paths, *actual, *context.config.package_sha256).error());
    }
  }

  if (*mode == InstallationMode::repair) {
    if (auto repaired = run_clean_repair(target, context.emitter, context.repair_timing, {}, context.config); !repaired) {
      return fail(repaired.error());
    }
    if (created_folder) mark_made_by_installer(target);
  }
  // Logged once the clean repair has emptied the folder (and its old log),
  // so the line stays with the installation it speaks of.
  if (context.config.package_sha256) {
    log(target, fmt::format("SHA-256 del paquete verificado: {}", *context.config.package_sha256));
  }

  auto extracted =
      unpack_and_validate(context, target, paths.package, streamed ? &*streamed : nullptr, std::move(held));
  if (!extracted) return fail(extracted.error());
  files.insert(files.end(), std::make_move_iterator(extracted->begin()), std::make_move_iterator(extracted->end()));

  if (auto integrated = integrate(context, target, std::move(files), created_folder); !integrated) {
    return fail(integrated.error());
  }
  return std::string(completed_text);
}

}  // namespace

}  // namespace ky::pipeline
