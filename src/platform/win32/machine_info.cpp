// Free space on a volume and the installed memory.
#include "platform/machine_info.h"

#include "platform/win32/win32_text.h"

namespace ky::platform {
namespace {

class Win32MachineInfo final : public MachineInfo {
 public:
  Outcome<std::uint64_t> available_space(const std::filesystem::path& path) override {
    // A folder that does not exist yet lies on the volume of its nearest
    // existing parent.
    std::filesystem::path probe = std::filesystem::absolute(path);
    for (;;) {
      ULARGE_INTEGER available{};
      if (::GetDiskFreeSpaceExW(probe.wstring().c_str(), &available, nullptr, nullptr)) {
        return static_cast<std::uint64_t>(available.QuadPart);
      }
      const DWORD error = ::GetLastError();
      const bool missing = error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND;
      if (!missing || !probe.has_relative_path()) return fail(win32::error_text(error));
      probe = probe.parent_path();
    }
  }

  Outcome<std::uint64_t> total_physical_memory() override {
    MEMORYSTATUSEX status{};
    status.dwLength = sizeof(status);
    if (!::GlobalMemoryStatusEx(&status)) return fail(win32::last_error_text());
    return static_cast<std::uint64_t>(status.ullTotalPhys);
  }
};

}  // namespace

MachineInfo& system_machine_info() {
  static Win32MachineInfo instance;
  return instance;
}

}  // namespace ky::platform
