// Starting the client and the uninstaller's helpers: CreateProcessW with the
// program's own folder as its current folder and none of our handles, and
// the shell's "runas" verb when the program demands elevation.
#include "platform/process_launch.h"

#include <windows.h>
#include <shellapi.h>

#include <string>

#include "platform/win32/dialog_owner.h"
#include "platform/win32/system_calls.h"
#include "platform/win32/win32_text.h"

namespace ky::platform {
namespace {

// One argument quoted the way CommandLineToArgvW and the C runtime read it
// back: backslashes are literal except before a quote, where they double.
void append_quoted(std::wstring& line, std::wstring_view argument) {
  if (!line.empty()) line += L' ';
  if (!argument.empty() && argument.find_first_of(L" \t\n\v\"") == std::wstring_view::npos) {
    line += argument;
    return;
  }
  line += L'"';
  std::size_t backslashes = 0;
  for (const wchar_t c : argument) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    if (c == L'"') {
      line.append(backslashes * 2 + 1, L'\\');
    } else {
      line.append(backslashes, L'\\');
    }
    backslashes = 0;
    line += c;
  }
  // The closing quote must not be escaped by trailing backslashes.
  line.append(backslashes * 2, L'\\');
  line += L'"';
}

// 0 and the process id, or the Windows error of the failed start.
DWORD create_process(const std::filesystem::path& executable, std::span<const std::wstring> arguments,
                     const std::filesystem::path& working_folder, DWORD flags, DWORD& process_id) {
  std::wstring command_line;
  append_quoted(command_line, executable.native());
  for (const auto& argument : arguments) append_quoted(command_line, argument);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  const std::wstring folder = working_folder.native();
  if (!::CreateProcessW(executable.c_str(), command_line.data(), nullptr, nullptr, FALSE,
                        flags | CREATE_UNICODE_ENVIRONMENT, nullptr, folder.empty() ? nullptr : folder.c_str(),
                        &startup, &process)) {
    return ::GetLastError();
  }
  ::CloseHandle(process.hThread);
  ::CloseHandle(process.hProcess);
  process_id = process.dwProcessId;
  return ERROR_SUCCESS;
}

class Win32ProcessLauncher final : public ProcessLauncher {
 public:
  std::expected<std::uint32_t, StartFailure> start(const std::filesystem::path& executable,
                                                   const std::filesystem::path& working_folder) override {
    DWORD id = 0;
    if (const DWORD error = create_process(executable, {}, working_folder, 0, id); error != ERROR_SUCCESS) {
      return std::unexpected(StartFailure{static_cast<std::uint32_t>(error), win32::error_text(error)});
    }
    return static_cast<std::uint32_t>(id);
  }

  Outcome<ElevatedStart> start_elevated(const std::filesystem::path& executable,
                                        const std::filesystem::path& working_folder) override {
    const std::wstring file = executable.native();
    const std::wstring folder = working_folder.native();
    SHELLEXECUTEINFOW info{};
    info.cbSize = sizeof info;
    info.fMask = SEE_MASK_NOCLOSEPROCESS | SEE_MASK_NOASYNC;
    // The prompt belongs to the window the player is looking at.
    info.hwnd = win32::dialog_owner();
    info.lpVerb = L"runas";
    info.lpFile = file.c_str();
    info.lpDirectory = folder.empty() ? nullptr : folder.c_str();
    info.nShow = SW_SHOWNORMAL;
    if (!win32::system_calls().shell_execute(&info)) return fail(win32::last_error_text());
    ElevatedStart started;
    if (info.hProcess != nullptr) {
      win32::Handle process(info.hProcess);
      const DWORD id = ::GetProcessId(process.get());
      started.process_id = static_cast<std::uint32_t>(id);
      if (id == 0) started.last_error_text = win32::last_error_text();
    }
    return started;
  }
};

class Win32BackgroundLauncher final : public BackgroundLauncher {
 public:
  Outcome<void> start_hidden(const std::filesystem::path& executable, std::span<const Argument> arguments,
                             const std::filesystem::path& working_folder) override {
    DWORD id = 0;
    if (const DWORD error = create_process(executable, arguments, working_folder, CREATE_NO_WINDOW, id);
        error != ERROR_SUCCESS) {
      return fail(win32::error_text(error));
    }
    return {};
  }
};

}  // namespace

ProcessLauncher& system_process_launcher() {
  static Win32ProcessLauncher instance;
  return instance;
}

BackgroundLauncher& system_background_launcher() {
  static Win32BackgroundLauncher instance;
  return instance;
}

}  // namespace ky::platform
