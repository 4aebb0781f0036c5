// Files another program holds for a moment (a virus scanner, the search
// indexer), and client processes that take a moment to end.
#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>

#include "removal/entry_removal.h"
#include "platform/processes.h"
#include "platform/win32/system_calls.h"
#include "platform/win32/win32_text.h"

namespace ky {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class FilesInUse : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("ky-en-uso-" + std::to_string(std::random_device{}()));
    fs::create_directories(root_ / "Cliente" / "Data");
    std::ofstream(root_ / "Cliente" / "Data" / "mapa.dat") << "mapa";
    saved_ = platform::win32::busy_file_timing();
  }
  void TearDown() override {
    platform::win32::busy_file_timing() = saved_;
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }
  // Held open without delete sharing, as a scanner holds what it reads.
  platform::win32::Handle hold(const fs::path& path) {
    return platform::win32::Handle(::CreateFileW(path.wstring().c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                                 OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  }

  fs::path root_;
  platform::win32::BusyFileTiming saved_;
};

TEST_F(FilesInUse, AFileReleasedAfterAMomentIsRemoved) {
  platform::win32::busy_file_timing() = {.budget = 3000ms, .pause = 20ms};
  auto held = hold(root_ / "Cliente" / "Data" / "mapa.dat");
  ASSERT_TRUE(held.valid());
  std::thread release([&] {
    std::this_thread::sleep_for(300ms);
    held.reset();
  });
  const auto removed = removal::remove_path(root_ / "Cliente");
  release.join();
  ASSERT_TRUE(removed) << removed.error();
  EXPECT_FALSE(fs::exists(root_ / "Cliente"));
}

TEST_F(FilesInUse, AFileNeverReleasedEndsWithATextThatNamesIt) {
  platform::win32::busy_file_timing() = {.budget = 200ms, .pause = 20ms};
  const fs::path file = root_ / "Cliente" / "Data" / "mapa.dat";
  auto held = hold(file);
  ASSERT_TRUE(held.valid());
  const auto started = std::chrono::steady_clock::now();
  const auto removed = removal::remove_path(root_ / "Cliente");
  const auto spent = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(removed);
  EXPECT_TRUE(removed.error().text().starts_with("No se pudo eliminar " + file.string() + ": ")) << removed.error();
  EXPECT_TRUE(removed.error().text().ends_with("(os error 32)")) << removed.error();
  EXPECT_GE(spent, 150ms);
  EXPECT_LT(spent, 2000ms);
  EXPECT_TRUE(fs::exists(file));
}

fs::path child_program() {
  std::wstring self(MAX_PATH, L'\0');
  self.resize(::GetModuleFileNameW(nullptr, self.data(), static_cast<DWORD>(self.size())));
  return fs::path(self).parent_path() / L"ky_win32_child.exe";
}

TEST(Win32ProcessExit, AProcessThatEndsAfterAMomentIsWaitedFor) {
  std::wstring command = L"\"" + child_program().wstring() + L"\" --exit-after-300-ms";
  STARTUPINFOW startup{};
  startup.cb = sizeof(startup);
  PROCESS_INFORMATION started{};
  ASSERT_TRUE(::CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr,
                               fs::temp_directory_path().wstring().c_str(), &startup, &started));
  platform::win32::Handle thread(started.hThread);
  platform::win32::Handle process(started.hProcess);
  auto opened = platform::system_processes().open(started.dwProcessId);
  ASSERT_TRUE(opened) << opened.error();
  const auto begin = std::chrono::steady_clock::now();
  const auto short_wait = (*opened)->wait_for_exit(50ms);
  ASSERT_TRUE(short_wait);
  EXPECT_FALSE(*short_wait);
  const auto ended = (*opened)->wait_for_exit(10000ms);
  ASSERT_TRUE(ended) << ended.error();
  EXPECT_TRUE(*ended);
  EXPECT_GE(std::chrono::steady_clock::now() - begin, 200ms);
  EXPECT_EQ(::WaitForSingleObject(process.get(), 0), WAIT_OBJECT_0);
}

}  // namespace
}  // namespace ky
