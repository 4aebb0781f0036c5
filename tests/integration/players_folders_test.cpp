// A player who picks a folder that already holds things of theirs (a games
// folder with another game and a photo, Documents) or one they made
// themselves keeps every one of those files through an installation and
// the default, whole-folder uninstallation.
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/installer_bridge.h"

namespace ky::test {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

// Each test drives the real programs as child processes, or the page's commands through the
// bridge, and judges them by exit status, output and what is on disk. The package is served before
// each test, so an installation can start at once.
class PlayersFolders : public InstallerBridgeTest {
 protected:
  void SetUp() override { serve_with_nginx(package()); }

  struct Run {
    int status;
    std::string out;
    std::string err;
  };
  // Takes the arguments by value because the program's path is put in front of them. finish()
  // comes before the two texts are read, so they belong to a run that has ended.
  static Run kyctl(std::vector<std::string> argv) {
    argv.insert(argv.begin(), KYCTL_PATH);
    ChildProcess child(argv, {{"SSL_CERT_FILE", test_certificates().ca.string()}});
    const int status = child.finish();
    return {status, child.stdout_text(), child.stderr_text()};
  }
  // The chosen folder is only a request: the client may land in a folder below it, so callers
  // check the target they expect and not `chosen`. SSL_CERT_FILE makes the child accept the test
  // certificate authority.
  Run install(const fs::path& chosen) const {
    std::vector<std::string> argv = {"install", "--target", chosen.string()};
    argv.insert(argv.begin(), installer_.string());
    ChildProcess child(argv, {{"SSL_CERT_FILE", test_certificates().ca.string()}});
    const int status = child.finish();
    return {status, child.stdout_text(), child.stderr_text()};
  }
  // Passes no --keep-personal-files, so this is the whole-folder mode. It needs an earlier
  // installation, which leaves the configuration it reads; that file, not the caller, says which
  // folder to remove.
  Run uninstall_default() const {
    return kyctl({"uninstall", "--config", (uninstaller_folder() / "uninstall_config.json").string()});
  }
};

TEST_F(PlayersFolders, EveryFileOfThePlayersSurvivesTheDefaultUninstallation) {
  struct Case {
    std::string scenario;
    fs::path chosen;
    std::vector<std::string> theirs;  // below `chosen`, there before the installation
    fs::path expected_target;
  };
  const fs::path documents = home_.home() / "Documents";
  // The order matters because the cases share one HOME and their files stay behind. Documents has
  // to be tried empty before the case that puts carta.odt in it. Each case also uninstalls before
  // the next one installs, since all use the same uninstaller folder.
  const std::vector<Case> cases = {
      {"a games folder with another game and a photo", games(), {"OtroJuego/juego.exe", "foto.jpg"},
       games() / release_folder},
      {"Documents, even empty", documents, {}, documents / release_folder},
      {"Documents with the player's papers", documents, {"carta.odt"}, documents / release_folder},
      {"a folder of the player's own that holds files", games() / "Mio", {"notas.txt"},
       games() / "Mio" / release_folder},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.scenario);
    fs::create_directories(c.chosen);
    for (const auto& name : c.theirs) {
      fs::create_directories((c.chosen / name).parent_path());
      // The text includes the file's own name, so a file lost, emptied or swapped with another
      // shows up when it is read back after the uninstallation.
      write_file(c.chosen / name, "del jugador: " + name);
    }

    const auto installed = install(c.chosen);
    ASSERT_EQ(installed.status, 0) << installed.err;
    EXPECT_THAT(installed.err, HasSubstr("Se instalará en una carpeta propia: " + c.expected_target.string()));
    expect_client_files(c.expected_target);
    // The configuration must hold the nested folder. For games() that is games() / release_folder;
    // if it held games() itself, the removal below would be aimed at the player's other game and
    // photo.
    EXPECT_EQ(Json::parse(read_file(uninstaller_folder() / "uninstall_config.json"))["targetPath"],
              c.expected_target.string());

    const auto removed = uninstall_default();
    ASSERT_EQ(removed.status, 0) << removed.err;
    EXPECT_FALSE(fs::exists(c.expected_target));
    for (const auto& name : c.theirs) EXPECT_EQ(read_file(c.chosen / name), "del jugador: " + name) << name;
    // For the empty Documents case the loop above has nothing to compare, so this is the check
    // that the chosen folder itself outlives the client.
    EXPECT_TRUE(fs::is_directory(c.chosen));
  }
}

