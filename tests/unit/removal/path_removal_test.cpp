// Deleting inside a checked installation folder: plain relative paths only,
// links removed as links, read-only files opened first.
#include "removal/path_removal.h"

#include <algorithm>
#include <functional>

#include <gtest/gtest.h>

#include "unit/uninstaller/uninstall_fixture.h"
#include "support/host_only.h"

namespace ky::removal {
namespace {

namespace fs = std::filesystem;
using test::PlantedRemoval;
using uninstaller::error_of;
using uninstaller::put_file;

TEST(SafeRelativePath, KeepsPlainNamesAndRefusesEverythingElse) {
  const struct {
    std::string_view entry;
    std::optional<fs::path> expected;
  } cases[] = {
      {"Launcher.exe", fs::path("Launcher.exe")},
      {"Data/Sub\\Item.bmd", fs::path("Data/Sub/Item.bmd")},
      {"./Data/./Item.bmd", fs::path("Data/Item.bmd")},
      {".\\Launcher.exe", fs::path("Launcher.exe")},
      {"Data//Item.bmd/", fs::path("Data/Item.bmd")},
      {"..datos/x", fs::path("..datos/x")},
      {"../Launcher.exe", std::nullopt},
      {"Data/../../x", std::nullopt},
      {"..", std::nullopt},
      {"C:Launcher.exe", std::nullopt},
      {"c:\\Windows\\win.ini", std::nullopt},
      {"Data/C:/x", std::nullopt},
      {"/etc/passwd", std::nullopt},
      {"\\Windows", std::nullopt},
      {"\\\\servidor\\recurso\\x", std::nullopt},
      {"\\\\?\\C:\\x", std::nullopt},
      {"", std::nullopt},
      {".", std::nullopt},
      {"./", std::nullopt},
      {std::string_view("a\0b", 3), std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(safe_relative_path(c.entry), c.expected) << c.entry;
  }
}

class PathRemoval : public ::testing::Test {
 protected:
  test::TempDir dir_;
  test::TempDir outside_;
  fs::path client_ = dir_ / "Cliente";
};

TEST_F(PathRemoval, RemovesATreeWithLinksAsLinksAndReadOnlyFiles) {
  KY_HOST_ONLY("it makes links with std::filesystem, which Wine cannot (the Win32 tests use planted links instead)");
  put_file(outside_ / "Guardado/partida.sav", "no tocar");
  put_file(client_ / "Data/Sub/solo-lectura.txt", "x");
  fs::permissions(client_ / "Data/Sub/solo-lectura.txt", fs::perms::owner_read);
  fs::create_directory_symlink(outside_ / "Guardado", client_ / "Data/Partidas");
  fs::create_symlink(client_ / "no-existe", client_ / "roto.lnk");

  PlantedRemoval removal;
  EXPECT_EQ(error_of(remove_path_tree(client_, {.files = removal})), "");
  EXPECT_FALSE(fs::exists(fs::symlink_status(client_)));
  EXPECT_EQ(test::read_file(outside_ / "Guardado/partida.sav"), "no tocar");
  // The read-only bit was cleared before the deletion, as Windows needs.
  EXPECT_EQ(removal.files_removed,
            (std::vector<std::pair<fs::path, bool>>{{client_ / "Data/Sub/solo-lectura.txt", true}}));
  // Absent paths count as removed, a folder on the way included.
  EXPECT_EQ(error_of(remove_path_tree(client_)), "");
  EXPECT_EQ(error_of(remove_path_tree(client_ / "Data/x")), "");
}

TEST_F(PathRemoval, AFolderLinkGoesAloneWhileItsTargetKeepsItsContent) {
  KY_HOST_ONLY("it makes links with std::filesystem, which Wine cannot (the Win32 tests use planted links instead)");
  put_file(outside_ / "Guardado/partida.sav", "no tocar");
  fs::create_directories(client_);
  fs::create_directory_symlink(outside_ / "Guardado", client_ / "Partidas");
  EXPECT_EQ(error_of(remove_path_tree(client_ / "Partidas")), "");
  EXPECT_FALSE(fs::exists(fs::symlink_status(client_ / "Partidas")));
  EXPECT_EQ(test::read_file(outside_ / "Guardado/partida.sav"), "no tocar");
}

TEST_F(PathRemoval, NamesThePathAndTheStepThatFailed) {
  KY_HOST_ONLY("it makes links with std::filesystem, which Wine cannot (the Win32 tests use planted links instead)");
  put_file(client_ / "Data/Item.bmd", "datos");
  put_file(client_ / "solo-lectura.txt", "x");
  fs::permissions(client_ / "solo-lectura.txt", fs::perms::owner_read);
  fs::create_symlink("Data", client_ / "enlace");
  const std::string denied = "Acceso denegado. (os error 5)";
  const std::string shown = path_to_utf8_lossy(client_);

  const struct {
    std::string operation;
    fs::path at;
    fs::path removed;
    std::string expected;
  } cases[] = {
      {"attributes", client_, client_, "No se pudo revisar " + shown + ": " + denied},
      {"list", client_ / "Data", client_ / "Data", "No se pudo leer " + shown + "/Data: " + denied},
      {"file", client_ / "Data/Item.bmd", client_ / "Data", "No se pudo eliminar " + shown + "/Data/Item.bmd: " + denied},
      {"link", client_ / "enlace", client_ / "enlace", "No se pudo eliminar " + shown + "/enlace: " + denied},
      {"folder", client_ / "Data", client_ / "Data", "No se pudo eliminar " + shown + "/Data: " + denied},
      {"unlock", client_ / "solo-lectura.txt", client_ / "solo-lectura.txt",
       "No se pudo habilitar " + shown + "/solo-lectura.txt: " + denied},
  };
  for (const auto& c : cases) {
    PlantedRemoval removal;
    removal.fault = [&](std::string_view operation, const fs::path& path) -> std::optional<std::string> {
      if (operation == c.operation && path == c.at) return denied;
      return std::nullopt;
    };
    EXPECT_EQ(error_of(remove_path_tree(c.removed, {.files = removal})), c.expected) << c.operation;
  }
  EXPECT_TRUE(fs::is_directory(client_ / "Data"));
  EXPECT_TRUE(fs::exists(client_ / "solo-lectura.txt"));
}

TEST_F(PathRemoval, CollectsFilesAndLinksWithoutEnteringLinks) {
  KY_HOST_ONLY("it makes links with std::filesystem, which Wine cannot (the Win32 tests use planted links instead)");
  put_file(outside_ / "fuera.txt", "no");
  put_file(client_ / "Launcher.exe", "l");
  put_file(client_ / "Data/Sub/Item.bmd", "i");
  fs::create_directories(client_ / "Vacia/Mas");
  fs::create_directory_symlink(outside_.path(), client_ / "Data/Fuera");
  fs::create_symlink(client_ / "nada", client_ / "roto.lnk");

  auto files = collect_files(client_);
  ASSERT_TRUE(files) << files.error();
  std::ranges::sort(*files);
  EXPECT_EQ(*files, (std::vector<fs::path>{client_ / "Data/Fuera", client_ / "Data/Sub/Item.bmd",
                                           client_ / "Launcher.exe", client_ / "roto.lnk"}));
  EXPECT_EQ(error_of(collect_files(client_ / "no-existe")).substr(0, 16), "No se pudo leer ");
}

TEST_F(PathRemoval, PrunesEmptyFoldersDeepestFirstAndKeepsTheRest) {
  KY_HOST_ONLY("it makes links with std::filesystem, which Wine cannot (the Win32 tests use planted links instead)");
  fs::create_directories(client_ / "A/B/C/D");
  put_file(client_ / "A/B/conservado.txt", "mío");
  fs::create_directories(client_ / "Vacia/Otra");
  fs::create_directories(outside_ / "Vacia");
  fs::create_directory_symlink(outside_ / "Vacia", client_ / "Enlace");

  prune_empty_folders(client_);
  EXPECT_FALSE(fs::exists(client_ / "A/B/C"));
  EXPECT_TRUE(fs::exists(client_ / "A/B/conservado.txt"));
  EXPECT_FALSE(fs::exists(client_ / "Vacia"));
  EXPECT_TRUE(fs::is_symlink(client_ / "Enlace"));  // a link is no folder of ours
  EXPECT_TRUE(fs::exists(outside_ / "Vacia"));
  EXPECT_TRUE(fs::exists(client_));  // the folder itself is not pruned here
}

TEST_F(PathRemoval, OwnSizeDoesNotFollowLinks) {
  KY_HOST_ONLY("it makes links with std::filesystem, which Wine cannot (the Win32 tests use planted links instead)");
  put_file(client_ / "datos.bin", std::string(1234, 'x'));
  fs::create_symlink(client_ / "datos.bin", client_ / "enlace");
  EXPECT_EQ(own_size(client_ / "datos.bin"), 1234u);
  EXPECT_EQ(own_size(client_ / "enlace"), 0u);
  EXPECT_EQ(own_size(client_), 0u);
  EXPECT_EQ(own_size(client_ / "no-existe"), std::nullopt);
}

}  // namespace
}  // namespace ky::removal
