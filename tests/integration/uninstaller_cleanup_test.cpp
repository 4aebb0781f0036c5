// The built ky-uninstaller as the system starts it: the cleanup copy removing
// a finished uninstaller's folder (or refusing to), the hand-over starting
// that copy, and the normal mode of this build.
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "platform/delayed_deletion.h"
#include "support/child_process.h"
#include "support/temp_dir.h"
#include "uninstaller/self_removal.h"

namespace ky::test {
namespace {

namespace fs = std::filesystem;

class UninstallerCleanupTest : public ::testing::Test {
 protected:
  // A deployment as the installer leaves it, with the real program.
  fs::path deploy(const fs::path& folder) {
    fs::create_directories(folder);
    fs::copy_file(KY_UNINSTALLER_PATH, folder / "Desinstalar Ky Arvendel.exe");
    write_file(folder / "uninstall_config.json", "{}");
    return folder;
  }

  // The temporary copy the hand-over would make.
  fs::path cleanup_copy() {
    fs::create_directories(temporary_);
    const fs::path copy = temporary_ / uninstaller::cleanup_copy_name(1234);
    fs::copy_file(KY_UNINSTALLER_PATH, copy, fs::copy_options::overwrite_existing);
    return copy;
  }

  std::string pending_list() { return read_file(home_.home() / ".config" / "ky-arvendel" / "pending-deletions"); }

  IsolatedHome home_;
  fs::path local_ = home_.home() / "AppData" / "Local";
  fs::path uninstallers_ = local_ / "KyArvendel" / "Uninstallers";
  fs::path temporary_ = home_.home() / "tmp";
};

TEST_F(UninstallerCleanupTest, TheCleanupCopyRemovesTheFolderSilentlyAndLeavesItselfToTheRestart) {
  const fs::path folder = deploy(uninstallers_ / "KyArvendel_5_1");
  const fs::path copy = cleanup_copy();

  ChildProcess child({copy.string(), "--ky-uninstaller-cleanup", folder.string()});
  EXPECT_EQ(child.finish(), 0);
  EXPECT_EQ(child.stdout_text(), "");
  EXPECT_EQ(child.stderr_text(), "");
  EXPECT_FALSE(fs::exists(folder));
  EXPECT_FALSE(fs::exists(local_ / "KyArvendel"));
  EXPECT_TRUE(fs::exists(local_));
  EXPECT_TRUE(fs::exists(copy));
  EXPECT_NE(pending_list().find(copy.string()), std::string::npos);
}

TEST_F(UninstallerCleanupTest, TheCleanupCopyRefusesAFolderOutsideTheUninstallersFolder) {
  const fs::path outside = deploy(home_.home() / "Otros" / "KyArvendel_5_1");
  const fs::path copy = cleanup_copy();

  ChildProcess child({copy.string(), "--ky-uninstaller-cleanup", outside.string()});
  EXPECT_EQ(child.finish(), 0);
  EXPECT_EQ(child.stderr_text(), "");
  EXPECT_TRUE(fs::exists(outside / "Desinstalar Ky Arvendel.exe"));
  EXPECT_TRUE(fs::exists(outside / "uninstall_config.json"));
  // One record, the copy's own.
  const std::string pending = pending_list();
  EXPECT_EQ(std::ranges::count(pending, '\0'), 1);
  EXPECT_TRUE(pending.ends_with(" " + copy.string() + '\0')) << pending;
}

TEST_F(UninstallerCleanupTest, TheHandOverStartsACopyThatRemovesTheFinishedUninstaller) {
  const fs::path folder = deploy(uninstallers_ / "KyArvendel_5_1");
  uninstaller::HandOverSystem system{.executable = folder / "Desinstalar Ky Arvendel.exe"};
  fs::create_directories(temporary_);
  system.temporary = temporary_;
  ASSERT_TRUE(uninstaller::hand_over_self_removal(folder, system));

  // The copy lies in a folder of its own in the temporary folder.
  fs::path own;
  for (const auto& entry : fs::directory_iterator(temporary_)) {
    if (entry.path().filename().string().starts_with("ky-arvendel-limpieza-")) own = entry.path();
  }
  ASSERT_FALSE(own.empty());
  // The copy runs on its own; wait for its last act, asking for its own
  // deletion at restart (and its folder's), not for a fixed time.
  const fs::path copy = own / uninstaller::cleanup_copy_name(system.process_id);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  const auto asked = [&] { return pending_list().find(own.string() + '\0') != std::string::npos; };
  while (!asked() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_NE(pending_list().find(copy.string() + '\0'), std::string::npos);
  EXPECT_TRUE(asked());
  EXPECT_FALSE(fs::exists(folder));
  EXPECT_FALSE(fs::exists(local_ / "KyArvendel"));
  EXPECT_TRUE(fs::exists(copy));
}

TEST_F(UninstallerCleanupTest, TheNormalModeCarriesOutTheRestartDeletionsBeforeItsWindow) {
  const fs::path leftover = home_.home() / "leftover.exe";
  write_file(leftover, "MZ");
  ASSERT_TRUE(platform::schedule_delete_on_reboot(leftover));

  // No display to open the window on: the start fails with its text and
  // status 1, as a missing page engine does on Windows, but the deletions
  // left for this start are done.
  ChildProcess child({KY_UNINSTALLER_PATH}, {{"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}, {"GDK_BACKEND", "x11"}});
  EXPECT_EQ(child.finish(), 1);
  EXPECT_NE(child.stderr_text().find("No se pudo iniciar el desinstalador de Ky Arvendel"), std::string::npos)
      << child.stderr_text();
  EXPECT_FALSE(fs::exists(leftover));
}

}  // namespace
}  // namespace ky::test
