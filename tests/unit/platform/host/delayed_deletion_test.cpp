// The host's list of deletions at restart: what a pass deletes, and what it
// leaves because it is no longer what was recorded.
#include "platform/delayed_deletion.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace ky::test {
namespace {

namespace fs = std::filesystem;

TEST(HostDelayedDeletionTest, APassDeletesWhatWasRecordedInOrderAndOnlyThat) {
  IsolatedHome home;
  const fs::path folder = home.home() / "KyArvendel_5_1";
  fs::create_directories(folder);
  write_file(folder / "uninstall_config.json", "{}");
  write_file(folder / "Desinstalar Ky Arvendel.exe", "programa");
  const fs::path replaced = home.home() / "replaced.exe";
  write_file(replaced, "antes");
  const fs::path full = home.home() / "full";
  fs::create_directories(full);
  write_file(full / "kept.txt", "x");
  const fs::path link = home.home() / "link";
  fs::create_directory_symlink(full, link);

  for (const auto& path : {folder / "uninstall_config.json", folder / "Desinstalar Ky Arvendel.exe", folder, replaced,
                           full, link}) {
    EXPECT_TRUE(platform::schedule_delete_on_reboot(path)) << path;
  }
  EXPECT_FALSE(platform::schedule_delete_on_reboot(home.home() / "missing"));
  // A new file at a recorded path is not the one that was recorded (the old
  // one is kept aside, so the new one cannot get its inode number).
  fs::rename(replaced, home.home() / "aside.exe");
  write_file(replaced, "después");

  EXPECT_EQ(platform::run_pending_deletions(), 4u);
  EXPECT_FALSE(fs::exists(folder));  // emptied by the two deletions before it
  EXPECT_TRUE(fs::exists(replaced));
  EXPECT_TRUE(fs::exists(full / "kept.txt"));  // a folder goes only when empty
  EXPECT_FALSE(fs::exists(fs::symlink_status(link)));

  // The list is used up.
  EXPECT_EQ(platform::run_pending_deletions(), 0u);
}

}  // namespace
}  // namespace ky::test
