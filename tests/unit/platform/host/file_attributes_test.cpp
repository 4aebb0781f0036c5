// The host's attribute word: a user extended attribute plus the mode bits.
#include "platform/file_attributes.h"

#include <sys/stat.h>
#include <sys/xattr.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace ky::test {
namespace {

namespace fs = std::filesystem;
namespace attribute = platform::file_attribute;

class FileAttributesTest : public ::testing::Test {
 protected:
  void SetUp() override { write_file(file_, "contenido"); }

  static mode_t mode_of(const fs::path& path) {
    struct stat info {};
    EXPECT_EQ(::stat(path.c_str(), &info), 0);
    return info.st_mode & 07777;
  }
  static std::string stored(const fs::path& path) {
    char raw[64] = {};
    const ssize_t got = ::getxattr(path.c_str(), "user.ky.attributes", raw, sizeof raw);
    return got < 0 ? "<none>" : std::string(raw, static_cast<std::size_t>(got));
  }

  // Must stay above file_, whose initializer uses it.
  TempDir dir_;
  fs::path file_ = dir_ / "archivo";
  platform::FileAttributes& attributes_ = platform::system_file_attributes();
};

TEST_F(FileAttributesTest, FreshFileIsNormalAndAFolderIsADirectory) {
  EXPECT_EQ(*attributes_.get(file_), attribute::normal);
  EXPECT_EQ(*attributes_.get(dir_.path()), attribute::directory);
}

TEST_F(FileAttributesTest, WordIsKeptInTheExtendedAttribute) {
  // normal only means that no other attribute is set, so it vanishes next to real ones: the stored
  // word is 0x2002, just hidden and not_content_indexed.
  ASSERT_TRUE(attributes_.set(file_, attribute::normal | attribute::hidden | attribute::not_content_indexed));
  EXPECT_EQ(stored(file_), "0x2002");
  EXPECT_EQ(*attributes_.get(file_), attribute::hidden | attribute::not_content_indexed);

  // set replaces the whole word instead of adding to it, so normal alone clears both earlier bits.
  ASSERT_TRUE(attributes_.set(file_, attribute::normal));
  EXPECT_EQ(*attributes_.get(file_), attribute::normal);
}

TEST_F(FileAttributesTest, ReadOnlyIsTheModesWriteBits) {
  // A group-writable start shows that read_only removes every write bit, 0664 to 0444, and makes
  // the later step back visible.
  fs::permissions(file_, static_cast<fs::perms>(0664));
  ASSERT_TRUE(attributes_.set(file_, attribute::read_only | attribute::hidden));
  EXPECT_EQ(mode_of(file_), 0444u);
  EXPECT_EQ(*attributes_.get(file_), attribute::read_only | attribute::hidden);

  // Changing other bits of a read-only file keeps it read-only.
  ASSERT_TRUE(attributes_.set(file_, attribute::read_only | attribute::not_content_indexed));
  EXPECT_EQ(mode_of(file_), 0444u);
  EXPECT_EQ(*attributes_.get(file_), attribute::read_only | attribute::not_content_indexed);

  ASSERT_TRUE(attributes_.set(file_, attribute::not_content_indexed));
  // Clearing read_only gives back the owner's write bit only. The group's bit from 0664 is not
  // remembered, so the result is 0644.
  EXPECT_EQ(mode_of(file_), 0644u);
  EXPECT_EQ(*attributes_.get(file_), attribute::not_content_indexed);

  // A chmod from outside is seen the same way.
  fs::permissions(file_, static_cast<fs::perms>(0444));
  // The stored word has not changed since the last set, so read_only here is worked out from the
  // mode at the time of the call.
  EXPECT_EQ(*attributes_.get(file_), attribute::read_only | attribute::not_content_indexed);
}

TEST_F(FileAttributesTest, FolderStaysWritableWhenMarkedReadOnly) {
  const fs::path folder = dir_ / "carpeta";
  fs::create_directory(folder);
  // The mode of a new folder depends on the umask, so it is read here instead of being written as
  // a constant.
  const mode_t before = mode_of(folder);
  ASSERT_TRUE(attributes_.set(folder, attribute::read_only | attribute::hidden));
  // Without write permission a folder would accept no new entries. Its mode is therefore left
  // alone, and the read_only that get returns cannot come from the mode as it does for files.
  EXPECT_EQ(mode_of(folder), before);
  EXPECT_EQ(*attributes_.get(folder), attribute::directory | attribute::read_only | attribute::hidden);
}

TEST_F(FileAttributesTest, MissingPathGivesTheSystemText) {
  auto word = attributes_.get(dir_ / "falta");
  ASSERT_FALSE(word);
  EXPECT_EQ(word.error(), "No such file or directory (os error 2)");
  // set reports the missing path too and does not create a file to hold the attribute.
  auto set = attributes_.set(dir_ / "falta", attribute::hidden);
  ASSERT_FALSE(set);
  EXPECT_EQ(set.error(), "No such file or directory (os error 2)");
}

}  // namespace
}  // namespace ky::test
