// Copying a file and making a folder of one's own, on the host and (in the
// Windows build, under Wine) through the Win32 calls: what stands at the
// destination already is never taken over unless the caller says so.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "platform/file.h"
#include "platform/private_folders.h"
#include "support/temp_dir.h"

namespace ky::platform {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::write_file;

// The failed call's system error: the host's words exactly; on Windows the
// words are in the system's language, so its code.
void expect_system_error(const std::string& text, const char* host_words, int host_code, int windows_code) {
#ifdef _WIN32
  (void)host_words;
  (void)host_code;
  const std::string code = " (os error " + std::to_string(windows_code) + ")";
  EXPECT_TRUE(text.size() > code.size() && text.ends_with(code)) << text << ", expected the code" << code;
#else
  (void)windows_code;
  EXPECT_EQ(text, std::string(host_words) + " (os error " + std::to_string(host_code) + ")");
#endif
}

class FileOperations : public ::testing::Test {
 protected:
  test::TempDir dir_;
  fs::path source_ = [this] {
    write_file(dir_ / "origen.exe", "programa nuevo");
    return dir_ / "origen.exe";
  }();
};

TEST_F(FileOperations, ACopyRefusesAnExistingFileUnlessToldToReplaceIt) {
  const fs::path fresh = dir_ / "copia.exe";
  ASSERT_TRUE(copy_file(source_, fresh, ExistingFile::refuse));
  EXPECT_EQ(read_file(fresh), "programa nuevo");

  const fs::path taken = dir_ / "ocupado.exe";
  write_file(taken, "de otro");
  const auto refused = copy_file(source_, taken, ExistingFile::refuse);
  ASSERT_FALSE(refused);
  expect_system_error(refused.error().text(), "File exists", 17, 80);  // EEXIST, ERROR_FILE_EXISTS
  EXPECT_EQ(read_file(taken), "de otro");

  ASSERT_TRUE(copy_file(source_, taken, ExistingFile::replace));
  EXPECT_EQ(read_file(taken), "programa nuevo");

  const auto missing = copy_file(dir_ / "no-hay.exe", dir_ / "nada.exe", ExistingFile::replace);
  ASSERT_FALSE(missing);
  expect_system_error(missing.error().text(), "No such file or directory", 2, 2);  // ENOENT, ERROR_FILE_NOT_FOUND
  EXPECT_FALSE(fs::exists(dir_ / "nada.exe"));
}

TEST_F(FileOperations, ANewPrivateFolderIsMadeOnceAndANameTakenByAnythingIsLeftAlone) {
  const fs::path own = dir_ / "propia";
  const auto made = create_new_private_folder(own);
  ASSERT_TRUE(made) << made.error();
  EXPECT_TRUE(*made);
  EXPECT_TRUE(fs::is_directory(own));
  write_file(own / "dentro.txt", "mío");

  // Taken by the folder made just now, and by a file.
  write_file(dir_ / "archivo", "de otro");
  for (const fs::path& taken : {own, dir_ / "archivo"}) {
    const auto again = create_new_private_folder(taken);
    ASSERT_TRUE(again) << taken.string() << ": " << again.error();
    EXPECT_FALSE(*again) << taken.string();
  }
  EXPECT_EQ(read_file(own / "dentro.txt"), "mío");
  EXPECT_EQ(read_file(dir_ / "archivo"), "de otro");

  // Its parent missing: the system's error, nothing made.
  const auto orphan = create_new_private_folder(dir_ / "no-hay" / "propia");
  ASSERT_FALSE(orphan);
  expect_system_error(orphan.error().text(), "No such file or directory", 2, 3);  // ENOENT, ERROR_PATH_NOT_FOUND
  EXPECT_FALSE(fs::exists(dir_ / "no-hay"));
}

}  // namespace
}  // namespace ky::platform
