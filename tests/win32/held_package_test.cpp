// A package held for reading (checked, then unpacked through that one
// handle) cannot be written, deleted or renamed by anyone meanwhile.
#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "platform/file.h"

namespace ky::platform {
namespace {

namespace fs = std::filesystem;

TEST(Win32HeldPackage, NoOneWritesDeletesOrRenamesItWhileHeldAndEveryoneMayRead) {
  const fs::path folder = fs::temp_directory_path() / ("ky-retenido-" + std::to_string(std::random_device{}()));
  fs::create_directories(folder);
  const fs::path package = folder / "cliente.tar.zst";
  { std::ofstream(package, std::ios::binary) << "paquete comprobado"; }
  {
    auto held = File::open(package, OpenMode::read_held, LinkAtPath::refuse);
    ASSERT_TRUE(held) << held.error();
    EXPECT_FALSE(File::open(package, OpenMode::read_write));
    EXPECT_FALSE(File::open(package, OpenMode::create_truncate));
    EXPECT_FALSE(::DeleteFileW(package.c_str()));
    EXPECT_EQ(::GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
    EXPECT_FALSE(::MoveFileExW(package.c_str(), (folder / "otro.tar.zst").c_str(), 0));
    EXPECT_TRUE(File::open(package, OpenMode::read));
  }
  // Let go, it is an ordinary file again.
  EXPECT_TRUE(::DeleteFileW(package.c_str()));
  std::error_code ignored;
  fs::remove_all(folder, ignored);
}

}  // namespace
}  // namespace ky::platform
