// The installer's commands through `kyctl bridge`, as the page calls them:
// the questions the wizard asks first, a clean installation from start to
// finish, one over an older installation, and requests refused before
// anything is created.
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <thread>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/installer_bridge.h"

namespace ky::test {
namespace {

namespace fs = std::filesystem;
using ::testing::AllOf;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::StartsWith;

// Whether `path` (relative to HOME) is one of `roots`, lies inside one, or
// is a folder on the way to one.
bool lies_within(const std::string& path, const std::vector<std::string>& roots) {
  return std::ranges::any_of(roots, [&path](const std::string& root) {
    return path == root || path.starts_with(root + "/") || root.starts_with(path + "/");
  });
}

std::vector<std::string> sorted_client_files() { return file_paths(snapshot(InstallerBridgeTest::client_tree())); }

class InstallerBridge : public InstallerBridgeTest {};

TEST_F(InstallerBridge, AnswersTheWizardsQuestionsAndRefusesAnAbortWithoutTarget) {
  serve_with_nginx(package());
  auto bridge = start_bridge();
  EXPECT_EQ(bridge->call("get_app_mode"),
            ok(Json::parse(R"({"mode":"install","targetPath":"","version":null,"trackedFiles":0,)"
                           R"("estimatedSizeBytes":0,"hasManifest":false,"registrationOnly":false,)"
                           R"("orphanedRegistrations":0,"createdFolder":false})")));
  const auto info = bridge->call("get_runtime_installer_info");
  EXPECT_EQ(info.dump(), ok(Json{{"clientVersion", release_version},
                                 {"downloadUrl", download_url_},
                                 {"displayName", release_display_name},
                                 {"defaultInstallFolder", release_folder},
                                 {"publisher", release_publisher}})
                             .dump());
  EXPECT_EQ(bridge->call("get_default_path"), ok(games().string() + "/" + release_folder));

  EXPECT_EQ(bridge->call("abort_app"), error("Falta el argumento targetPath del comando abort_app."));
  EXPECT_EQ(bridge->call("start_uninstallation"), error("Comando no registrado: start_uninstallation"));
  // Still there, and the size comes from the configured server: about
  // 3 MB, 1.7 times that shown in GB (the rule's own cases are the probes'
  // table).
  EXPECT_EQ(bridge->call("get_required_space_dynamic"), ok("0.00 GB"));
  EXPECT_EQ(bridge->call("check_installed_client", {{"targetPath", default_target().string()}}),
            ok(Json::parse(R"({"installed":false,"version":null,"currentVersion":"5.2","sameVersion":false})")));
  EXPECT_EQ(bridge->call("get_update_target_path", {{"existingTargetPath", default_target().string()}}),
            error("No se pudo localizar la instalación que se va a actualizar."));

  bridge->process().close_stdin();
  EXPECT_EQ(bridge->process().finish(), 0) << bridge->process().stderr_text();
  EXPECT_FALSE(fs::exists(games()));
}

TEST_F(InstallerBridge, CleanInstallationStreamsProgressAndIntegratesTheClient) {
  serve_with_nginx(package());
  const Tree home_before = snapshot(home_.home());
  const Tree outside_before = snapshot(work_.path());
  const fs::path target = default_target();
  auto bridge = start_bridge();

  // A pause asked before the start is dropped by the start.
  EXPECT_EQ(bridge->call("pause_installation"), ok(nullptr));
  ASSERT_EQ(bridge->call("start_installation", start_args(target, "clean")), ok("Completado"));
  const auto events = bridge->take_events();

  EXPECT_THAT(progress_phases(events),
              ElementsAre("DESCARGANDO CLIENTE", "DESCARGA COMPLETADA. PREPARANDO CLIENTE...",
                          "DESCOMPRIMIENDO CLIENTE... POR FAVOR ESPERE", "INTEGRANDO CLIENTE CON WINDOWS...",
                          "¡FORJA COMPLETADA CON ÉXITO!"));
  const auto values = progress_values(events);
  EXPECT_THAT(values, AllOf(Contains(70.0), Contains(72.0), Contains(99.0)));
  EXPECT_EQ(values.back(), 100.0);
  const auto extracted = extracting_files(events);
  ASSERT_FALSE(extracted.empty());
  EXPECT_TRUE(fs::is_regular_file(target / extracted.front())) << extracted.front();

  // The client, byte for byte, and the record of what was installed.
  expect_client_files(target);
  EXPECT_FALSE(fs::exists(target / "cliente.tar.zst"));
  EXPECT_FALSE(fs::exists(target / "cliente.tar.zst.part"));
  const Json manifest = Json::parse(read_file(target / "ky_arvendel_version.json"));
  EXPECT_EQ(manifest["product"], "Ky Arvendel");
  EXPECT_EQ(manifest["client_version"], release_version);
  EXPECT_EQ(manifest["installed_files"].get<std::vector<std::string>>(), sorted_client_files());
  EXPECT_EQ(manifest["installed_files"][0], "Data/Item.bmd");

  // The uninstaller: exactly its program, unchanged, and what it removes.
  const Tree uninstaller = snapshot(uninstaller_folder());
  ASSERT_THAT(file_paths(uninstaller), ElementsAre("Desinstalar Ky Arvendel.exe", "uninstall_config.json"));
  EXPECT_TRUE(uninstaller.at("Desinstalar Ky Arvendel.exe") ==
              "file:" + read_file(fs::path(KYCTL_PATH).parent_path() / "bin/ky-uninstaller"));
  const Json deployed = Json::parse(read_file(uninstaller_folder() / "uninstall_config.json"));
  EXPECT_EQ(deployed["registryKey"], release_entry);
  EXPECT_EQ(deployed["desktopShortcut"], release_display_name + ".lnk");
  EXPECT_EQ(deployed["targetPath"], target.string());

  // The entry in the list of installed applications and the desktop entry.
  const auto values_written = registry_values(release_entry);
  EXPECT_EQ(values_written.at("DisplayName"), release_display_name);
  EXPECT_EQ(values_written.at("DisplayVersion"), release_version);
  EXPECT_EQ(values_written.at("DisplayIcon"), (target / "Main.ico").string());
  EXPECT_EQ(values_written.at("InstallLocation"), target.string());
  EXPECT_EQ(values_written.at("UninstallString"),
            "\"" + (uninstaller_folder() / "Desinstalar Ky Arvendel.exe").string() + "\"");
  EXPECT_EQ(values_written.at("Publisher"), release_publisher);
  EXPECT_EQ(read_file(shortcut()), fmt::format("[Desktop Entry]\nType=Application\nVersion=1.0\nName={}\n"
                                               "Exec=\"{}/Launcher.exe\"\nPath={}\nIcon={}/Main.ico\nTerminal=false\n",
                                               release_display_name, target.string(), target.string(),
                                               target.string()));

  EXPECT_THAT(log_lines(target),
              ElementsAre("INICIANDO INSTALADOR - KY ARVENDEL", "Ruta objetivo: " + target.string(),
                          fmt::format("Servidor Cloudflare disponible. Paquete remoto: {} bytes.",
                                      fs::file_size(package())),
                          "Descarga completada al 100%", "Paquete de Cloudflare descargado completamente.",
                          "Iniciando fase de descompresión ZStandard.",
                          "Launcher.exe fue validado correctamente antes de finalizar la instalación.",
                          "Descompresión completada. Archivo .zst eliminado temporalmente.",
                          "Versión del cliente registrada: 5.2", "INSTALACIÓN COMPLETADA CON ÉXITO."));

  // Nothing else in HOME changed, nothing outside it either.
  const std::vector<std::string> allowed = {"Juegos/" + release_folder, "Desktop/" + release_display_name + ".lnk",
                                            ".config/ky-arvendel/registry",
                                            "AppData/Local/KyArvendel/Uninstallers/" + release_entry,
                                            ".local/share/ky-arvendel"};
  for (const auto& path : changed_paths(home_before, snapshot(home_.home()))) {
    EXPECT_TRUE(lies_within(path, allowed)) << path;
  }
  EXPECT_THAT(changed_paths(outside_before, snapshot(work_.path())), IsEmpty());

  EXPECT_EQ(bridge->call("check_installed_client", {{"targetPath", target.string()}}),
            ok(Json::parse(R"({"installed":true,"version":"5.2","currentVersion":"5.2","sameVersion":true})")));
  const auto launched = bridge->call("launch_client", {{"targetPath", target.string()}});
  ASSERT_TRUE(launched.contains("ok")) << launched.dump();
  EXPECT_EQ(launched["ok"]["executablePath"], (target / "Launcher.exe").string());
  EXPECT_EQ(launched["ok"]["elevated"], false);
  EXPECT_EQ(launched["ok"]["started"], true);
  EXPECT_EQ(log_lines(target).back(),
            fmt::format("Launcher.exe iniciado correctamente. PID {}. Elevación UAC: false.",
                        launched["ok"]["processId"].get<std::uint32_t>()));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (read_file(target / "lanzado.txt").empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(read_file(target / "lanzado.txt"), target.string() + "\n");
}

TEST_F(InstallerBridge, CleanInstallationOverAnOlderOneCarriesItsFileListForward) {
  serve_with_nginx(package());
  const fs::path target = games() / "Cliente antiguo";
  fs::create_directories(target);
  write_file(target / "ky_arvendel_version.json",
             R"({"schema_version": 2, "product": "Ky Arvendel", "client_version": "5.1", "installer_version": "5.1",
                 "installed_at_unix": 1700000000, "installed_files": ["Old.dll", "Main.exe"]})");
  write_file(target / "Old.dll", "biblioteca antigua");
  write_file(target / "Desinstalar Ky Arvendel.exe", "desinstalador de una versión anterior");
  write_file(target / "ky_installer_log.txt", "linea antigua 1\nlinea antigua 2\n");

  auto bridge = start_bridge();
  ASSERT_EQ(bridge->call("start_installation", start_args(target, "clean")), ok("Completado"));

  // Main.exe once, Old.dll kept though the new client has none.
  auto expected = sorted_client_files();
  expected.push_back("Old.dll");
  std::ranges::sort(expected);
  const Json manifest = Json::parse(read_file(target / "ky_arvendel_version.json"));
  EXPECT_EQ(manifest["client_version"], release_version);
  EXPECT_EQ(manifest["installed_files"].get<std::vector<std::string>>(), expected);
  EXPECT_EQ(read_file(target / "Old.dll"), "biblioteca antigua");
  EXPECT_FALSE(fs::exists(target / "Desinstalar Ky Arvendel.exe"));
  EXPECT_FALSE(fs::exists(target / "ky_installer_log.txt"));
  const auto lines = log_lines(target);
  ASSERT_GE(lines.size(), 3u);
  EXPECT_THAT(std::vector(lines.begin(), lines.begin() + 3),
              ElementsAre("[registro anterior] linea antigua 1", "[registro anterior] linea antigua 2",
                          "INICIANDO INSTALADOR - KY ARVENDEL"));
  expect_client_files(target);
}

TEST_F(InstallerBridge, RequestsRefusedBeforeAnythingIsCreated) {
  // A server that answers nothing: a request reaching it would be recorded.
  serve_with_faults(package(), Json::array());
  const Tree home_before = snapshot(home_.home());
  const fs::path target = default_target();
  const fs::path previous = games() / "anterior";
  struct Case {
    Json args;
    Json answer;
  };
  const Case cases[] = {
      {start_args(target, "Clean"), error("El modo de instalación solicitado no es válido.")},
      {start_args(target, " clean"), error("El modo de instalación solicitado no es válido.")},
      {start_args(target, ""), error("El modo de instalación solicitado no es válido.")},
      {start_args(target, "update"), error("No se recibió la ubicación de la versión anterior.")},
      {start_args(target, "update", previous), error("La instalación anterior ya no está disponible.")},
      {start_args(target, "repair"), error("La reparación limpia requiere un registro válido de Ky Arvendel 5.2.")},
      {{{"targetPath", target.string()}}, error("Falta el argumento installationMode del comando start_installation.")},
  };
  auto bridge = start_bridge();
  for (const auto& c : cases) EXPECT_EQ(bridge->call("start_installation", c.args), c.answer) << c.args.dump();
  EXPECT_THAT(bridge->take_events(), IsEmpty());
  EXPECT_THAT(changed_paths(home_before, snapshot(home_.home())), IsEmpty());
  EXPECT_THAT(faults_->requests(), IsEmpty());
}

}  // namespace
}  // namespace ky::test
