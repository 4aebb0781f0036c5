// Running processes through a Toolhelp snapshot. Each one is opened for a
// look and for waiting only, rights that Windows grants over a process that
// runs as administrator too; the right to end it is asked for apart, so a
// refusal there says that the process is out of our reach.
#include "platform/processes.h"

#include <windows.h>
#include <tlhelp32.h>

#include "platform/win32/win32_text.h"

namespace ky::platform {
namespace {

class Win32Process final : public OpenedProcess {
 public:
  Win32Process(win32::Handle handle, std::uint32_t id) : handle_(std::move(handle)), id_(id) {}

  Outcome<std::filesystem::path> image_path() override {
    std::wstring path(32768, L'\0');
    DWORD size = static_cast<DWORD>(path.size());
    if (!::QueryFullProcessImageNameW(handle_.get(), 0, path.data(), &size)) return fail(win32::last_error_text());
    path.resize(size);
    return std::filesystem::path(path);
  }

  // The handle held keeps the process identifier from being given to
  // another process, so opening it again reaches the same one.
  Outcome<bool> terminate(std::uint32_t exit_code) override {
    win32::Handle ending(::OpenProcess(PROCESS_TERMINATE, FALSE, id_));
    if (!ending.valid()) {
      if (::GetLastError() == ERROR_ACCESS_DENIED) return false;
      return fail(win32::last_error_text());
    }
    if (!::TerminateProcess(ending.get(), exit_code)) {
      if (::GetLastError() == ERROR_ACCESS_DENIED) return false;
      return fail(win32::last_error_text());
    }
    return true;
  }

  Outcome<bool> wait_for_exit(std::chrono::milliseconds limit) override {
    switch (::WaitForSingleObject(handle_.get(), static_cast<DWORD>(limit.count()))) {
      case WAIT_OBJECT_0: return true;
      case WAIT_TIMEOUT: return false;
      default: return fail(win32::last_error_text());
    }
  }

 private:
  win32::Handle handle_;
  std::uint32_t id_;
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
    win32::Handle handle(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE, FALSE, id));
    if (!handle.valid()) return fail(win32::last_error_text());
    return std::make_unique<Win32Process>(std::move(handle), id);
  }
};

}  // namespace

Processes& system_processes() {
  static Win32Processes instance;
  return instance;
}

}  // namespace ky::platform
