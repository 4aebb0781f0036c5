// Folders deep enough that Windows names them only in the \\?\ form: the
// removal and the extraction enter them as the folders they are, just below,
// at and just above the length where the system's spelling of a final path
// changes (260 characters without the prefix).
#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <string>

#include "removal/entry_removal.h"
#include "removal/path_removal.h"
#include "platform/unpack_file_system.h"
#include "unpack_in_memory.h"

namespace ky {
namespace {

namespace fs = std::filesystem;

std::wstring long_form(const std::wstring& path) { return L"\\\\?\\" + path; }

bool exists(const std::wstring& path) {
  return ::GetFileAttributesW(long_form(path).c_str()) != INVALID_FILE_ATTRIBUTES;
}

void make_folder(const std::wstring& path) { ASSERT_TRUE(::CreateDirectoryW(long_form(path).c_str(), nullptr)) << ::GetLastError(); }

void make_file(const std::wstring& path) {
  HANDLE file = ::CreateFileW(long_form(path).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(file, INVALID_HANDLE_VALUE) << ::GetLastError();
  DWORD put = 0;
  ::WriteFile(file, "dato", 4, &put, nullptr);
  ::CloseHandle(file);
}

constexpr std::size_t child_name_length = 20;

// A chain of folders under the temporary folder whose last one is `length`
// characters long (no prefix), with its parent made first.
class DeepFolders : public ::testing::TestWithParam<std::size_t> {
 protected:
  void SetUp() override {
    top_ = (fs::temp_directory_path() / ("ky-hondo-" + std::to_string(std::random_device{}()))).wstring();
    make_folder(top_);
    parent_ = top_;
    const std::size_t parent_length = GetParam() - 1 - child_name_length;
    ASSERT_LT(parent_.size() + 2, parent_length);
    while (parent_.size() < parent_length) {
      // One character goes to the separator; no step may leave room for a
      // separator alone.
      const std::size_t room = parent_length - parent_.size() - 1;
      const std::size_t name = room <= 100 ? room : (room == 101 ? 50 : 100);
      parent_ += L"\\" + std::wstring(name, L'p');
      make_folder(parent_);
    }
    child_ = parent_ + L"\\" + std::wstring(child_name_length, L'h');
    ASSERT_EQ(child_.size(), GetParam());
  }
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(long_form(top_), ignored);
  }

  std::wstring top_;
  std::wstring parent_;
  std::wstring child_;
};

TEST_P(DeepFolders, TheRemovalTakesTheTreeAsFoldersNotAsLinks) {
  make_folder(child_);
  make_folder(child_ + L"\\Data");
  make_file(child_ + L"\\Data\\mapa.dat");
  make_file(child_ + L"\\Main.exe");
  const auto removed = removal::remove_path(fs::path(top_));
  ASSERT_TRUE(removed) << removed.error();
  EXPECT_FALSE(exists(top_));
}

// What the uninstaller measures and keeps: deep files are the installation's
// own, with their sizes, and a missing one is missing rather than unreadable.
TEST_P(DeepFolders, TheUninstallerSeesDeepFilesAsFilesOfItsOwn) {
  make_folder(child_);
  make_folder(child_ + L"\\Data");
  make_file(child_ + L"\\Data\\mapa.dat");
  removal::LinkedWay way{fs::path(parent_)};
  EXPECT_FALSE(way.through_link(fs::path(std::wstring(child_name_length, L'h')) / "Data" / "mapa.dat"));
  EXPECT_EQ(removal::own_size(fs::path(child_ + L"\\Data\\mapa.dat")), 4u);
  EXPECT_EQ(removal::own_size(fs::path(child_ + L"\\Data\\nada.dat")), std::nullopt);
  const auto gone = removal::remove_path(fs::path(child_ + L"\\Falta\\nada.dat"));
  EXPECT_TRUE(gone) << gone.error();
}

TEST_P(DeepFolders, TheExtractionEntersTheFoldersItMakes) {
  const auto files =
      test::unpack_into(fs::path(parent_), {{std::string(child_name_length, 'h') + "/Data/mapa.dat", "dato"}});
  ASSERT_TRUE(files) << files.error();
  EXPECT_TRUE(exists(child_ + L"\\Data\\mapa.dat"));
}

INSTANTIATE_TEST_SUITE_P(Lengths, DeepFolders, ::testing::Values(259u, 260u, 261u),
                         [](const auto& info) { return "Child" + std::to_string(info.param); });

}  // namespace
}  // namespace ky
