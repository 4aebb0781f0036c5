// Installations through `kyctl bridge` with an installer pinned to its
// package (kyctl config stamp --package): the right package installs, one
// changed byte on the server is refused before anything is unpacked or
// removed, and a download killed half-way is still checked once resumed.
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <iterator>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/installer_bridge.h"
#include "support/transfer_fixture.h"

namespace ky::test {
namespace {

namespace fs = std::filesystem;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::Not;

const std::string mismatch =
    "El paquete descargado no coincide con el publicado para este instalador. Se descargará de nuevo en el "
    "próximo intento.";

class InstallerBridgeIntegrity : public InstallerBridgeTest {
 protected:
  void SetUp() override { pinned_package_ = package(); }

  static std::string published_digest() { return openssl_sha256(read_file(package())); }
  static std::string verified_line() { return "SHA-256 del paquete verificado: " + published_digest(); }

  // The package with one byte of its compressed stream changed, as a broken
  // mirror or a rewriting proxy would serve it.
  static std::string tampered() {
    std::string bytes = read_file(package());
    bytes[bytes.size() / 2] = static_cast<char>(bytes[bytes.size() / 2] ^ 0x20);
    return bytes;
  }

  void expect_nothing_integrated() const {
    EXPECT_FALSE(fs::exists(uninstaller_folder()));
    EXPECT_FALSE(fs::exists(shortcut()));
    EXPECT_EQ(registry_list(), "");
  }
};

TEST_F(InstallerBridgeIntegrity, ChangedByteIsRefusedBeforeUnpackingAndTheNextRunGetsTheRightPackage) {
  serve_with_nginx(package());
  write_file(served_copy(), tampered());
  const fs::path target = default_target();
  auto bridge = start_bridge();

  EXPECT_EQ(bridge->call("start_installation", start_args(target, "clean")), error(mismatch));
  const auto refused = bridge->take_events();
  EXPECT_THAT(progress_phases(refused), Contains("DESCARGANDO CLIENTE"));
  EXPECT_THAT(progress_phases(refused), Not(Contains("DESCOMPRIMIENDO CLIENTE... POR FAVOR ESPERE")));
  EXPECT_TRUE(extracting_files(refused).empty());
  // Nothing but the log and the mark of the folder the run made: no client
  // file, no package, no partial file.
  EXPECT_EQ(file_paths(snapshot(target)), (std::vector<std::string>{"ky_arvendel_folder.json", "ky_installer_log.kyalog"}));
  EXPECT_EQ(log_lines(target).back(), fmt::format("Paquete rechazado: su SHA-256 es {} y el instalador espera {}.",
                                                  openssl_sha256(tampered()), published_digest()));
  expect_nothing_integrated();

  // The server has the published package again: downloaded afresh, checked,
  // installed.
  fs::copy_file(package(), served_copy(), fs::copy_options::overwrite_existing);
  ASSERT_EQ(bridge->call("start_installation", start_args(target, "clean")), ok("Completado"));
  EXPECT_THAT(progress_phases(bridge->take_events()), Contains("DESCARGANDO CLIENTE"));
  expect_client_files(target);
  EXPECT_FALSE(fs::exists(target / "cliente.tar.zst"));
  const auto lines = log_lines(target);
  const auto verified = std::find(lines.begin(), lines.end(), verified_line());
  ASSERT_NE(verified, lines.end());
  EXPECT_EQ(*std::next(verified), "Iniciando fase de descompresión ZStandard.");
}

TEST_F(InstallerBridgeIntegrity, RefusedPackageLeavesTheInstalledClientToARepair) {
  serve_with_nginx(package());
  const fs::path target = default_target();
  auto bridge = start_bridge();
  ASSERT_EQ(bridge->call("start_installation", start_args(target, "clean")), ok("Completado"));
  const Tree installed = snapshot(target);

  // A repair while the server sends the wrong bytes empties nothing.
  write_file(served_copy(), tampered());
  EXPECT_EQ(bridge->call("start_installation", start_args(target, "repair")), error(mismatch));
  EXPECT_THAT(progress_phases(bridge->take_events()), Not(Contains("ELIMINANDO LA INSTALACIÓN ANTERIOR...")));
  EXPECT_THAT(changed_paths(installed, snapshot(target)), ElementsAre("ky_installer_log.kyalog"));

  fs::copy_file(package(), served_copy(), fs::copy_options::overwrite_existing);
  ASSERT_EQ(bridge->call("start_installation", start_args(target, "repair")), ok("Completado"));
  expect_client_files(target);
  EXPECT_THAT(log_lines(target), Contains(verified_line()));
}

TEST_F(InstallerBridgeIntegrity, DownloadKilledHalfWayIsCheckedWhenResumed) {
  serve_with_faults(package(), Json::parse(R"([{"serve": true}, {"serve": true, "stall_after": 1500000},
                                               {"serve": true, "times": -1}])"));
  const fs::path target = default_target();
  const fs::path partial = target / "cliente.tar.zst.part";
  const auto on_disk = [&partial] {
    std::error_code error;
    const auto size = fs::file_size(partial, error);
    return error ? std::uintmax_t{0} : size;
  };
  std::uintmax_t kept = 0;
  {
    auto bridge = start_bridge();
    bridge->send("start_installation", start_args(target, "clean"));
    ASSERT_TRUE(faults_->wait_for_stalls(1));
    // Writes of 512 KiB went out before the stall.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (on_disk() == 0 && std::chrono::steady_clock::now() < deadline) bridge->pump(std::chrono::milliseconds(10));
    bridge->process().signal(SIGKILL);
    EXPECT_EQ(bridge->process().wait(), -1);
    kept = on_disk();
    ASSERT_GT(kept, 0u);
  }

  auto bridge = start_bridge();
  ASSERT_EQ(bridge->call("start_installation", start_args(target, "clean")), ok("Completado"));
  expect_client_files(target);
  const auto lines = log_lines(target);
  EXPECT_THAT(lines, Contains(fmt::format("Reanudando instalación previa. Bytes en disco: {}", kept)));
  EXPECT_THAT(lines, Contains(verified_line()));
}

}  // namespace
}  // namespace ky::test
