// Running processes through a Toolhelp snapshot; each one opened only for
// its image path and for ending it.
#include "platform/processes.h"

#include <windows.h>
#include <tlhelp32.h>

#include "platform/win32/win32_text.h"

namespace ky::platform {
namespace {

class Win32Process final : public OpenedProcess {
 public:
  explicit Win32Process(win32::Handle handle) : handle_(std::move(handle)) {}

  Outcome<std::filesystem::path> image_path() override {
    std::wstring path(32768, L'\0');
    DWORD size = static_cast<DWORD>(path.size());
    if (!::QueryFullProcessImageNameW(handle_.get(), 0, path.data(), &size)) return fail(win32::last_error_text());
    path.resize(size);
    return std::filesystem::path(path);
  }

  Outcome<void> terminate(std::uint32_t exit_code) override {
    if (!::TerminateProcess(handle_.get(), exit_code)) return fail(win32::last_error_text());
    return {};
  }

 private:
  win32::Handle handle_;
};

class Win32Processes final : public Processes {
 public:
  Outcome<std::vector<ProcessEntry>> snapshot() override {
    win32::Handle snapshot(::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
    if (!snapshot.valid()) return fail(win32::last_error_text());
    std::vector<ProcessEntry> entries;
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof(entry);
    for (BOOL more = ::Process32FirstW(snapshot.get(), &entry); more; more = ::Process32NextW(snapshot.get(), &entry)) {
      entries.push_back({static_cast<std::uint32_t>(entry.th32ProcessID), win32::to_utf8(entry.szExeFile)});
    }
    return entries;
  }

  Outcome<std::unique_ptr<OpenedProcess>> open(std::uint32_t id) override {
    win32::Handle handle(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | PROCESS_TERMINATE, FALSE, id));
    if (!handle.valid()) return fail(win32::last_error_text());
    return std::make_unique<Win32Process>(std::move(handle));
  }
};

}  // namespace

Processes& system_processes() {
  static Win32Processes instance;
  return instance;
}

}  // namespace ky::platform
