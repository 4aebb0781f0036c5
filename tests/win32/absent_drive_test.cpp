// Registrations on a drive that is away: a letter that maps nowhere (an
// unplugged drive) says nothing about the installation on it, so its
// registration is not taken for an orphan; a folder deleted from a volume
// that answers is.
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <random>
#include <string>

#include "common/path_key.h"
#include "platform/path_resolution.h"
#include "platform/registry.h"
#include "uninstaller/orphaned_registrations.h"
#include "integration/uninstall_registration.h"

namespace ky {
namespace {

namespace fs = std::filesystem;
using platform::PathPresence;

// A drive letter that maps nowhere in this session.
std::optional<wchar_t> unused_letter() {
  const DWORD drives = ::GetLogicalDrives();
  for (wchar_t letter = L'Y'; letter >= L'K'; --letter) {
    if ((drives & (1u << (letter - L'A'))) == 0) return letter;
  }
  return std::nullopt;
}

TEST(Win32AbsentDrive, OnlyAVolumeThatAnswersCanSayAFolderIsGone) {
  const auto letter = unused_letter();
  if (!letter) GTEST_SKIP() << "every drive letter is in use";
  const std::wstring away = std::wstring(1, *letter) + L":\\Juegos\\Ky Arvendel - Cliente 5.1";
  const fs::path here = fs::temp_directory_path() / ("ky-presente-" + std::to_string(std::random_device{}()));
  fs::create_directories(here);
  EXPECT_EQ(platform::path_presence(away), PathPresence::unknown);
  EXPECT_EQ(platform::path_presence(here), PathPresence::folder);
  EXPECT_EQ(platform::path_presence(here / "Launcher.exe"), PathPresence::missing);
  EXPECT_EQ(platform::path_presence(here / "borrada" / "Launcher.exe"), PathPresence::missing);

  auto& registry = platform::current_user_registry();
  const std::string suffix = std::to_string(std::random_device{}());
  const std::string on_away_drive = "KyArvendel_Ausente" + suffix;
  const std::string deleted = "KyArvendel_Borrada" + suffix;
  const std::pair<std::string, std::wstring> entries[] = {{on_away_drive, away}, {deleted, (here / "borrada").wstring()}};
  for (const auto& [name, location] : entries) {
    auto key = registry.create_key(integration::uninstall_key_path(name));
    ASSERT_TRUE(key) << key.error();
    ASSERT_EQ((*key)->set_value("InstallLocation", platform::registry_string(path_to_utf8_lossy(location))),
              platform::registry_status::success);
  }
  const auto orphans = uninstaller::scan_orphaned_registrations("KyArvendel_Propia");
  for (const auto& [name, location] : entries) registry.delete_tree(integration::uninstall_key_path(name));
  std::error_code ignored;
  fs::remove_all(here, ignored);
  ASSERT_TRUE(orphans) << orphans.error();
  const auto listed = [&](const std::string& name) {
    return std::ranges::any_of(*orphans, [&](const auto& entry) { return entry.key_name == name; });
  };
  EXPECT_TRUE(listed(deleted));
  EXPECT_FALSE(listed(on_away_drive));
}

}  // namespace
}  // namespace ky
