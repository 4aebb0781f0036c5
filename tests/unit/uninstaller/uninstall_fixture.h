/*
 * Gives the uninstall tests a fixture that builds a complete installation on disk, runs the
 * uninstall job on it and reads back what the job reported. A test calls install() first, then
 * alters the disk or rewrites a single record, and only then calls run(). The job receives the
 * fixture's emitter, completion flag and timing, and progress() turns the recorded events back
 * into values a test can compare. No helper resets the emitter or the flag, so a second run in the
 * same test adds its events to those of the first.
 */
#pragma once
// An installation as the installer leaves it, written with the product's
// own functions under an isolated HOME: the client folder with its manifest,
// the deployed uninstaller's folder with uninstall_config.json, the
// uninstall entry and the desktop shortcut.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/path_key.h"
#include "fakes/planted_removal.h"
#include "fakes/recording_emitter.h"
#include "records/version_manifest.h"
#include "platform/file_removal.h"
#include "platform/registry.h"
#include "support/temp_dir.h"
#include "uninstaller/uninstall_procedure.h"
#include "uninstaller/uninstall_progress.h"
#include "integration/uninstall_registration.h"
#include "integration/uninstaller_deployment.h"

namespace ky::uninstaller {

namespace fs = std::filesystem;

// Success gives an empty text, so comparing the result with one checks for success and prints the
// error when that fails. For Outcome<void> this overload is preferred to the template below.
inline std::string error_of(const Outcome<void>& outcome) { return outcome ? std::string() : outcome.error().text(); }
template <class T>
std::string error_of(const Outcome<T>& outcome) {
  return outcome ? std::string() : outcome.error().text();
}

inline void put_file(const fs::path& path, std::string_view data) {
  fs::create_directories(path.parent_path());
  test::write_file(path, data);
}

using test::PlantedRemoval;

class InstallationTest : public ::testing::Test {
 protected:
  static constexpr std::string_view version = "5.1";
  static constexpr std::string_view entry = "KyArvendel_5_1";
  static constexpr std::string_view shortcut_name = "Ky Arvendel - Episodio 5.1.lnk";

  fs::path target() const { return home_.home() / "Juegos" / "Ky Arvendel - Cliente 5.1"; }
  fs::path uninstaller() const { return records::uninstaller_folder(home_.home() / "AppData/Local", entry); }
  fs::path shortcut() const { return home_.home() / "Desktop" / shortcut_name; }

  // Names the same version and folder as the manifest. A test that copies this record and changes
  // client_version gets a folder the job leaves alone. created_folder is true here whatever
  // created_folder_ holds.
  records::UninstallerConfig config() const {
    return {.schema_version = 1,
            .product = "Ky Arvendel",
            .client_version = std::string(version),
            .display_name = "Ky Arvendel - Episodio 5.1",
            .publisher = "Comunidad Arvendel",
            .registry_key = std::string(entry),
            .desktop_shortcut = std::string(shortcut_name),
            .target_path = path_to_utf8_lossy(target()),
            .created_folder = true};
  }

  void write_config(const records::UninstallerConfig& record) const {
    put_file(uninstaller() / records::uninstaller_config_name, to_json(record).dump(2));
    put_file(uninstaller() / records::uninstaller_executable_name, "desinstalador");
  }

  // Rewrites the manifest alone, so a test can call it after install() to record names that differ
  // from what lies on disk. ASSERT_TRUE needs a function returning void, and a failure ends this
  // helper, not the calling test.
  void write_manifest(std::vector<std::string> files) const {
    const records::ClientVersionManifest manifest{.product = "Ky Arvendel",
                                                   .client_version = std::string(version),
                                                   .installer_version = "1.0.0",
                                                   .installed_at_unix = 1'700'000'000,
                                                   .installed_files = std::move(files),
                                                   .created_folder = created_folder_};
    ASSERT_TRUE(records::write_version_manifest(target(), manifest));
  }

  void register_entry(std::string_view name, const fs::path& folder) const {
    const integration::UninstallEntry record{.entry_name = std::string(name),
                                         .display_name = "Ky Arvendel - Episodio",
                                         .version = std::string(version),
                                         .icon_path = folder / "Main.ico",
                                         .install_folder = folder,
                                         .uninstaller_path = uninstaller() / records::uninstaller_executable_name,
                                         .publisher = "Comunidad Arvendel"};
    ASSERT_TRUE(integration::register_uninstall_entry(record));
  }

  // The client's files (relative path → content), recorded in the manifest,
  // plus everything the installer adds around them.
  void install(const std::map<std::string, std::string>& files) const {
    std::vector<std::string> names;
    // The map hands out its names sorted, so the manifest lists them in that order; the test of
    // the progress steps relies on it.
    for (const auto& [name, content] : files) {
      put_file(target() / name, content);
      names.push_back(name);
    }
    write_manifest(names);
    write_config(config());
    register_entry(entry, target());
    put_file(shortcut(), "[Desktop Entry]\n");
  }

  // Asks the current user's registry even when a test gave the job another one, so the answer is
  // what is really left.
  static bool registered(std::string_view name) {
    return platform::current_user_registry().open_key(integration::uninstall_key_path(name)).has_value();
  }

  // With remove_untracked_data the whole folder goes; without it, only recorded files and known
  // by-products. The ports passed here leave the registry at its default, so a test that needs
  // another registry builds its own context.
  Outcome<UninstallSummary> run(bool remove_untracked_data, bool cleanup = false, const removal::RemovalPorts& removal = {}) {
    const UninstallContext context{.uninstaller_folder = uninstaller(),
                                   .emitter = emitter_,
                                   .completed = completed_,
                                   .timing = timing_,
                                   .ports = {.removal = removal}};
    return run_uninstall({remove_untracked_data, cleanup}, context);
  }

  std::vector<UninstallProgress> progress() const {
    std::vector<UninstallProgress> out;
    for (const auto& event : emitter_.events()) {
      // Events of other names are skipped and the order of emission is kept, so front() and back()
      // are the first and last steps shown.
      if (event.name != uninstall_progress_event) continue;
      const Json& p = event.payload;
      out.push_back({p["progress"].get<double>(), p["status"].get<std::string>(), p["detail"].get<std::string>(),
                     p["processed"].get<std::uint64_t>(), p["total"].get<std::uint64_t>(), p["eta"].get<std::string>()});
    }
    return out;
  }

  test::IsolatedHome home_;
  // What the manifest says of the folder: the installer made it, unless a
  // test says otherwise.
  bool created_folder_ = true;
  test::RecordingEmitter emitter_;
  std::atomic<bool> completed_{false};
  // No wait for the client to exit and 1 ms between folder attempts keep a run short even when the
  // folder can never be deleted.
  UninstallTiming timing_{.client_exit_wait = std::chrono::milliseconds(0),
                          .folder_attempts = 3,
                          .between_folder_attempts = std::chrono::milliseconds(1)};
};

}  // namespace ky::uninstaller
