#pragma once
// One installation run on real folders under an isolated HOME: a real
// package built by the test, the real extraction, deployment, shortcut,
// registration and manifest, and a scripted package server whose HEAD
// answer is the only network the run needs when the package is already in
// the folder.
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fakes/fake_https_client.h"
#include "fakes/recording_emitter.h"
#include "pipeline/installation_driver.h"
#include "platform/registry.h"
#include "support/tar_builder.h"
#include "support/temp_dir.h"
#include "support/transfer_fixture.h"
#include "integration/uninstall_registration.h"
#include "integration/uninstaller_deployment.h"

namespace ky::pipeline {

namespace fs = std::filesystem;

// Records every event and lets a test act at the moment the page would see
// one (look at the folder, raise a flag).
class ActingEmitter final : public EventEmitter {
 public:
  std::function<void(std::string_view event, const Json& payload)> on_event;
  test::RecordingEmitter recorded;

  void emit(std::string_view event, const Json& payload) noexcept override {
    recorded.emit(event, payload);
    if (on_event) on_event(event, payload);
  }
};

inline std::set<std::string> names_in(const fs::path& folder) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename().string());
  return names;
}

// A client package: Launcher.exe and Main.exe at the root, and `extra`.
inline test::TarBuilder client_tar(const std::vector<std::string>& extra = {}) {
  test::TarBuilder tar;
  tar.file("Launcher.exe", "launcher bytes", 0755).file("Main.exe", "main bytes", 0755).dir("Data/");
  for (const auto& name : extra) tar.file(name, "data of " + name);
  return tar;
}

class InstallationTest : public ::testing::Test {
 protected:
  // Deep enough for a clean repair, inside the isolated HOME.
  fs::path target() const { return home_.home() / "Juegos" / config_.default_install_folder; }
  fs::path package_path() const { return target() / "cliente.tar.zst"; }
  fs::path manifest_path() const { return target() / "ky_arvendel_version.json"; }
  fs::path uninstaller_path() const {
    return records::uninstaller_folder(home_.home() / "AppData/Local", integration::uninstall_entry_name("5.1")) /
           records::uninstaller_executable_name;
  }
  fs::path shortcut_path() const { return home_.home() / "Desktop" / "Ky Arvendel - Episodio 5.1.lnk"; }

  // The package on disk as `file_name` in the target folder, and the
  // server's HEAD answer announcing its size.
  void place_package(const test::TarBuilder& tar, std::string_view file_name = "cliente.tar.zst") {
    place_compressed(test::zstd_compress(tar.finish()), file_name);
  }
  void place_compressed(std::string compressed, std::string_view file_name = "cliente.tar.zst") {
    package_ = std::move(compressed);
    fs::create_directories(target());
    test::write_file(target() / file_name, package_);
    server_.answer({platform::HttpResponseHead{200, {}, package_.size()}, {}});
  }

  InstallContext context() {
    return InstallContext{
        .emitter = emitter_,
        .control = control_,
        .config = config_,
        .uninstaller_program = std::as_bytes(std::span(program_)),
        .build_client = [this](bool) { return Outcome<std::unique_ptr<platform::HttpsClient>>(server_.client()); },
        .transfer_timing = test::test_timing(),
        .extract_timing = extraction::ExtractTiming{std::chrono::milliseconds(1)},
        .repair_timing = CleanRepairTiming{std::chrono::milliseconds(1)},
    };
  }

  Outcome<std::string> run(std::string mode = "clean", std::optional<std::string> previous = std::nullopt) {
    auto installation = context();
    if (extract_) {
      installation.extract = extract_;
      installation.unpack_while_downloading = false;
    }
    return run_installation(InstallRequest{target().string(), std::move(mode), std::move(previous)}, installation);
  }

  std::vector<std::string> log() const { return test::log_messages(target()); }
  std::vector<std::string> statuses() const { return test::statuses(emitter_.recorded); }

  std::optional<std::string> registered(std::string_view value) const {
    auto key = platform::current_user_registry().open_key(integration::uninstall_key_path("KyArvendel_5_1"));
    if (!key) return std::nullopt;
    auto found = (*key)->query_value(value);
    if (!found) return std::nullopt;
    return platform::registry_string_text(*found);
  }

  test::IsolatedHome home_;
  config::RuntimeInstallerConfig config_ = config::default_config();
  test::FakeClock clock_;
  test::FakeHttpsServer server_{clock_};
  ActingEmitter emitter_;
  RunControl control_;
  std::string program_ = "MZ the standalone uninstaller";
  std::string package_;
  decltype(InstallContext::extract) extract_;
};

}  // namespace ky::pipeline
