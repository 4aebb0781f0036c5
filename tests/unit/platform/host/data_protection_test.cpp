// The host's user-bound data protection.
#include "platform/data_protection.h"

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>

#include "fakes/fake_log_ports.h"
#include "support/temp_dir.h"

namespace ky::test {
namespace {

namespace fs = std::filesystem;

// Every call that should succeed with a blob passes this same value. unprotect needs the exact
// entropy given to protect, as the "other entropy" and "no entropy" cases below show.
const std::vector<std::byte> entropy = bytes_of("treinta y tres bytes de entropia!");

class DataProtectionTest : public ::testing::Test {
 protected:
  // Where the key goes when XDG_DATA_HOME names no usable folder.
  fs::path key_path() const { return home_.home() / ".local/share/ky-arvendel/data-protection.key"; }
  // The mask drops the file type bits, so a regular file with mode 0100600 compares equal to 0600.
  // If stat fails, the zeroed struct makes the result 0.
  static unsigned mode_of(const fs::path& path) {
    struct stat info {};
    EXPECT_EQ(::stat(path.c_str(), &info), 0);
    return info.st_mode & 07777;
  }

  // Members are built in declaration order, so the isolated home is in place before protection_ is
  // obtained.
  IsolatedHome home_;
  platform::DataProtection& protection_ = platform::system_data_protection();
};

TEST_F(DataProtectionTest, RoundTripsUnderTheSameUserAndEntropy) {
  // The cases cover an empty input, which still has to give a blob, a short text with a two-byte
  // letter, and 70,000 bytes.
  for (const std::string& text : {std::string(), std::string("línea del registro"), std::string(70'000, 'q')}) {
    auto blob = protection_.protect(bytes_of(text), entropy);
    ASSERT_TRUE(blob) << blob.error();
    // Only the second text contains this word, so that is the pass in which the check can catch
    // plaintext left in the blob.
    EXPECT_EQ(text_of(*blob).find("registro"), std::string::npos);
    auto again = protection_.protect(bytes_of(text), entropy);
    EXPECT_NE(*blob, *again) << "every blob has its own nonce";
    auto back = protection_.unprotect(*blob, entropy);
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(text_of(*back), text);
  }
}

TEST_F(DataProtectionTest, KeyIsCreatedPrivateUnderTheDataHome) {
  EXPECT_FALSE(fs::exists(key_path()));
  ASSERT_TRUE(protection_.protect(bytes_of("x"), entropy));
  ASSERT_TRUE(fs::exists(key_path()));
  EXPECT_EQ(fs::file_size(key_path()), 32u);
  EXPECT_EQ(mode_of(key_path()), 0600u);
  EXPECT_EQ(mode_of(key_path().parent_path()), 0700u);
  // No temporary file is left beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(key_path().parent_path()), fs::directory_iterator()), 1);
}

TEST_F(DataProtectionTest, FollowsXdgDataHomeAndIgnoresARelativeOne) {
  const fs::path elsewhere = home_.home() / "datos";
  ::setenv("XDG_DATA_HOME", elsewhere.c_str(), 1);
  ASSERT_TRUE(protection_.protect(bytes_of("x"), entropy));
  EXPECT_TRUE(fs::exists(elsewhere / "ky-arvendel/data-protection.key"));

  ::setenv("XDG_DATA_HOME", "relativa", 1);
  // The first call put its key under "datos", so a key at key_path() has to come from this one: a
  // relative value counts as unset.
  ASSERT_TRUE(protection_.protect(bytes_of("x"), entropy));
  EXPECT_TRUE(fs::exists(key_path()));
}

TEST_F(DataProtectionTest, RefusesWhatItDidNotMake) {
  auto blob = protection_.protect(bytes_of("secreto"), entropy);
  ASSERT_TRUE(blob);
  std::vector<std::byte> tampered = *blob;
  // One flipped bit in the last byte must be enough to have the whole blob refused.
  tampered.back() ^= std::byte{1};
  std::vector<std::byte> foreign = *blob;
  foreign[0] = std::byte{'X'};
  const std::vector<std::byte> truncated(blob->begin(), blob->begin() + 20);

  struct Case {
    std::string name;
    std::vector<std::byte> blob, entropy;
  };
  const Case cases[] = {
      {"other entropy", *blob, bytes_of("otra entropia")},
      {"no entropy", *blob, {}},
      {"tampered", tampered, entropy},
      {"foreign prefix", foreign, entropy},
      {"truncated", truncated, entropy},
      {"empty", {}, entropy},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto back = protection_.unprotect(c.blob, c.entropy);
    // All six cases expect one and the same text, so a caller cannot tell a wrong entropy from a
    // damaged blob.
    ASSERT_FALSE(back);
    EXPECT_EQ(back.error(), "Bad message (os error 74)");
  }

  // While this second home is in scope it stands for another user, so the blob and entropy are
  // right but the key is absent.
  IsolatedHome other_user;
  auto theirs = protection_.unprotect(*blob, entropy);
  ASSERT_FALSE(theirs);
  EXPECT_EQ(theirs.error(), "Bad message (os error 74)");
  EXPECT_FALSE(fs::exists(other_user.home() / ".local/share/ky-arvendel/data-protection.key"))
      << "reading must not make a key";
}

TEST_F(DataProtectionTest, DamagedKeyIsReportedAndKept) {
  fs::create_directories(key_path().parent_path());
  // Five bytes where a key has 32. Putting a new key in its place would make every blob sealed
  // with the old one unreadable, so protect fails and leaves the file as it was.
  write_file(key_path(), "corta");
  auto blob = protection_.protect(bytes_of("x"), entropy);
  ASSERT_FALSE(blob);
  EXPECT_EQ(blob.error(), "damaged data protection key (os error 74)");
  EXPECT_EQ(read_file(key_path()), "corta");
}

}  // namespace
}  // namespace ky::test
