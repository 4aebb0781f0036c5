// Where a clean installation really goes. The cases use explicit protected
// locations, so the rule runs the same on the host and under Wine.
#include "pipeline/install_target.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "common/path_key.h"
#include "support/temp_dir.h"

namespace ky::pipeline {
namespace {

namespace fs = std::filesystem;

// Creates the parent folders first, so that a case can name a nested file such as
// "Capturas/foto.png" in one call. The tests here rely on the data nowhere, only on the file being
// there.
void put(const fs::path& path, std::string_view data = "x") {
  fs::create_directories(path.parent_path());
  test::write_file(path, data);
}

class InstallTarget : public ::testing::Test {
 protected:
  void SetUp() override {
    config_.default_install_folder = "Ky Arvendel - Cliente 5.1";
    fs::create_directories(documents_);
    locations_ = {{"Documents", documents_}};
  }
  Outcome<CleanTarget> target(const fs::path& chosen) const { return clean_install_target(chosen, config_, locations_); }

  // Has to stay declared before games_ and documents_: members are initialised in declaration
  // order, and both paths are built from this one.
  test::TempDir root_;
  const fs::path games_ = root_.path() / "Juegos";
  const fs::path documents_ = root_.path() / "Perfil" / "Documents";
  config::RuntimeInstallerConfig config_;
  std::vector<platform::ProtectedLocation> locations_;
};

TEST_F(InstallTarget, AFolderHoldingOtherThingsGetsTheClientInAFolderOfItsOwn) {
  const fs::path own = games_ / "Ky Arvendel - Cliente 5.1";
  struct Case {
    std::string scenario;
    // An empty list leaves the folder uncreated, while "." creates it with nothing inside, so "not
    // there" and "empty" are separate cases.
    std::vector<std::string> present;  // below the chosen folder
    fs::path chosen;
    fs::path expected;
  };
  const fs::path client = games_ / "Cliente";
  // Whatever chosen says, the names in present are put below client. The last two rows therefore
  // keep their lists empty: one uses the Documents folder made by SetUp, the other a path directly
  // below the filesystem root, which the test never creates.
  const std::vector<Case> cases = {
      {"nothing there yet", {}, client, client},
      {"an empty folder", {"."}, client, client},
      {"another game and a photo", {"OtroJuego/juego.exe", "foto.jpg"}, client, client / "Ky Arvendel - Cliente 5.1"},
      {"a client already there", {"Launcher.exe", "Capturas/foto.png"}, client, client},
      {"an older manifest", {"ky_arvendel_version.json"}, client, client},
      {"an interrupted download", {"cliente.tar.zst.part"}, client, client},
      {"only the log of an interrupted run", {"ky_installer_log.kyalog"}, client, client},
      {"the mark of a folder the installer made", {"ky_arvendel_folder.json"}, client, client},
      {"the protected folder itself, empty", {}, documents_, documents_ / "Ky Arvendel - Cliente 5.1"},
      {"a folder right below the root", {}, root_.path().root_path() / "Juegos",
       root_.path().root_path() / "Juegos" / own.filename()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.scenario);
    // The rows share one folder on disk. Without this, foto.jpg from the third row would still lie
    // beside the Launcher.exe of the fourth.
    fs::remove_all(client);
    for (const auto& name : c.present) {
      if (name == ".") {
        fs::create_directories(client);
      } else {
        put(client / name);
      }
    }
    const auto decided = target(c.chosen);
    ASSERT_TRUE(decided) << decided.error();
    EXPECT_EQ(installer_path_key(decided->folder), installer_path_key(c.expected));
    // The flag must be set exactly when the target moved. For chosen "Cliente" and expected
    // "Cliente/Ky Arvendel - Cliente 5.1" it is true; for an empty "Cliente" it is false.
    EXPECT_EQ(decided->own_folder, c.expected != c.chosen);
  }
}

TEST_F(InstallTarget, AFolderOfItsOwnThatHoldsForeignFilesIsRefused) {
  // The photo pushes the target down into the folder of its own, and that one holds a foreign file
  // too. The answer is then a refusal, not another level of nesting.
  put(games_ / "foto.jpg");
  put(games_ / "Ky Arvendel - Cliente 5.1" / "otra cosa.txt");
  const auto decided = target(games_);
  ASSERT_FALSE(decided);
  EXPECT_EQ(decided.error().kind(), FailureKind::refused);
  EXPECT_EQ(decided.error().text(), "La carpeta " + path_to_utf8_lossy(games_ / "Ky Arvendel - Cliente 5.1") +
                                        " ya contiene archivos que no son de Ky Arvendel. Elige otra carpeta para "
                                        "la instalación.");
  // A client already in that folder of its own is continued.
  put(games_ / "Ky Arvendel - Cliente 5.1" / "Launcher.exe");
  // "otra cosa.txt" is still there: Launcher.exe beside it is enough for the folder to count as a
  // client.
  EXPECT_EQ(target(games_)->folder, games_ / "Ky Arvendel - Cliente 5.1");
}

TEST_F(InstallTarget, AFolderThatHoldsAProtectedOneIsNeverTheTarget) {
  // SetUp made Perfil only as the parent of Documents, so it contains the protected folder without
  // being on the list itself.
  const auto decided = target(root_.path() / "Perfil");
  ASSERT_TRUE(decided);
  EXPECT_EQ(decided->folder, root_.path() / "Perfil" / "Ky Arvendel - Cliente 5.1");
  // Inside a protected folder is fine.
  EXPECT_EQ(target(documents_ / "Juegos")->folder, documents_ / "Juegos");
}

}  // namespace
}  // namespace ky::pipeline
