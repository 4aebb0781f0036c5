// Host stand-in for the machine queries: statvfs (the blocks available to
// unprivileged users, f_bavail) and sysinfo.
#include "platform/machine_info.h"

#include <sys/statvfs.h>
#include <sys/sysinfo.h>

#include "platform/host/posix_error.h"

namespace ky::platform {
namespace {

class HostMachineInfo final : public MachineInfo {
 public:
  Outcome<std::uint64_t> available_space(const std::filesystem::path& path) override {
    struct statvfs info {};
    if (::statvfs(path.c_str(), &info) != 0) return fail(host::last_errno_text());
    return std::uint64_t{info.f_bavail} * std::uint64_t{info.f_frsize};
  }

  Outcome<std::uint64_t> total_physical_memory() override {
    struct sysinfo info {};
    if (::sysinfo(&info) != 0) return fail(host::last_errno_text());
    return std::uint64_t{info.totalram} * std::uint64_t{info.mem_unit};
  }
};

}  // namespace

MachineInfo& system_machine_info() {
  static HostMachineInfo instance;
  return instance;
}

}  // namespace ky::platform
