// Installations through `kyctl bridge` that find something already there:
// a clean repair over a used installation, an update beside the previous
// version, a download cut by the page's cancel and by a killed process, and
// a package that cannot be installed.
#include <signal.h>

#include <chrono>
#include <filesystem>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/file_attributes.h"
#include "support/installer_bridge.h"

namespace ky::test {
namespace {

namespace fs = std::filesystem;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Not;

std::vector<std::string> client_files() { return file_paths(snapshot(InstallerBridgeTest::client_tree())); }

std::vector<std::string> manifest_files(const fs::path& folder) {
  return Json::parse(read_file(folder / "ky_arvendel_version.json"))["installed_files"].get<std::vector<std::string>>();
}

// {"HEAD", "GET", "GET bytes=100-"}: each request as the fault server saw it.
std::vector<std::string> request_lines(const std::vector<Json>& requests) {
  std::vector<std::string> lines;
  for (const auto& request : requests) {
    std::string line = request["method"].get<std::string>();
    if (request["headers"].contains("range")) line += " " + request["headers"]["range"].get<std::string>();
    lines.push_back(line);
  }
  return lines;
}

// The tree with each file's content left out.
Tree shape(const Tree& tree) {
  Tree out;
  for (const auto& [name, content] : tree) out[name] = content.starts_with("file:") ? "file" : content;
  return out;
}

std::string download_request(std::uint64_t from) { return from == 0 ? "GET" : fmt::format("GET bytes={}-", from); }

class InstallerBridgeRecovery : public InstallerBridgeTest {};

TEST_F(InstallerBridgeRecovery, CleanRepairEmptiesTheFolderButNotWhatALinkPointsAt) {
  serve_with_nginx(package());
  const fs::path target = default_target();
  auto bridge = start_bridge();
  ASSERT_EQ(bridge->call("start_installation", start_args(target, "clean")), ok("Completado"));
  (void)bridge->take_events();

  // What a played installation gathers: a damaged client file, files of its
  // own (one read-only), and a link to the player's folder elsewhere.
  TempDir outside;
  write_file(outside / "partidas.sav", "no se toca");
  const Tree outside_before = snapshot(outside.path());
  write_file(target / "Data/Item.bmd", "dañado");
  write_file(target / "Old.dll", "biblioteca antigua");
  fs::create_directories(target / "Capturas");
  write_file(target / "Capturas/solo_lectura.png", "imagen");
  ASSERT_TRUE(platform::system_file_attributes().set(target / "Capturas/solo_lectura.png",
                                                     platform::file_attribute::read_only));
  fs::create_directory_symlink(outside.path(), target / "Partidas");
  const auto log_attributes = platform::system_file_attributes().get(target / "ky_installer_log.kyalog");
  ASSERT_TRUE(log_attributes && (*log_attributes & platform::file_attribute::hidden));

  ASSERT_EQ(bridge->call("start_installation", start_args(target, "repair")), ok("Completado"));
  const auto events = bridge->take_events();
  EXPECT_THAT(progress_phases(events),
              ElementsAre("DESCARGANDO CLIENTE", "DESCARGA COMPLETADA. PREPARANDO CLIENTE...",
                          "ELIMINANDO LA INSTALACIÓN ANTERIOR...", "DESCOMPRIMIENDO CLIENTE... POR FAVOR ESPERE",
                          "INTEGRANDO CLIENTE CON WINDOWS...", "¡FORJA COMPLETADA CON ÉXITO!"));
  EXPECT_THAT(progress_values(events), Contains(71.0));

  // Only the new client, its record and a log begun after the emptying.
  Tree expected = shape(snapshot(client_tree()));
  expected["ky_arvendel_version.json"] = "file";
  expected["ky_installer_log.kyalog"] = "file";
  EXPECT_EQ(shape(snapshot(target)), expected);
  expect_client_files(target);
  EXPECT_EQ(manifest_files(target), client_files());
  EXPECT_EQ(snapshot(outside.path()), outside_before);
  EXPECT_THAT(log_lines(target),
              ElementsAre("Reparación limpia: contenido anterior eliminado completamente.",
                          "Iniciando fase de descompresión ZStandard.",
                          "Launcher.exe fue validado correctamente antes de finalizar la instalación.",
                          "Descompresión completada. Archivo .zst eliminado temporalmente.",
                          "Versión del cliente registrada: 5.2", "INSTALACIÓN COMPLETADA CON ÉXITO."));
}

TEST_F(InstallerBridgeRecovery, UpdateInstallsIntoTheProposedSiblingAndLeavesThePreviousAlone) {
  serve_with_nginx(package());
  const fs::path previous = default_target();
  auto bridge = start_bridge();
  ASSERT_EQ(bridge->call("start_installation", start_args(previous, "clean")), ok("Completado"));
  const Tree previous_before = snapshot(previous);

  // The previous folder has the default name and the next one is taken.
  fs::create_directories(games() / (release_folder + " (2)"));
  const fs::path target = games() / (release_folder + " (3)");
  ASSERT_EQ(bridge->call("get_update_target_path", {{"existingTargetPath", previous.string() + "/"}}),
            ok(target.string()));
  ASSERT_EQ(bridge->call("start_installation", start_args(target, "update", previous)), ok("Completado"));

  expect_client_files(target);
  EXPECT_EQ(manifest_files(target), client_files());
  EXPECT_EQ(snapshot(previous), previous_before);
  EXPECT_EQ(registry_values(release_entry).at("InstallLocation"), target.string());
  EXPECT_EQ(Json::parse(read_file(uninstaller_folder() / "uninstall_config.json"))["targetPath"], target.string());
  EXPECT_EQ(bridge->call("start_installation", start_args(target, "update", previous)),
            error("La carpeta preparada para la actualización ya existe. Vuelve al paso anterior para generar otra."));
}

TEST_F(InstallerBridgeRecovery, CancelledAndKilledRunsAreContinuedToAnIdenticalClient) {
  serve_with_faults(package(), Json::parse(R"([{"serve": true}, {"serve": true, "stall_after": 400000},
                                               {"serve": true}, {"serve": true, "stall_after": 2000000},
                                               {"serve": true, "times": -1}])"));
  const fs::path target = default_target();
  const fs::path partial = target / "cliente.tar.zst.part";
  const std::string served = read_file(package());
  const auto on_disk = [&partial] {
    std::error_code error;
    const auto size = fs::file_size(partial, error);
    return error ? std::uintmax_t{0} : size;
  };

  // The page's cancel: the process ends with status 0 and answers nothing;
  // what arrived may reach the disk within the grace time.
  std::uintmax_t after_cancel = 0;
  {
    auto bridge = start_bridge();
    bridge->send("start_installation", start_args(target, "clean"));
    ASSERT_TRUE(faults_->wait_for_stalls(1));
    bridge->send("abort_app", {{"targetPath", target.string()}});
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!bridge->process().exited() && std::chrono::steady_clock::now() < deadline) {
      bridge->pump(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(bridge->process().exited()) << "the cancel did not end the bridge";
    EXPECT_EQ(bridge->process().wait(), 0);
    bridge->pump(std::chrono::milliseconds(100));
    EXPECT_THAT(bridge->other_answers(), IsEmpty());
    after_cancel = on_disk();
    ASSERT_LE(after_cancel, 400'000u);
    EXPECT_EQ(read_file(partial), served.substr(0, after_cancel));
  }

  // A killed process: what it had written stays.
  std::uintmax_t after_kill = 0;
  {
    auto bridge = start_bridge();
    bridge->send("start_installation", start_args(target, "clean"));
    ASSERT_TRUE(faults_->wait_for_stalls(2));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (on_disk() < after_cancel + 524'288 && std::chrono::steady_clock::now() < deadline) {
      bridge->pump(std::chrono::milliseconds(10));
    }
    bridge->process().signal(SIGKILL);
    EXPECT_EQ(bridge->process().wait(), -1);
    after_kill = on_disk();
    ASSERT_GE(after_kill, after_cancel + 524'288);
    EXPECT_EQ(read_file(partial), served.substr(0, after_kill));
  }

  auto bridge = start_bridge();
  ASSERT_EQ(bridge->call("start_installation", start_args(target, "clean")), ok("Completado"));
  const auto values = progress_values(bridge->take_events());
  ASSERT_FALSE(values.empty());
  EXPECT_GT(values.front(), 0.0);  // the first event already counts the bytes kept
  expect_client_files(target);
  EXPECT_FALSE(fs::exists(partial));
  EXPECT_THAT(log_lines(target),
              Contains(fmt::format("Reanudando instalación previa. Bytes en disco: {}", after_kill)));
  EXPECT_THAT(request_lines(faults_->requests()),
              ElementsAre("HEAD", "GET", "HEAD", download_request(after_cancel), "HEAD", download_request(after_kill)));
}

TEST_F(InstallerBridgeRecovery, EmptyLauncherKeepsThePackageSoTheNextRunDownloadsNothing) {
  serve_with_faults(empty_launcher_package(), Json::parse(R"([{"serve": true, "times": -1}])"));
  const fs::path target = default_target();
  const std::string refusal = fmt::format("El paquete de Cloudflare contiene un Launcher.exe inválido en {}.",
                                          (target / "Launcher.exe").string());
  auto bridge = start_bridge();

  EXPECT_EQ(bridge->call("start_installation", start_args(target, "clean")), error(refusal));
  EXPECT_THAT(progress_phases(bridge->take_events()), Contains("DESCARGANDO CLIENTE"));
  EXPECT_EQ(read_file(target / "cliente.tar.zst"), read_file(empty_launcher_package()));
  EXPECT_EQ(log_lines(target).back(), refusal);
  // Nothing was integrated.
  EXPECT_FALSE(fs::exists(uninstaller_folder()));
  EXPECT_FALSE(fs::exists(shortcut()));
  EXPECT_EQ(registry_list(), "");
  EXPECT_FALSE(fs::exists(target / "ky_arvendel_version.json"));

  // The next run asks the size, finds the package complete and unpacks it.
  EXPECT_EQ(bridge->call("start_installation", start_args(target, "clean")), error(refusal));
  const auto phases = progress_phases(bridge->take_events());
  EXPECT_THAT(phases, Not(Contains("DESCARGANDO CLIENTE")));
  EXPECT_THAT(phases, Contains("DESCOMPRIMIENDO CLIENTE... POR FAVOR ESPERE"));
  EXPECT_TRUE(fs::exists(target / "cliente.tar.zst"));
  EXPECT_THAT(request_lines(faults_->requests()), ElementsAre("HEAD", "GET", "HEAD"));
}

}  // namespace
}  // namespace ky::test