TEST_F(PlayersFolders, AnEmptyFolderThePlayerMadeKeepsWhatTheyPutThereLater) {
  // Empty, so the installation goes straight into it; the installer did
  // not make it, so the whole-folder uninstallation takes only its own.
  const fs::path chosen = games() / "Cliente de Ana";
  fs::create_directories(chosen);
  const auto installed = install(chosen);
  ASSERT_EQ(installed.status, 0) << installed.err;
  EXPECT_THAT(installed.err, Not(HasSubstr("carpeta propia")));
  expect_client_files(chosen);
  // The manifest and the uninstaller's configuration each record who made the folder, under
  // differently spelled keys, and both must say it was not the installer.
  EXPECT_EQ(Json::parse(read_file(chosen / "ky_arvendel_version.json"))["created_folder"], false);
  EXPECT_EQ(Json::parse(read_file(uninstaller_folder() / "uninstall_config.json"))["createdFolder"], false);
  fs::create_directories(chosen / "Capturas");
  write_file(chosen / "Capturas/foto.png", "mía");

  const auto removed = uninstall_default();
  ASSERT_EQ(removed.status, 0) << removed.err;
  // One file is counted, foto.png; the Capturas folder around it adds nothing to the number.
  EXPECT_EQ(Json::parse(removed.out)["preservedFiles"], 1);
  EXPECT_THAT(removed.err, HasSubstr("Se conservaron 1 archivos personales"));
  // An exact list, so a client file, manifest or log left behind would fail here too.
  EXPECT_EQ(file_paths(snapshot(chosen)), std::vector<std::string>{"Capturas/foto.png"});
}

TEST_F(PlayersFolders, AFolderOthersCanChangeIsNamedBeforeAnythingIsDownloaded) {
  // Writable by every account and without the sticky bit: another account
  // could rename what is in it and put its own Launcher.exe there.
  fs::create_directories(games());
  // chmod sets the mode exactly, whereas the mode of a newly created folder depends on the umask.
  // The assertion keeps the test from going on with a folder that is not really shared.
  ASSERT_EQ(::chmod(games().c_str(), 0777), 0);
  const auto refused = install(default_target());
  EXPECT_EQ(refused.status, 1);
  // The refusal names games(), the folder with the open permissions, although the target asked for
  // was default_target().
  EXPECT_THAT(refused.err, HasSubstr("Otras cuentas de este equipo pueden modificar la carpeta " + games().string() +
                                     ": podrían cambiar los archivos del cliente o sustituir Launcher.exe por otro "
                                     "programa. Instala en una carpeta propia, como " +
                                     (home_.home() / release_folder).string() +
                                     ", que el instalador creará solo para tu cuenta."));
  EXPECT_FALSE(fs::exists(default_target()));
  // The sticky bit keeps each account to its own names, as in /tmp.
  ASSERT_EQ(::chmod(games().c_str(), 01777), 0);
  // Mode 01777 is 0777 plus the sticky bit, so that bit alone turns the refusal into an
  // installation.
  const auto installed = install(default_target());
  EXPECT_EQ(installed.status, 0) << installed.err;
}

TEST_F(PlayersFolders, ThePageLearnsTheRealFolderAndTheQuestionAndMayChooseKnowingly) {
  fs::create_directories(games() / "OtroJuego");
  // Another game makes games() non-empty, which is why the answer below has ownFolder true and a
  // target one level down.
  write_file(games() / "OtroJuego/juego.exe", "otro");
  auto bridge = start_bridge();
  const Json described =
      bridge->call("get_install_target", {{"targetPath", games().string()}, {"installationMode", "clean"}});
  EXPECT_EQ(described, (Json{{"ok",
                              {{"targetPath", (games() / release_folder).string()},
                               {"ownFolder", true},
                               {"sharedFolder", nullptr},
                               {"sharedFolderText", nullptr},
                               {"proposedFolder", nullptr}}}}))
      << described.dump();

  ASSERT_EQ(::chmod(games().c_str(), 0777), 0);
  const Json shared =
      bridge->call("get_install_target", {{"targetPath", games().string()}, {"installationMode", "clean"}});
  EXPECT_EQ(shared["ok"]["sharedFolder"], games().string()) << shared.dump();
  EXPECT_EQ(shared["ok"]["proposedFolder"], (home_.home() / release_folder).string());
  // The page is refused with the very text get_install_target gave it, so the question shown
  // beforehand and the later error cannot differ.
  EXPECT_EQ(bridge->call("start_installation", start_args(games(), "clean"))["error"], shared["ok"]["sharedFolderText"]);
  EXPECT_FALSE(fs::exists(games() / release_folder));

  // The folder is still 0777 here; only the added argument changes the outcome, and the client
  // still goes into its own folder below games().
  Json knowingly = start_args(games(), "clean");
  knowingly["allowSharedFolder"] = true;
  EXPECT_EQ(bridge->call("start_installation", knowingly), (Json{{"ok", "Completado"}}));
  expect_client_files(games() / release_folder);
}

}  // namespace
}  // namespace ky::test
