// Host stand-in for the process snapshot: the numeric folders of /proc, the
// executable behind /proc/<pid>/exe, and SIGKILL for ending a process.
#include "platform/processes.h"

#include <dirent.h>
#include <signal.h>
#include <sys/types.h>

#include <cerrno>
#include <charconv>
#include <fstream>
#include <string>
#include <thread>
#include <limits>
#include <optional>
#include <string_view>
#include <system_error>

#include "common/path_key.h"
#include "common/system_error.h"
#include "platform/host/posix_error.h"

namespace ky::platform {
namespace {

std::filesystem::path exe_link(std::uint32_t id) { return std::filesystem::path("/proc") / std::to_string(id) / "exe"; }

Outcome<std::filesystem::path> executable_of(std::uint32_t id) {
  std::error_code error;
  auto path = std::filesystem::read_symlink(exe_link(id), error);
  if (error) return fail(system_error_text(error));
  return path;
}

std::optional<std::uint32_t> process_id(std::string_view name) {
  std::uint32_t id = 0;
  const auto [end, status] = std::from_chars(name.data(), name.data() + name.size(), id);
  if (status != std::errc() || end != name.data() + name.size() || id == 0 ||
      id > static_cast<std::uint32_t>(std::numeric_limits<pid_t>::max())) {
    return std::nullopt;
  }
  return id;
}

class HostOpenedProcess final : public OpenedProcess {
 public:
  explicit HostOpenedProcess(std::uint32_t id) : id_(id) {}

  Outcome<std::filesystem::path> image_path() override { return executable_of(id_); }

  // A signal carries no exit code; SIGKILL is what cannot be refused, as
  // TerminateProcess cannot. Another user's process refuses the signal
  // itself (EPERM), as Windows refuses ending an elevated one.
  Outcome<bool> terminate(std::uint32_t) override {
    if (::kill(static_cast<pid_t>(id_), SIGKILL) != 0) {
      if (errno == EPERM) return false;
      return fail(host::last_errno_text());
    }
    return true;
  }

  // Ended: gone, or a zombie that only its parent's wait still holds.
  Outcome<bool> wait_for_exit(std::chrono::milliseconds limit) override {
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      if (ended()) return true;
      if (std::chrono::steady_clock::now() >= end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

 private:
  bool ended() const {
    std::ifstream status_file(std::filesystem::path("/proc") / std::to_string(id_) / "stat");
    std::string line;
    if (!std::getline(status_file, line)) return true;
    // "pid (name) state ...": the name may hold spaces and parentheses.
    const auto close = line.rfind(')');
    return close == std::string::npos || close + 2 >= line.size() || line[close + 2] == 'Z' || line[close + 2] == 'X';
  }

  std::uint32_t id_;
};

class HostProcesses final : public Processes {
 public:
  Outcome<std::vector<ProcessEntry>> snapshot() override {
    DIR* folder = ::opendir("/proc");
    if (folder == nullptr) return fail(host::last_errno_text());
    std::vector<ProcessEntry> entries;
    while (const dirent* entry = ::readdir(folder)) {
      const auto id = process_id(entry->d_name);
      if (!id) continue;
      // Processes whose executable we may not see (kernel threads, other
      // users') could not be opened either.
      const auto executable = executable_of(*id);
      if (!executable) continue;
      entries.push_back({*id, path_to_utf8_lossy(executable->filename())});
    }
    ::closedir(folder);
    return entries;
  }

  Outcome<std::unique_ptr<OpenedProcess>> open(std::uint32_t id) override {
    if (::kill(static_cast<pid_t>(id), 0) != 0) return fail(host::last_errno_text());
    return std::make_unique<HostOpenedProcess>(id);
  }
};

}  // namespace

Processes& system_processes() {
  static HostProcesses instance;
  return instance;
}

}  // namespace ky::platform
