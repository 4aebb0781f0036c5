// Host stand-in for the deletions at restart: a list file,
// $XDG_CONFIG_HOME/ky-arvendel/pending-deletions (default ~/.config), kept
// beside the stand-in registry as Windows keeps its list in the registry.
// Each record is the entry's identity (device, inode and birth time, five
// numbers) and its path, ended by a NUL, since a path may hold any other
// byte. The identity makes the pass delete only what was recorded: a new file
// or folder at the same path (a fresh deployment of the same version) is not
// the one the program asked about.
//
// The host never restarts into a deletion pass; run_pending_deletions is the
// pass, and the uninstaller calls it when it starts.
#include "platform/delayed_deletion.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include <fmt/format.h>

#include "common/system_error.h"
#include "platform/host/posix_error.h"

namespace ky::platform {
namespace {

namespace fs = std::filesystem;

std::optional<fs::path> list_file() {
  const char* config_home = std::getenv("XDG_CONFIG_HOME");
  if (config_home != nullptr && config_home[0] == '/') return fs::path(config_home) / "ky-arvendel" / "pending-deletions";
  const char* home = std::getenv("HOME");
  if (home == nullptr || home[0] == '\0') return std::nullopt;
  return fs::path(home) / ".config" / "ky-arvendel" / "pending-deletions";
}

// "<major> <minor> <inode> <birth seconds> <birth nanoseconds>"; the birth
// time is 0 0 where the file system keeps none. Without it a recycled inode
// number could pass for the recorded file.
std::optional<std::string> identity_of(const std::string& path) {
  struct statx info {};
  if (::statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, STATX_INO | STATX_BTIME, &info) != 0) return std::nullopt;
  const bool born = (info.stx_mask & STATX_BTIME) != 0;
  return fmt::format("{} {} {} {} {}", info.stx_dev_major, info.stx_dev_minor, info.stx_ino,
                     born ? info.stx_btime.tv_sec : 0, born ? info.stx_btime.tv_nsec : 0u);
}

constexpr int identity_fields = 5;

Outcome<void> append_record(const fs::path& list, std::string_view record) {
  std::error_code error;
  fs::create_directories(list.parent_path(), error);
  if (error) return fail(system_error_text(error));
  const int fd = ::open(list.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return fail(host::last_errno_text());
  // One write of a small record: appends of two processes never interleave.
  const ssize_t written = ::write(fd, record.data(), record.size());
  const int write_error = errno;
  ::close(fd);
  if (written < 0) return fail(host::errno_text(write_error));
  if (static_cast<std::size_t>(written) != record.size()) return fail(host::errno_text(EIO));
  return {};
}

class HostDelayedDeletion final : public DelayedDeletion {
 public:
  Outcome<void> schedule_delete_on_reboot(const fs::path& path) override {
    std::error_code error;
    const fs::path absolute = fs::absolute(path, error);
    if (error) return fail(system_error_text(error));
    const auto identity = identity_of(absolute.native());
    if (!identity) return fail(host::last_errno_text());
    const auto list = list_file();
    if (!list) return fail(host::errno_text(ENOENT));
    return append_record(*list, fmt::format("{} {}", *identity, absolute.native()) + '\0');
  }
};

// Deletes one recorded entry if it is still the recorded one: a folder only
// when empty, a link as a link.
bool delete_recorded(std::string_view record) {
  std::size_t path_start = 0;
  for (int field = 0; field < identity_fields; ++field) {
    path_start = record.find(' ', path_start);
    if (path_start == std::string_view::npos) return false;
    ++path_start;
  }
  const std::string path(record.substr(path_start));
  if (path.empty() || identity_of(path) != record.substr(0, path_start - 1)) return false;
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return false;
  return S_ISDIR(info.st_mode) ? ::rmdir(path.c_str()) == 0 : ::unlink(path.c_str()) == 0;
}

}  // namespace

DelayedDeletion& system_delayed_deletion() {
  static HostDelayedDeletion instance;
  return instance;
}

std::uint64_t run_pending_deletions() {
  const auto list = list_file();
  if (!list) return 0;
  // Taken out of the way first, so requests made during the pass wait for
  // the next one instead of being lost.
  fs::path taken = *list;
  taken += fmt::format(".{}", ::getpid());
  if (::rename(list->c_str(), taken.c_str()) != 0) return 0;

  std::string records;
  const int fd = ::open(taken.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    char buffer[4096];
    ssize_t got = 0;
    while ((got = ::read(fd, buffer, sizeof buffer)) > 0) records.append(buffer, static_cast<std::size_t>(got));
    ::close(fd);
  }
  ::unlink(taken.c_str());

  std::uint64_t deleted = 0;
  std::string_view rest = records;
  while (!rest.empty()) {
    const auto end = rest.find('\0');
    if (end == std::string_view::npos) break;  // a record cut short by a crash
    if (delete_recorded(rest.substr(0, end))) ++deleted;
    rest.remove_prefix(end + 1);
  }
  return deleted;
}

}  // namespace ky::platform
