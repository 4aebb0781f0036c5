// A volume that cannot name a final path (a RAM disk, a DefineDosDevice
// letter, some user-mode file systems): the extraction and the removal stop
// with a text that says so, and nothing is written or deleted anywhere, the
// root of the current drive included.
#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "removal/entry_removal.h"
#include "platform/unpack_file_system.h"
#include "platform/win32/system_calls.h"
#include "unpack_in_memory.h"

namespace ky {
namespace {

namespace fs = std::filesystem;

DWORD WINAPI no_final_path(HANDLE, LPWSTR, DWORD, DWORD) {
  ::SetLastError(ERROR_INVALID_FUNCTION);
  return 0;
}

class UnknownFinalPath : public ::testing::Test {
 protected:
  void SetUp() override {
    unique_ = "ky-raiz-" + std::to_string(std::random_device{}());
    folder_ = fs::temp_directory_path() / unique_;
    fs::create_directories(folder_ / "Data");
    std::ofstream(folder_ / "Data/mapa.dat") << "mapa";
    saved_ = platform::win32::system_calls().get_final_path_name;
    platform::win32::system_calls().get_final_path_name = no_final_path;
  }
  void TearDown() override {
    platform::win32::system_calls().get_final_path_name = saved_;
    std::error_code ignored;
    fs::remove_all(folder_, ignored);
  }
  // Nothing by the test's name at the root of the current drive or of C:.
  void expect_nothing_at_the_roots() const {
    for (const std::wstring root : {L"\\", L"C:\\"}) {
      EXPECT_EQ(::GetFileAttributesW((root + fs::path(unique_).wstring()).c_str()), INVALID_FILE_ATTRIBUTES);
    }
  }

  std::string unique_;
  fs::path folder_;
  decltype(platform::win32::SystemCalls::get_final_path_name) saved_ = nullptr;
};

TEST_F(UnknownFinalPath, TheExtractionStopsAndWritesNothing) {
  const auto files = test::unpack_into(folder_, {{unique_ + "/nuevo.dat", "dato"}});
  ASSERT_FALSE(files);
  EXPECT_NE(files.error().text().find("Windows no indica la ruta real de esta ubicación: "), std::string::npos)
      << files.error();
  EXPECT_FALSE(fs::exists(folder_ / unique_));
  expect_nothing_at_the_roots();
}

TEST_F(UnknownFinalPath, TheRemovalStopsAndDeletesNothing) {
  const auto removed = removal::remove_path(folder_ / "Data");
  ASSERT_FALSE(removed);
  EXPECT_NE(removed.error().text().find("Windows no indica la ruta real de esta ubicación: "), std::string::npos)
      << removed.error();
  EXPECT_TRUE(fs::exists(folder_ / "Data/mapa.dat"));
}

}  // namespace
}  // namespace ky
