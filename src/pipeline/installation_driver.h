#pragma once
// One installation run: checks the request, prepares the folder and its log,
// gets the package, clears the folder for a clean repair, unpacks, validates
// Launcher.exe, integrates the client with the desktop and records what was
// installed. Answers "Completado" or the text of the step that failed.
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/outcome.h"
#include "common/progress.h"
#include "config/runtime_config.h"
#include "extraction/extract_package.h"
#include "pipeline/previous_install_removal.h"
#include "platform/known_folders.h"
#include "connections/connection_growth.h"
#include "transfer/download_engine.h"

namespace ky::pipeline {

enum class InstallationMode { clean, repair, update };

inline constexpr std::string_view completed_text = "Completado";
inline constexpr std::string_view invalid_mode_text = "El modo de instalación solicitado no es válido.";
// The answer when the extraction's worker thread ends with a fault instead
// of a result; {} is the fault's own description.
inline constexpr std::string_view extraction_worker_fault_text = "La descompresión terminó de forma inesperada: {}";

// The answer when the downloaded package cannot be decoded or read as an
// archive; it has been deleted by then. {} is the decoder's or reader's text.
inline constexpr std::string_view damaged_package_text =
    "El paquete descargado está dañado y se descargará de nuevo en el próximo intento. Detalle: {}";

// The answer when the package as published breaks a rule of the installer
// (a name it refuses, a compression window above the decoder's limit): every
// copy of it fails alike, so it stays in the folder and is not downloaded
// again; only the studio can mend it. {} is the rule's or decoder's text.
inline constexpr std::string_view broken_release_text =
    "Esta versión del cliente no se puede instalar: el paquete publicado no cumple las reglas del instalador y "
    "volver a descargarlo no lo arreglará. El estudio debe publicarlo de nuevo. Detalle: {}";

// The checks a finished extraction must pass before the client counts as
// installed: Launcher.exe at the root, a regular non-empty file (neither a
// link nor a folder); failures are the texts the installation ends with.
Outcome<void> validate_launcher(const std::filesystem::path& launcher);

// "clean", "repair" or "update" exactly; nothing else.
std::optional<InstallationMode> parse_installation_mode(std::string_view text);

struct InstallRequest {
  std::string target_path;  // used exactly as received
  std::string installation_mode;
  std::optional<std::string> previous_target_path;
  // The player was told that other accounts can change the folder (or one
  // above it) and chose it all the same.
  bool allow_shared_folder = false;
};

struct InstallContext {
  // Rebindable, so that the driver can put its forward-only filter in front
  // of a copy of the whole context.
  std::reference_wrapper<EventEmitter> emitter;
  RunControl& control;
  const config::RuntimeInstallerConfig& config;
  // Why `config` is the built-in defaults though the installer carries a
  // release block (config::runtime_config_fallback_reason); logged.
  std::optional<std::string> config_fallback_reason = std::nullopt;
  // The standalone uninstaller's executable, deployed unchanged.
  std::span<const std::byte> uninstaller_program;
  transfer::ClientBuilder build_client = transfer::build_configured_client;
  // The client for a content release's server; unset, one built for the
  // host of the configuration's contentUrl.
  transfer::ClientBuilder build_content_client{};
  transfer::TransferTiming transfer_timing{};
  connections::ConnectionPolicy connection_policy{};
  extraction::ExtractTiming extract_timing{};
  // The extraction follows the download instead of waiting for its end
  // (never in a clean repair). Off only where a test replaces `extract`.
  bool unpack_while_downloading = true;
  CleanRepairTiming repair_timing{};
  // The extraction, run on a worker thread of its own, from the package
  // held open since its check.
  std::function<Outcome<std::vector<std::string>>(EventEmitter&, const std::filesystem::path& target,
                                                  platform::File package, RunControl&,
                                                  const extraction::ExtractTiming&)>
      extract = extraction::extract_held_package;
  // Where the system keeps the user's desktop and local application data;
  // nullopt when it does not say.
  std::function<std::optional<std::filesystem::path>()> desktop_folder = platform::desktop_folder;
  std::function<std::optional<std::filesystem::path>()> local_app_data = platform::local_app_data;
};

Outcome<std::string> run_installation(const InstallRequest& request, InstallContext& context);

}  // namespace ky::pipeline
