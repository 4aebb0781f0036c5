// Starting programs and finding them again: the client's start with its own
// folder as current folder, the background helper's arguments as the child
// reads them back, a running child found in the snapshot and ended, and the
// single-instance guard with its window raised by title.
#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/process_launch.h"
#include "platform/processes.h"
#include "platform/single_instance.h"
#include "platform/win32/dialog_owner.h"
#include "platform/win32/system_calls.h"
#include "platform/win32/win32_text.h"

namespace ky::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

fs::path child_program() {
  std::wstring self(32768, L'\0');
  self.resize(::GetModuleFileNameW(nullptr, self.data(), static_cast<DWORD>(self.size())));
  return fs::path(self).parent_path() / L"ky_win32_child.exe";
}

class Win32Launch : public ::testing::Test {
 protected:
  void SetUp() override {
    // A name with a space and an accent, as a player's folder may have.
    folder_ = fs::temp_directory_path() / (L"ky launch é " + std::to_wstring(std::random_device{}()));
    fs::create_directories(folder_);
  }
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(folder_, ignored);
  }

  // The child's report once it is complete (the child gives it its name
  // only then): its folder, then its arguments.
  std::vector<std::string> report() const {
    const fs::path file = folder_ / "ky-child-report.txt";
    for (int i = 0; i < 400 && !fs::exists(file); ++i) std::this_thread::sleep_for(25ms);
    std::ifstream in(file, std::ios::binary);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  fs::path folder_;
};

TEST_F(Win32Launch, TheClientStartsInItsOwnFolderWithoutArguments) {
  auto started = system_process_launcher().start(child_program(), folder_);
  ASSERT_TRUE(started) << started.error().text;
  EXPECT_GT(*started, 0u);
  const auto lines = report();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(win32::same_path(win32::to_wide(lines[0]), folder_)) << lines[0];
}

TEST_F(Win32Launch, AMissingProgramFailsWithItsWindowsCodeAndText) {
  auto started = system_process_launcher().start(folder_ / "no-such-program.exe", folder_);
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().code, 2u);
  EXPECT_NE(started.error().text.find("(os error 2)"), std::string::npos) << started.error().text;
}

TEST_F(Win32Launch, BackgroundArgumentsArriveAsTheyWereGiven) {
  const std::vector<BackgroundLauncher::Argument> arguments = {
      L"--cleanup", L"C:\\Juegos\\Ky Arvendel\\", L"say \"hi\"", L"a\\\\b\\\"c", L"", L"ñandú"};
  auto started = system_background_launcher().start_hidden(child_program(), arguments, folder_);
  ASSERT_TRUE(started) << started.error();
  const auto lines = report();
  ASSERT_EQ(lines.size(), arguments.size() + 1);
  for (std::size_t i = 0; i < arguments.size(); ++i) EXPECT_EQ(lines[i + 1], win32::to_utf8(arguments[i])) << i;
}

TEST_F(Win32Launch, ARunningChildIsFoundByItsImageAndEnded) {
  const std::vector<BackgroundLauncher::Argument> arguments = {L"--wait"};
  ASSERT_TRUE(system_background_launcher().start_hidden(child_program(), arguments, folder_));
  ASSERT_EQ(report().size(), 2u);
  auto entries = system_processes().snapshot();
  ASSERT_TRUE(entries) << entries.error();
  std::uint32_t id = 0;
  for (const auto& entry : *entries) {
    if (entry.executable_name == "ky_win32_child.exe") id = entry.id;
  }
  ASSERT_NE(id, 0u);
  auto process = system_processes().open(id);
  ASSERT_TRUE(process) << process.error();
  auto image = (*process)->image_path();
  ASSERT_TRUE(image) << image.error();
  EXPECT_TRUE(win32::same_path(*image, child_program())) << image->string();
  ASSERT_TRUE((*process)->terminate(1));
  win32::Handle handle(::OpenProcess(SYNCHRONIZE, FALSE, id));
  if (handle.valid()) EXPECT_EQ(::WaitForSingleObject(handle.get(), 5000), WAIT_OBJECT_0);
}

TEST(Win32SingleInstance, TheGuardIsHeldUntilReleasedAndTheWindowIsRaisedByTitle) {
  const std::string name = "Local\\KyArvendelPrueba" + std::to_string(std::random_device{}());
  auto first = create_instance_guard(name);
  ASSERT_TRUE(first) << first.error();
  ASSERT_NE(*first, nullptr);
  auto second = create_instance_guard(name);
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(*second, nullptr);

  const std::wstring title = L"Ky Arvendel prueba " + win32::to_wide(name.substr(6));
  EXPECT_FALSE(raise_existing_window(name, win32::to_utf8(title)));
  HWND window = ::CreateWindowExW(0, L"STATIC", title.c_str(), WS_OVERLAPPEDWINDOW, 0, 0, 200, 100, nullptr,
                                  nullptr, ::GetModuleHandleW(nullptr), nullptr);
  ASSERT_NE(window, nullptr) << win32::last_error_text();
  ::ShowWindow(window, SW_MINIMIZE);
  EXPECT_TRUE(raise_existing_window(name, win32::to_utf8(title)));
  EXPECT_FALSE(::IsIconic(window));
  ::DestroyWindow(window);

  first->reset();
  auto again = create_instance_guard(name);
  ASSERT_TRUE(again) << again.error();
  EXPECT_NE(*again, nullptr);
}

// The client's elevation prompt belongs to the window the player looks at:
// without an owner it may open behind the installer. Under Wine no program
// demands elevation, so the start is recorded instead of made.
struct ElevatedCall {
  HWND owner = nullptr;
  std::wstring verb;
  std::wstring file;
};
ElevatedCall elevated_call;
BOOL WINAPI record_shell_execute(SHELLEXECUTEINFOW* info) {
  elevated_call = {info->hwnd, info->lpVerb != nullptr ? info->lpVerb : L"", info->lpFile != nullptr ? info->lpFile : L""};
  ::SetLastError(ERROR_CANCELLED);
  return FALSE;
}

TEST(Win32ElevatedStart, ThePromptIsOwnedByTheProgramsWindow) {
  HWND window = ::CreateWindowExW(0, L"STATIC", L"Ky Arvendel - Asistente de Instalación", WS_POPUP, 0, 0, 10, 10,
                                  nullptr, nullptr, nullptr, nullptr);
  ASSERT_NE(window, nullptr);
  auto& calls = win32::system_calls();
  const auto saved = calls.shell_execute;
  calls.shell_execute = record_shell_execute;
  win32::set_dialog_owner(window);
  const auto started = system_process_launcher().start_elevated(L"C:\\Juegos\\K\\Launcher.exe", L"C:\\Juegos\\K");
  win32::set_dialog_owner(nullptr);
  calls.shell_execute = saved;
  ::DestroyWindow(window);
  EXPECT_FALSE(started);
  EXPECT_EQ(elevated_call.owner, window);
  EXPECT_EQ(elevated_call.verb, L"runas");
  EXPECT_EQ(elevated_call.file, L"C:\\Juegos\\K\\Launcher.exe");
}

}  // namespace
}  // namespace ky::platform
