#pragma once
// The uninstaller's removal of itself. A running executable cannot delete
// itself or its folder, so after a successful uninstall the program copies
// itself into the temporary folder and starts the copy in cleanup mode with
// its folder as argument; the copy waits until the first process has ended,
// removes the folder and leaves its own file, uniquely named in a folder of
// its own, to the deletions at restart. Where those are refused (without
// administrator rights), the copies of earlier runs are swept at the next
// hand-over or cleanup.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/outcome.h"
#include "platform/delayed_deletion.h"
#include "platform/process.h"
#include "platform/process_launch.h"
#include "platform/single_instance.h"
#include "records/app_info.h"

namespace ky::uninstaller {

// The first argument that selects the cleanup mode.
inline constexpr std::string_view cleanup_switch = "--ky-uninstaller-cleanup";

// <local app data>/KyArvendel/Uninstallers, where every installation's
// uninstaller has a folder named after its registry key; nullopt when the
// system reports no local application data.
std::optional<std::filesystem::path> uninstallers_folder();

// The system's temporary folder; nullopt when it reports none.
std::optional<std::filesystem::path> temporary_folder();

// "ky-arvendel-uninstaller-cleanup-{process id}.exe".
std::string cleanup_copy_name(std::uint32_t process_id);

// What the hand-over reaches the system through; tests put their own in.
struct HandOverSystem {
  // The running program. A tool that hosts the uninstall procedure without
  // being the deployed uninstaller (kyctl) is not what the cleanup starts.
  Outcome<std::filesystem::path> executable = platform::current_executable_path();
  std::optional<std::filesystem::path> temporary = temporary_folder();
  std::uint32_t process_id = platform::current_process_id();
  platform::DelayedDeletion& deletion = platform::system_delayed_deletion();
  platform::BackgroundLauncher& launcher = platform::system_background_launcher();
};

// The second half of finish_uninstallation: sweeps the cleanup copies
// earlier runs left, then starts a cleanup copy for `folder` (the running
// uninstaller's folder). Fails only when the executable's path is unknown;
// a copy or start that fails leaves `folder` in place for the player to
// uninstall again.
Outcome<void> hand_over_self_removal(const std::filesystem::path& folder, const HandOverSystem& system = {});

// The cleanup process's waits: the product's values by default.
struct CleanupTiming {
  std::uint32_t attempts = 60;
  std::chrono::milliseconds pause{200};
};

// What the programs keep for their window beside the installations:
// %LOCALAPPDATA%\Ky Arvendel (the placed WebView2 loader, the installer's
// browser data). It goes with the last installation.
std::optional<std::filesystem::path> program_data_folder();

struct CleanupSystem {
  Outcome<std::filesystem::path> executable = platform::current_executable_path();
  std::optional<std::filesystem::path> uninstallers = uninstallers_folder();
  std::optional<std::filesystem::path> program_data = program_data_folder();
  // The installer's guard, held while the program data goes: a running
  // installer uses it (nothing is removed then), and none starts meanwhile.
  // A null guard means an installer holds it.
  std::function<Outcome<std::unique_ptr<platform::InstanceGuard>>()> installer_guard = [] {
    return platform::create_instance_guard(records::installer_guard_name);
  };
  // Where the process moves so that it holds no folder of the uninstaller
  // open; nullopt stays where it is.
  std::optional<std::filesystem::path> working_folder = temporary_folder();
  platform::DelayedDeletion& deletion = platform::system_delayed_deletion();
  std::function<Outcome<void>(const std::filesystem::path&)> remove_tree;  // empty: remove_path_tree
  CleanupTiming timing;
};

// Removes every cleanup copy's folder ("ky-arvendel-limpieza-...") in
// `temporary` but `own_folder`: each copy asks for its own deletion at
// restart, which Windows refuses to a user without administrator rights.
// A copy still running keeps its folder; links go as links.
void sweep_stale_cleanup_copies(const std::filesystem::path& temporary, const std::filesystem::path& own_folder = {});

// The process entry's cleanup mode. `args` are the command-line arguments
// after the program's path: the switch, then the folder to remove. Never
// shows anything; answers the exit status (0 whatever happened).
int run_cleanup_mode(std::span<const std::string_view> args, const CleanupSystem& system = {});

}  // namespace ky::uninstaller
