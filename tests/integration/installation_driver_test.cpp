// An installation whose package comes over real TLS from nginx: the whole
// event sequence of a run that downloads, into an update's new folder.
#include "pipeline/installation_driver.h"

#include <filesystem>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fakes/recording_emitter.h"
#include "records/version_manifest.h"
#include "support/https_servers.h"
#include "support/tar_builder.h"
#include "support/transfer_fixture.h"
#include "transfer/download_client.h"

namespace ky::test {
namespace {

namespace fs = std::filesystem;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::StartsWith;

TEST(InstallationOverTheWire, UpdateDownloadsIntoTheNewSiblingAndRecordsOnlyItsOwnFiles) {
  IsolatedHome home;
  ScopedEnvironment trust("SSL_CERT_FILE", test_certificates().ca.string());
  TempDir source;
  TarBuilder tar;
  tar.file("Launcher.exe", "launcher", 0755).file("Main.exe", package_bytes(3 * 1024 * 1024));
  const std::string package = zstd_compress(tar.finish(), 1);
  write_file(source / "cliente.tar.zst", package);
  NginxServer nginx(source.path());

  const fs::path games = home.home() / "Juegos";
  const fs::path previous = games / "Ky Arvendel - Cliente 5.1";
  fs::create_directories(previous);
  write_file(previous / "Launcher.exe", "old launcher");
  ASSERT_TRUE(records::write_version_manifest(previous, std::vector<std::string>{"Launcher.exe", "Old.dll"}));
  const fs::path target = games / "Ky Arvendel - Cliente 5.1 (2)";

  auto config = config::default_config();
  config.download_url = nginx.url("cliente.tar.zst");
  RecordingEmitter emitter;
  RunControl control;
  const std::string program = "MZ uninstaller";
  pipeline::InstallContext context{
      .emitter = emitter,
      .control = control,
      .config = config,
      .uninstaller_program = std::as_bytes(std::span(program)),
      .build_client =
          [&config](bool ipv4_only) {
            return transfer::build_download_client(ipv4_only, config, transfer::system_client_ports());
          },
      .transfer_timing = test_timing(),
  };

  const auto result =
      pipeline::run_installation({target.string(), "update", previous.string()}, context);

  ASSERT_EQ(result, "Completado");
  const auto events = emitter.progress();
  ASSERT_GE(events.size(), 5u);
  EXPECT_THAT(events.front().status, StartsWith("DESCARGANDO CLIENTE: "));
  std::vector<std::string> last;
  for (auto it = events.end() - 5; it != events.end(); ++it) last.push_back(it->status);
  // The package is 3 MiB of incompressible bytes and a few headers.
  EXPECT_THAT(last, ElementsAre("DESCARGANDO CLIENTE: 3.0 MB / 3.0 MB",
                                "DESCARGA COMPLETADA. PREPARANDO CLIENTE...", "DESCOMPRIMIENDO CLIENTE... POR FAVOR ESPERE",
                                "INTEGRANDO CLIENTE CON WINDOWS...", "¡FORJA COMPLETADA CON ÉXITO!"));
  EXPECT_EQ(events[events.size() - 5].progress, 70.0);
  EXPECT_THAT(log_messages(target), Contains("Paquete de Cloudflare descargado completamente."));
  EXPECT_EQ(read_file(target / "Main.exe"), package_bytes(3 * 1024 * 1024));
  EXPECT_FALSE(fs::exists(target / "cliente.tar.zst"));
  EXPECT_THAT(records::read_version_manifest(target)->installed_files, ElementsAre("Launcher.exe", "Main.exe"));
  // The previous version is left exactly as it was.
  EXPECT_EQ(read_file(previous / "Launcher.exe"), "old launcher");
  EXPECT_THAT(records::read_version_manifest(previous)->installed_files, ElementsAre("Launcher.exe", "Old.dll"));
}

}  // namespace
}  // namespace ky::test
