// The file steps of the uninstaller's deployment and of its removal of
// itself, on Windows: folders deeper than 260 characters, which the
// standard library reaches only where the system lets a plain path that
// long through, and a failure in the system's own language reaching the
// player as UTF-8.
#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "common/path_key.h"
#include "common/text.h"
#include "config/runtime_config.h"
#include "integration/uninstaller_deployment.h"
#include "platform/file.h"
#include "platform/private_folders.h"
#include "platform/win32/system_calls.h"
#include "platform/win32/win32_text.h"
#include "uninstaller/self_removal.h"

namespace ky {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::span<const std::byte> bytes(const std::string& text) { return std::as_bytes(std::span(text)); }

std::string read_deep(const fs::path& path) {
  auto text = platform::read_whole_file(path, 1 << 20);
  return text ? *text : "(" + text.error() + ")";
}

class RecordingDeletion final : public platform::DelayedDeletion {
 public:
  Outcome<void> schedule_delete_on_reboot(const fs::path& path) override {
    paths.push_back(path);
    return {};
  }
  std::vector<fs::path> paths;
};

class RecordingLauncher final : public platform::BackgroundLauncher {
 public:
  Outcome<void> start_hidden(const fs::path& executable, std::span<const Argument>, const fs::path&) override {
    started.push_back(executable);
    return {};
  }
  std::vector<fs::path> started;
};

class Win32FileSteps : public ::testing::Test {
 protected:
  void SetUp() override {
    top_ = fs::temp_directory_path() / ("ky-pasos-" + std::to_string(std::random_device{}()));
    ASSERT_TRUE(::CreateDirectoryW(top_.c_str(), nullptr));
    // Three names of 100 characters below it: well past 260 in all.
    deep_ = top_;
    for (wchar_t letter : {L'a', L'b', L'c'}) deep_ /= std::wstring(100, letter);
    ASSERT_GT(deep_.native().size(), 300u);
    saved_ = platform::win32::busy_file_timing();
  }
  void TearDown() override {
    platform::win32::busy_file_timing() = saved_;
    std::error_code ignored;
    fs::remove_all(L"\\\\?\\" + top_.native(), ignored);
  }

  Outcome<fs::path> deploy(const fs::path& local_app_data, const std::string& program) {
    auto config = config::default_config();
    config.client_version = "5.1";
    return integration::deploy_uninstaller(L"C:\\Juegos\\Ky Arvendel", local_app_data, bytes(program), config);
  }

  fs::path top_;
  fs::path deep_;
  platform::win32::BusyFileTiming saved_;
};

TEST_F(Win32FileSteps, TheUninstallerIsDeployedAndRedeployedUnderADeepLocalAppData) {
  ASSERT_TRUE(deploy(deep_, "version uno"));
  const auto executable = deploy(deep_, "version dos");
  ASSERT_TRUE(executable) << executable.error();
  EXPECT_EQ(*executable, deep_ / L"KyArvendel\\Uninstallers\\KyArvendel_5_1\\Desinstalar Ky Arvendel.exe");
  EXPECT_EQ(read_deep(*executable), "version dos");
  EXPECT_NE(read_deep(executable->parent_path() / L"uninstall_config.json").find("\"KyArvendel_5_1\""),
            std::string::npos);
}

TEST_F(Win32FileSteps, TheSelfRemovalsCopyIsMadeInADeepTemporaryFolderAndStarted) {
  const fs::path folder = top_ / L"KyArvendel_5_1";
  ASSERT_TRUE(::CreateDirectoryW(folder.c_str(), nullptr));
  ASSERT_TRUE(platform::write_whole_file(folder / L"Desinstalar Ky Arvendel.exe", bytes("programa")));
  ASSERT_TRUE(platform::create_private_folders(deep_));
  RecordingDeletion deletion;
  RecordingLauncher launcher;
  ASSERT_TRUE(uninstaller::hand_over_self_removal(folder, {.executable = folder / L"Desinstalar Ky Arvendel.exe",
                                                           .temporary = deep_,
                                                           .process_id = 77,
                                                           .deletion = deletion,
                                                           .launcher = launcher}));
  ASSERT_EQ(launcher.started.size(), 1u);
  const fs::path copy = launcher.started[0];
  EXPECT_EQ(copy.parent_path().parent_path(), deep_);
  EXPECT_EQ(copy.filename(), L"ky-arvendel-uninstaller-cleanup-77.exe");
  EXPECT_EQ(read_deep(copy), "programa");
  EXPECT_TRUE(deletion.paths.empty());

  // A later hand-over sweeps that copy's folder, deep as it is.
  ASSERT_TRUE(uninstaller::hand_over_self_removal(folder, {.executable = folder / L"Desinstalar Ky Arvendel.exe",
                                                           .temporary = deep_,
                                                           .process_id = 78,
                                                           .deletion = deletion,
                                                           .launcher = launcher}));
  EXPECT_EQ(::GetFileAttributesW((L"\\\\?\\" + copy.parent_path().native()).c_str()), INVALID_FILE_ATTRIBUTES);
  ASSERT_EQ(launcher.started.size(), 2u);
  EXPECT_EQ(read_deep(launcher.started[1]), "programa");
}

// Run by under_wine.sh a second time with LC_ALL=es_ES.UTF-8, which Wine
// takes as a Spanish system: there the system's description holds accents,
// which the player's text must carry as UTF-8.
TEST_F(Win32FileSteps, AHeldUninstallerFailsTheRedeployWithTheSystemsWordsInUtf8) {
  ASSERT_TRUE(deploy(deep_, "version uno"));
  const fs::path executable = deep_ / L"KyArvendel\\Uninstallers\\KyArvendel_5_1\\Desinstalar Ky Arvendel.exe";
  // Held without delete sharing, as a running uninstaller or a scanner holds it.
  platform::win32::Handle held(::CreateFileW((L"\\\\?\\" + executable.native()).c_str(), GENERIC_READ,
                                             FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  ASSERT_TRUE(held.valid()) << ::GetLastError();
  platform::win32::busy_file_timing() = {.budget = 200ms, .pause = 20ms};
  const auto refused = deploy(deep_, "version dos");
  ASSERT_FALSE(refused);
  const std::string system_words = platform::win32::error_text(ERROR_SHARING_VIOLATION);
  EXPECT_EQ(refused.error(), "No se pudo actualizar el desinstalador: No se pudo eliminar " +
                                 path_to_utf8_lossy(executable) + ": " + system_words);
  EXPECT_TRUE(is_valid_utf8(refused.error())) << refused.error();
  const bool spanish = PRIMARYLANGID(::GetUserDefaultUILanguage()) == LANG_SPANISH;
  if (std::getenv("KY_EXPECT_SPANISH") != nullptr) EXPECT_TRUE(spanish) << "the system is not in Spanish";
  if (spanish) EXPECT_TRUE(system_words.starts_with("Violación")) << system_words;
  held.reset();
  EXPECT_EQ(read_deep(executable), "version uno");
}

}  // namespace
}  // namespace ky
