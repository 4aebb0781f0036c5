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

// "clean", "repair" or "update" exactly; nothing else.
std::optional<InstallationMode> parse_installation_mode(std::string_view text);

struct InstallRequest {
  std::string target_path;  // used exactly as received
  std::string installation_mode;
  std::optional<std::string> previous_target_path;
};

struct InstallContext {
  EventEmitter& emitter;
  RunControl& control;
  const config::RuntimeInstallerConfig& config;
  // The standalone uninstaller's executable, deployed unchanged.
  std::span<const std::byte> uninstaller_program;
  transfer::ClientBuilder build_client = transfer::build_configured_client;
  // The client for a content release's server; unset, one built for the
  // host of the configuration's contentUrl.
  transfer::ClientBuilder build_content_client{};
  transfer::TransferTiming transfer_timing{};
  extraction::ExtractTiming extract_timing{};
  CleanRepairTiming repair_timing{};
  // The extraction, run on a worker thread of its own.
  std::function<Outcome<std::vector<std::string>>(EventEmitter&, const std::filesystem::path& target,
                                                  const std::filesystem::path& package, RunControl&,
                                                  const extraction::ExtractTiming&)>
      extract = extraction::extract_package;
  // Where the system keeps the user's desktop and local application data;
  // nullopt when it does not say.
  std::function<std::optional<std::filesystem::path>()> desktop_folder = platform::desktop_folder;
  std::function<std::optional<std::filesystem::path>()> local_app_data = platform::local_app_data;
};

Outcome<std::string> run_installation(const InstallRequest& request, InstallContext& context);

}  // namespace ky::pipeline
