// Host file system for the package extraction: POSIX calls on absolute paths,
// never following a link at the final component of a path it writes.
#include "platform/unpack_file_system.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "platform/host/posix_error.h"

namespace ky::platform {
namespace {

timespec modified_time(std::int64_t seconds) {
  timespec time{};
  time.tv_sec = static_cast<time_t>(seconds);
  return time;
}

// After EEXIST: a folder stays (and is the error), anything else is removed
// so the caller can try once more.
Outcome<void> remove_non_folder(const std::filesystem::path& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return fail(host::last_errno_text());
  if (S_ISDIR(info.st_mode)) return fail(host::errno_text(EEXIST));
  if (::unlink(path.c_str()) != 0) return fail(host::last_errno_text());
  return {};
}

class HostUnpackedFile final : public UnpackedFile {
 public:
  explicit HostUnpackedFile(int fd) : fd_(fd) {}
  ~HostUnpackedFile() override {
    if (fd_ >= 0) ::close(fd_);
  }
  HostUnpackedFile(const HostUnpackedFile&) = delete;
  HostUnpackedFile& operator=(const HostUnpackedFile&) = delete;

  Outcome<void> write(std::span<const std::byte> data) override {
    std::size_t done = 0;
    while (done < data.size()) {
      const ssize_t put = ::write(fd_, data.data() + done, data.size() - done);
      if (put < 0) {
        if (errno == EINTR) continue;
        return fail(host::last_errno_text());
      }
      done += static_cast<std::size_t>(put);
    }
    return {};
  }

  Outcome<void> finish(std::int64_t modified_unix_seconds) override {
    const timespec times[2] = {{0, UTIME_OMIT}, modified_time(modified_unix_seconds)};
    const bool timed = ::futimens(fd_, times) == 0;
    const int time_error = errno;
    const int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0) return fail(host::last_errno_text());
    if (!timed) return fail(host::errno_text(time_error));
    return {};
  }

 private:
  int fd_;
};

class HostUnpackFileSystem final : public UnpackFileSystem {
 public:
  Outcome<std::filesystem::path> real_path(const std::filesystem::path& path) override {
    char* resolved = ::realpath(path.c_str(), nullptr);
    if (resolved == nullptr) return fail(host::last_errno_text());
    std::filesystem::path result(resolved);
    std::free(resolved);
    return result;
  }

  Outcome<void> create_directory(const std::filesystem::path& path) override {
    if (::mkdir(path.c_str(), 0777) == 0) return {};
    const int error = errno;
    struct stat info {};
    if (error == EEXIST && ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) return {};
    return fail(host::errno_text(error));
  }

  Outcome<std::unique_ptr<UnpackedFile>> create_file(const std::filesystem::path& path, bool executable) override {
    // Archive entries keep their execute bits: the client's programs must
    // start straight from the folder.
    const mode_t mode = executable ? 0777 : 0666;
    constexpr int flags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
    int fd = ::open(path.c_str(), flags, mode);
    if (fd < 0 && errno == EEXIST) {
      if (auto removed = remove_non_folder(path); !removed) return fail(removed.error());
      fd = ::open(path.c_str(), flags, mode);
    }
    if (fd < 0) return fail(host::last_errno_text());
    return std::make_unique<HostUnpackedFile>(fd);
  }

  Outcome<void> create_symlink(const std::filesystem::path& path, std::string_view target) override {
    const std::string text(target);
    if (::symlink(text.c_str(), path.c_str()) == 0) return {};
    if (errno != EEXIST) return fail(host::last_errno_text());
    if (auto removed = remove_non_folder(path); !removed) return fail(removed.error());
    if (::symlink(text.c_str(), path.c_str()) != 0) return fail(host::last_errno_text());
    return {};
  }

  Outcome<void> create_hard_link(const std::filesystem::path& existing, const std::filesystem::path& path) override {
    // linkat without AT_SYMLINK_FOLLOW names a link itself, never its target.
    if (::linkat(AT_FDCWD, existing.c_str(), AT_FDCWD, path.c_str(), 0) == 0) return {};
    if (errno != EEXIST) return fail(host::last_errno_text());
    if (auto removed = remove_non_folder(path); !removed) return fail(removed.error());
    if (::linkat(AT_FDCWD, existing.c_str(), AT_FDCWD, path.c_str(), 0) != 0) return fail(host::last_errno_text());
    return {};
  }

  Outcome<void> set_modified_time(const std::filesystem::path& path, std::int64_t modified_unix_seconds) override {
    const timespec times[2] = {{0, UTIME_OMIT}, modified_time(modified_unix_seconds)};
    if (::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0) return fail(host::last_errno_text());
    return {};
  }
};

}  // namespace

UnpackFileSystem& system_unpack_file_system() {
  static HostUnpackFileSystem instance;
  return instance;
}

}  // namespace ky::platform
