// The extraction following the download: the files arrive while the package
// still does, the player's bar shows the download first, and a download that
// starts over is unpacked again from the complete package.
#include <atomic>
#include <filesystem>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pipeline/installation_driver.h"
#include "records/version_manifest.h"
#include "support/tar_builder.h"
#include "support/wire_transfer.h"

namespace ky::test {
namespace {

namespace fs = std::filesystem;
using ::testing::Contains;

// The page's side, looking at the folder whenever the download's figure
// passes 60 %: by then the first entries of the package must be on disk.
class WatchingEmitter final : public EventEmitter {
 public:
  explicit WatchingEmitter(fs::path target) : target_(std::move(target)) {}
  void emit(std::string_view event, const Json& payload) noexcept override {
    recorded.emit(event, payload);
    if (event == install_progress_event && payload["progress"].get<double>() > 42.0 &&
        payload["progress"].get<double>() < 69.0 && payload["status"].get<std::string>().starts_with("DESCARGANDO")) {
      std::error_code error;
      if (fs::exists(target_ / "Launcher.exe", error)) launcher_before_download_end = true;
    }
  }
  RecordingEmitter recorded;
  std::atomic<bool> launcher_before_download_end{false};

 private:
  fs::path target_;
};

// 60 files of 50,000 bytes, each a different part of one incompressible run.
std::string file_bytes(int i) { return package_bytes(3'000'000).substr(static_cast<std::size_t>(i) * 50'000, 50'000); }

std::string client_package() {
  TarBuilder tar;
  tar.file("Launcher.exe", "launcher", 0755);
  for (int i = 0; i < 60; ++i) tar.file(fmt::format("Data/f{:02}.dat", i), file_bytes(i));
  return zstd_compress(tar.finish(), 1);
}

class UnpackWhileDownloading : public WireTransferTest {
 protected:
  Outcome<std::string> install(EventEmitter& emitter) {
    pipeline::InstallContext context{
        .emitter = emitter,
        .control = control_,
        .config = config_,
        .uninstaller_program = std::as_bytes(std::span(program_)),
        .build_client = builder(),
        .transfer_timing = timing_,
    };
    return pipeline::run_installation({target_.string(), "clean", std::nullopt}, context);
  }
  fs::path target_ = home_.home() / "Juegos" / "Cliente";
  std::string program_ = "MZ uninstaller";
};

TEST_F(UnpackWhileDownloading, FilesArriveWhileThePackageStillDoes) {
  const std::string package = client_package();
  write_file(source_ / "package.bin", package);
  package_ = package;
  // 600 KB a second: the 3 MB package takes about five.
  server_.emplace(source_ / "package.bin", Json::parse(R"([{"serve": true}, {"serve": true, "rate": 600000}])"));
  config_.download_url = server_->url();
  policy_.max_connections = 1;
  WatchingEmitter emitter(target_);

  ASSERT_EQ(install(emitter), "Completado");
  EXPECT_TRUE(emitter.launcher_before_download_end);
  // The page still sees the download end before the first extracted file,
  // and a bar that never goes back.
  const auto events = emitter.recorded.events();
  const auto done = std::find_if(events.begin(), events.end(), [](const auto& e) {
    return e.name == "install-progress" && e.payload["status"] == "DESCARGA COMPLETADA. PREPARANDO CLIENTE...";
  });
  ASSERT_NE(done, events.end());
  for (auto it = events.begin(); it != done; ++it) EXPECT_NE(it->name, "fichero-extrayendo");
  double highest = 0.0;
  for (const auto& event : emitter.recorded.progress()) {
    EXPECT_GE(event.progress, highest);
    highest = event.progress;
  }
  EXPECT_EQ(records::read_version_manifest(target_)->installed_files.size(), 61u);
  EXPECT_EQ(read_file(target_ / "Data/f59.dat"), file_bytes(59));
  EXPECT_FALSE(fs::exists(target_ / "cliente.tar.zst"));
}

TEST_F(UnpackWhileDownloading, ADownloadThatStartsOverIsUnpackedAgainFromTheWholePackage) {
  const std::string package = client_package();
  write_file(source_ / "package.bin", package);
  package_ = package;
  // A partial file from an earlier run (its first half), then a server that
  // ignores the range and sends everything from byte 0.
  fs::create_directories(target_);
  write_file(target_ / "cliente.tar.zst.part", package.substr(0, package.size() / 2));
  server_.emplace(source_ / "package.bin",
                  Json::parse(fmt::format(R"([{{"serve": true}},
                      {{"status": 200, "slice": [0, {}], "content_length": true, "rate": 2000000}}])",
                                          package.size())));
  config_.download_url = server_->url();
  RecordingEmitter emitter;
  ASSERT_EQ(install(emitter), "Completado");
  EXPECT_THAT(log_messages(target_), Contains("El servidor ignoró Range; reiniciando el archivo parcial desde cero."));
  EXPECT_EQ(records::read_version_manifest(target_)->installed_files.size(), 61u);
  for (int i = 0; i < 60; ++i) EXPECT_EQ(read_file(target_ / fmt::format("Data/f{:02}.dat", i)), file_bytes(i));
}

}  // namespace
}  // namespace ky::test
