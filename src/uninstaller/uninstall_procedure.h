#pragma once
// The uninstall job: removes one installation of the client, or only its
// stale registration when the folder no longer holds it. Three rules keep it
// from harming anything else: files go only from a folder that passed the
// installation check; in the normal mode only the paths the manifest names
// (each a plain relative path) and the installer's own by-products go; links
// go as links and are never followed.
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string_view>

#include "common/outcome.h"
#include "common/progress.h"
#include "common/strict_json.h"
#include "platform/registry.h"
#include "removal/path_removal.h"
#include "integration/uninstaller_deployment.h"

namespace ky::uninstaller {

// Files the installer itself may leave in the folder besides the client's:
// the download, its diagnostic log and older uninstaller copies.
inline constexpr std::array<std::string_view, 7> by_product_names = {
    "cliente.tar.zst",         "cliente.tar.zst.part",        "cliente.tar.zst.part.json",
    "ky_installer_log.kyalog", "ky_installer_log.txt",        "Desinstalar Ky Arvendel.vbs",
    "Desinstalar Ky Arvendel.exe",
};

// The shortcut name older installers used, removed whatever the configuration says.
inline constexpr std::string_view legacy_shortcut_name = "Ky Arvendel.lnk";

struct UninstallRequest {
  bool remove_untracked_data = false;           // the whole folder, not only the recorded files
  bool cleanup_orphaned_registrations = false;  // also older registrations whose folders are gone
};

struct UninstallSummary {
  std::uint64_t removed_files = 0;
  std::uint64_t preserved_files = 0;
  std::uint64_t removed_bytes = 0;
  std::uint64_t removed_orphaned_registrations = 0;

  bool operator==(const UninstallSummary&) const = default;
};

// {"removedFiles", "preservedFiles", "removedBytes",
//  "removedOrphanedRegistrations"}, in that order.
Json to_json(const UninstallSummary& summary);

struct UninstallTiming {
  // How long the ended client processes have, together, to end and let go
  // of their files.
  std::chrono::milliseconds client_exit_wait{10'000};
  // The whole folder of the untracked mode: attempts and the pause between.
  int folder_attempts = 20;
  std::chrono::milliseconds between_folder_attempts{150};
};

struct UninstallPorts {
  removal::RemovalPorts removal = {};
  platform::Registry& registry = platform::current_user_registry();
};

struct UninstallContext {
  std::filesystem::path uninstaller_folder;  // where uninstall_config.json lies
  EventEmitter& emitter;
  // Raised at the end of a successful run; never lowered.
  std::atomic<bool>& completed;
  UninstallTiming timing = {};
  UninstallPorts ports = {};
};

Outcome<UninstallSummary> run_uninstall(const UninstallRequest& request, const UninstallContext& context);

// Removes the desktop shortcuts (ignoring every failure) and the uninstall
// entry of `config`.
Outcome<void> remove_integration(const records::UninstallerConfig& config, const UninstallPorts& ports = {});

}  // namespace ky::uninstaller
