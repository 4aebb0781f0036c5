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
  EXPECT_TRUE(refused.error().text().find("(os error ") != std::string::npos) << refused.error();
  EXPECT_EQ(read_file(taken), "de otro");

  ASSERT_TRUE(copy_file(source_, taken, ExistingFile::replace));
  EXPECT_EQ(read_file(taken), "programa nuevo");

  const auto missing = copy_file(dir_ / "no-hay.exe", dir_ / "nada.exe", ExistingFile::replace);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().text().find("(os error ") != std::string::npos) << missing.error();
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
  EXPECT_TRUE(orphan.error().text().find("(os error ") != std::string::npos) << orphan.error();
  EXPECT_FALSE(fs::exists(dir_ / "no-hay"));
}

}  // namespace
}  // namespace ky::platform
