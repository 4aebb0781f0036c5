#include "uninstaller/self_removal.h"

#include <random>
#include <string>
#include <system_error>
#include <thread>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "common/path_key.h"
#include "platform/file_removal.h"
#include "platform/file.h"
#include "platform/known_folders.h"
#include "platform/private_folders.h"
#include "removal/path_removal.h"
#include "integration/uninstaller_deployment.h"

namespace ky::uninstaller {
namespace {

namespace fs = std::filesystem;

// The name every installation's uninstaller folder starts with, in exactly
// this case: a folder of any other name is not one of ours.
constexpr std::string_view entry_folder_prefix = "KyArvendel_";

// A file itself, not a link to one: looked at through the folder that
// holds it, which reaches a deep one too.
bool is_file(const fs::path& path) {
  const auto word = removal::entry_at(path);
  return word && *word &&
         (**word & (platform::file_attribute::directory | platform::file_attribute::reparse_point)) == 0;
}

// Trailing separators would make the system look through a link at the
// target's place ("name/" is the folder it points to), so they go first.
fs::path without_trailing_separators(fs::path path) {
  while (!path.has_filename() && path.has_relative_path()) path = path.parent_path();
  return path;
}

constexpr std::string_view private_folder_prefix = "ky-arvendel-limpieza-";

// A new folder only this user can enter, inside `temporary`. A name that is
// already taken is never reused, whoever made it.
std::optional<fs::path> private_folder(const fs::path& temporary, std::uint32_t process_id) {
  std::random_device random;
  for (int attempt = 0; attempt < 16; ++attempt) {
    const fs::path candidate =
        temporary / fmt::format("{}{}-{:08x}", private_folder_prefix, process_id, static_cast<std::uint32_t>(random()));
    auto made = platform::create_new_private_folder(candidate);
    if (!made) return std::nullopt;
    if (*made) return candidate;
  }
  return std::nullopt;
}

// The cleanup removes `target` only when it is, beyond doubt, the folder of
// one deployed uninstaller: a direct child of the uninstallers folder, named
// like an entry, holding both files of a deployment.
bool is_deployed_uninstaller_folder(const fs::path& target, const std::optional<fs::path>& uninstallers) {
  if (!uninstallers) return false;
  if (!target.is_absolute() || !target.has_parent_path() || target.parent_path() == target) return false;
  if (ascii_path_key(target.parent_path()) != ascii_path_key(*uninstallers)) return false;
  if (!path_to_utf8_lossy(target.filename()).starts_with(entry_folder_prefix)) return false;
  return is_file(target / records::uninstaller_config_name) && is_file(target / records::uninstaller_executable_name);
}

void remove_deployed_folder(const fs::path& target, const fs::path& uninstallers, const CleanupSystem& system) {
  const auto remove = [&](const fs::path& path) {
    return system.remove_tree ? system.remove_tree(path) : removal::remove_path_tree(path);
  };
  // The first process may still be ending and hold its executable; the
  // attempts last until it has let go.
  for (std::uint32_t attempt = 1; attempt <= system.timing.attempts; ++attempt) {
    if (remove(target)) break;
    // Gone after all, or no longer reachable: asked through the folder that
    // holds it, which reaches a deep one too.
    const auto there = removal::entry_at(target);
    if (!there || !*there) break;
    if (attempt < system.timing.attempts) std::this_thread::sleep_for(system.timing.pause);
  }
  removal::remove_if_empty_folder(uninstallers);
  removal::remove_if_empty_folder(uninstallers.parent_path());

  // No installation left: nor is anything left to show a window for.
  const auto left = removal::entry_at(uninstallers);
  if (!system.program_data || !left || *left || !system.installer_guard) return;
  // Nothing there (the host's window keeps none): no guard taken either.
  const auto there = removal::entry_at(*system.program_data);
  if (!there || !*there) return;
  const auto guard = system.installer_guard();
  if (!guard || !*guard) return;
  (void)removal::remove_path_tree(*system.program_data);
}

}  // namespace

void sweep_stale_cleanup_copies(const fs::path& temporary, const fs::path& own_folder) {
  auto opened = removal::open_way(temporary);
  auto* held = opened ? std::get_if<std::unique_ptr<platform::OpenFolder>>(&*opened) : nullptr;
  if (held == nullptr) return;
  platform::OpenFolder& folder = **held;
  std::vector<fs::path> stale;
  (void)removal::for_each_entry(folder, [&](const fs::path& name) -> Outcome<void> {
    if (!path_to_utf8_lossy(name).starts_with(private_folder_prefix)) return {};
    const fs::path path = folder.path() / name;
    if (!own_folder.empty() && ascii_path_key(path) == ascii_path_key(own_folder)) return {};
    // A real folder only: a link of that name is nobody's copy.
    const auto word = folder.attributes(name);
    if (word && *word && (**word & platform::file_attribute::directory) != 0 &&
        (**word & platform::file_attribute::reparse_point) == 0) {
      stale.push_back(name);
    }
    return {};
  });
  // A copy still running keeps its folder (Windows refuses to delete it);
  // the next start tries again.
  for (const auto& name : stale) (void)removal::remove_entry(folder, name);
}

std::optional<fs::path> uninstallers_folder() {
  const auto local = platform::local_app_data();
  if (!local) return std::nullopt;
  return *local / "KyArvendel" / "Uninstallers";
}

std::optional<fs::path> program_data_folder() {
  const auto local = platform::local_app_data();
  if (!local) return std::nullopt;
  return *local / "Ky Arvendel";
}

std::optional<fs::path> temporary_folder() {
  std::error_code error;
  auto folder = fs::temp_directory_path(error);
  if (error || folder.empty()) return std::nullopt;
  return folder;
}

std::string cleanup_copy_name(std::uint32_t process_id) {
  return fmt::format("ky-arvendel-uninstaller-cleanup-{}.exe", process_id);
}

Outcome<void> hand_over_self_removal(const fs::path& folder, const HandOverSystem& system) {
  if (!system.executable) return fail(system.executable.error());
  // The deployed uninstaller runs from `folder`. A tool that hosts the
  // procedure for it (kyctl) is neither ours to delete nor able to clean up,
  // so the deployed executable stands in for it.
  const fs::path running = *system.executable;
  const bool runs_from_folder = ascii_path_key(running.parent_path()) == ascii_path_key(folder);
  const fs::path executable = runs_from_folder ? running : folder / records::uninstaller_executable_name;

  // Nothing of `folder` is left to the deletions at restart: elevated, a
  // reinstallation of the same version before the restart would lose its
  // uninstaller to them. The cleanup copy removes the folder now, and asks
  // for its own uniquely named file alone.
  if (!system.temporary) return {};
  sweep_stale_cleanup_copies(*system.temporary);
  // The copy goes into a folder of its own, made here and so nobody
  // else's: in a shared temporary folder a file of that name could be
  // another user's, put there to be started in our place.
  const auto own = private_folder(*system.temporary, system.process_id);
  if (!own) return {};
  const fs::path copy = *own / cleanup_copy_name(system.process_id);
  if (!platform::copy_file(executable, copy, platform::ExistingFile::refuse)) {
    (void)removal::remove_path_tree(*own);
    return {};
  }

  const std::vector<platform::BackgroundLauncher::Argument> arguments = {fs::path(cleanup_switch).native(),
                                                                         folder.native()};
  if (!system.launcher.start_hidden(copy, arguments, *system.temporary)) (void)removal::remove_path_tree(*own);
  return {};
}

int run_cleanup_mode(std::span<const std::string_view> args, const CleanupSystem& system) {
  const auto forget_own_copy = [&] {
    if (!system.executable) return 0;
    (void)system.deletion.schedule_delete_on_reboot(*system.executable);
    // The private folder the copy was started from goes with it.
    const fs::path own = system.executable->parent_path();
    if (path_to_utf8_lossy(own.filename()).starts_with(private_folder_prefix)) {
      (void)system.deletion.schedule_delete_on_reboot(own);
    }
    return 0;
  };
  if (args.size() < 2) return forget_own_copy();

  if (system.working_folder) {
    std::error_code ignored;
    fs::current_path(*system.working_folder, ignored);
  }
  if (system.working_folder && system.executable) {
    sweep_stale_cleanup_copies(*system.working_folder, system.executable->parent_path());
  }
  const fs::path target = without_trailing_separators(path_from_utf8(args[1]));
  if (is_deployed_uninstaller_folder(target, system.uninstallers)) {
    remove_deployed_folder(target, *system.uninstallers, system);
  }
  return forget_own_copy();
}

}  // namespace ky::uninstaller
