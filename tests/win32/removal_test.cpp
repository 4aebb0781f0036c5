// Deleting a tree on Windows: through the folder held open, read-only files
// opened up first, and a link or junction in the way deleted as itself
// while what it points to keeps its content.
#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "pipeline/previous_install_removal.h"
#include "platform/file_removal.h"
#include "removal/path_removal.h"

namespace ky::platform {
namespace {

namespace fs = std::filesystem;

void write(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

std::string read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class Win32Removal : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("ky-removal-" + std::to_string(std::random_device{}()));
    fs::create_directories(root_);
  }
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }
  fs::path root_;
};

TEST_F(Win32Removal, ATreeGoesWithItsReadOnlyFilesAndFolders) {
  const fs::path client = root_ / "Cliente";
  write(client / "Main.exe", "MZ");
  write(client / "Data/Sub/solo-lectura.dat", "datos");
  ASSERT_TRUE(::SetFileAttributesW((client / "Data/Sub/solo-lectura.dat").wstring().c_str(), FILE_ATTRIBUTE_READONLY));
  ASSERT_TRUE(::SetFileAttributesW((client / "Data/Sub").wstring().c_str(), FILE_ATTRIBUTE_READONLY));
  const auto removed = removal::remove_path(client);
  ASSERT_TRUE(removed) << removed.error();
  EXPECT_FALSE(fs::exists(client));
}

// The planted link below (first, while it is still there): a recorded path
// behind it is not the installation's, and the link itself weighs nothing.
TEST(Win32RemovalOfALink, APathBehindAFolderLinkIsSeenAsSuch) {
  const fs::path fixture = L"C:\\ky-fixture";
  if (!fs::exists(fixture / "Cliente")) GTEST_SKIP() << "no planted link in " << fixture.string();
  removal::LinkedWay way(fixture / "Cliente");
  EXPECT_TRUE(way.through_link(fs::path("Partidas") / "partida.sav"));
  EXPECT_FALSE(way.through_link(fs::path("Data") / "mapa.dat"));
  EXPECT_EQ(removal::own_size(fixture / "Cliente" / "Partidas"), 0u);
  EXPECT_EQ(removal::own_size(fixture / "Cliente" / "Main.exe"), 3u);  // "MZ" and its line feed
}

// Wine's CreateSymbolicLinkW makes nothing, so the test run plants a folder
// link from outside (C:\ky-fixture\Cliente\Partidas, a link to
// C:\ky-fixture\fuera), which Wine shows as a reparse point.
TEST(Win32RemovalOfALink, AFolderLinkInATreeGoesAsALinkAndItsTargetKeepsItsContent) {
  const fs::path fixture = L"C:\\ky-fixture";
  if (!fs::exists(fixture / "Cliente")) GTEST_SKIP() << "no planted link in " << fixture.string();
  const DWORD word = ::GetFileAttributesW((fixture / "Cliente/Partidas").wstring().c_str());
  ASSERT_NE(word, INVALID_FILE_ATTRIBUTES);
  EXPECT_NE(word & FILE_ATTRIBUTE_REPARSE_POINT, 0u);
  const auto removed = removal::remove_path(fixture / "Cliente");
  // Windows removes a folder link as itself. Wine can delete a Unix link
  // neither as a folder nor as a file: the removal then stops at the link,
  // as a link, and never reaches into what it points to. Which system this
  // is comes from the system itself, not from the outcome.
  const bool wine = ::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
  if (wine) {
    ASSERT_FALSE(removed) << "Wine cannot delete a Unix link, yet the removal reported success";
    EXPECT_TRUE(removed.error().text().starts_with("No se pudo eliminar el vínculo C:\\ky-fixture\\Cliente\\Partidas: "))
        << removed.error();
    EXPECT_FALSE(fs::exists(fixture / "Cliente/Main.exe"));
    EXPECT_NE(::GetFileAttributesW((fixture / "Cliente/Partidas").wstring().c_str()), INVALID_FILE_ATTRIBUTES);
  } else {
    ASSERT_TRUE(removed) << removed.error();
    EXPECT_FALSE(fs::exists(fixture / "Cliente"));
  }
  EXPECT_EQ(read(fixture / "fuera/partida.sav"), "no tocar");
}

TEST_F(Win32Removal, AFolderHeldOpenCannotBeSwappedAndItsEntriesGoThroughIt) {
  const fs::path client = root_ / "Cliente";
  write(client / "a.txt", "a");
  auto folder = system_file_removal().open_folder(client);
  ASSERT_TRUE(folder) << folder.error();
  // Held, the folder cannot be renamed away to make room for something else.
  EXPECT_FALSE(::MoveFileExW(client.wstring().c_str(), (root_ / "Movida").wstring().c_str(), 0));
  const auto word = (*folder)->attributes("a.txt");
  ASSERT_TRUE(word && *word);
  EXPECT_EQ(**word & FILE_ATTRIBUTE_DIRECTORY, 0u);
  EXPECT_TRUE((*folder)->remove_file("a.txt"));
  EXPECT_FALSE(fs::exists(client / "a.txt"));
  const auto gone = (*folder)->attributes("a.txt");
  ASSERT_TRUE(gone);
  EXPECT_FALSE(*gone);
}

}  // namespace
}  // namespace ky::platform
