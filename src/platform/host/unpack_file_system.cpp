// Host file system for the package extraction: POSIX calls relative to an
// open folder descriptor (mkdirat, openat, symlinkat, linkat, utimensat),
// never following a link.
#include "platform/unpack_file_system.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "platform/host/posix_error.h"

namespace ky::platform {
namespace {

// Only whole seconds are set, so 1700000000 becomes exactly {1700000000, 0}; a time before 1970
// passes through as a negative tv_sec.
timespec modified_time(std::int64_t seconds) {
  timespec time{};
  time.tv_sec = static_cast<time_t>(seconds);
  return time;
}

// After EEXIST: a folder stays (and is the error), anything else is removed
// so the caller can try once more.
Outcome<void> remove_non_folder(int folder, const char* name) {
  // The name itself is examined, so a link that points to a folder counts as a link and is
  // removed.
  struct stat info {};
  if (::fstatat(folder, name, &info, AT_SYMLINK_NOFOLLOW) != 0) return fail(host::last_errno_text());
  // The text is built from the constant, because errno may have changed since the caller saw
  // EEXIST.
  if (S_ISDIR(info.st_mode)) return fail(host::errno_text(EEXIST));
  // With flags 0 unlinkat refuses folders, so a folder that took the name since the check above
  // still stays.
  if (::unlinkat(folder, name, 0) != 0) return fail(host::last_errno_text());
  return {};
}

// Owns one descriptor opened for writing. Data goes in through any number of write calls, then one
// finish; without finish the destructor just closes it, with no time set and no close error
// reported.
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
    // The system may take less than it is given: if 60 of 100 bytes go out, the next turn sends 40
    // from offset 60. An empty span makes no call.
    while (done < data.size()) {
      const ssize_t put = ::write(fd_, data.data() + done, data.size() - done);
      if (put < 0) {
        // Interrupted before any byte was taken, so the same range is sent again.
        if (errno == EINTR) continue;
        return fail(host::last_errno_text());
      }
      done += static_cast<std::size_t>(put);
    }
    return {};
  }

  Outcome<void> finish(std::int64_t modified_unix_seconds) override {
    // The access time is left as it is. The time is set after the last write, since each write
    // would move it to now.
    const timespec times[2] = {{0, UTIME_OMIT}, modified_time(modified_unix_seconds)};
    const bool timed = ::futimens(fd_, times) == 0;
    // Saved here because close below may overwrite errno.
    const int time_error = errno;
    const int fd = fd_;
    // Cleared before closing, so the destructor cannot close the same number again after another
    // open has reused it.
    fd_ = -1;
    // A failed close is reported ahead of a failed time, as it can mean that data written earlier
    // never reached the disk.
    if (::close(fd) != 0) return fail(host::last_errno_text());
    if (!timed) return fail(host::errno_text(time_error));
    return {};
  }

 private:
  int fd_;
};

class HostUnpackFolder final : public UnpackFolder {
 public:
  HostUnpackFolder(int fd, std::filesystem::path path) : fd_(fd), path_(std::move(path)) {}
  ~HostUnpackFolder() override { ::close(fd_); }
  HostUnpackFolder(const HostUnpackFolder&) = delete;
  HostUnpackFolder& operator=(const HostUnpackFolder&) = delete;

  const std::filesystem::path& path() const override { return path_; }

  Outcome<void> create_directory(const std::filesystem::path& name) override {
    if (::mkdirat(fd_, name.c_str(), 0777) == 0) return {};
    // Kept for the final return, since fstatat may change errno.
    const int error = errno;
    struct stat info {};
    // A link stays for open_folder to refuse, with its own text.
    if (error == EEXIST && ::fstatat(fd_, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 &&
        (S_ISDIR(info.st_mode) || S_ISLNK(info.st_mode))) {
      // An existing folder counts as created, so unpacking over an earlier run works.
      return {};
    }
    return fail(host::errno_text(error));
  }

  Outcome<std::unique_ptr<UnpackFolder>> open_folder(const std::filesystem::path& name) override {
    const int fd = ::openat(fd_, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return fail(host::last_errno_text());
    // The child has its own descriptor and stays usable after this object is gone.
    return std::make_unique<HostUnpackFolder>(fd, path_ / name);
  }

  Outcome<std::unique_ptr<UnpackedFile>> create_file(const std::filesystem::path& name, bool executable) override {
    // Archive entries keep their execute bits: the client's programs must
    // start straight from the folder.
    const mode_t mode = executable ? 0777 : 0666;
    // O_EXCL makes sure a new file is created. An old one is unlinked and replaced, not truncated,
    // so its other hard links keep their content.
    constexpr int flags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
    int fd = ::openat(fd_, name.c_str(), flags, mode);
    if (fd < 0 && errno == EEXIST) {
      if (auto removed = remove_non_folder(fd_, name.c_str()); !removed) return fail(removed.error());
      // Tried just once more: if the name is taken again by now, EEXIST goes to the caller.
      fd = ::openat(fd_, name.c_str(), flags, mode);
    }
    if (fd < 0) return fail(host::last_errno_text());
    return std::make_unique<HostUnpackedFile>(fd);
  }

  Outcome<void> create_symlink(const std::filesystem::path& name, std::string_view target) override {
    // Copied because a string_view need not end in a zero. The target is stored as given and may
    // point to nothing.
    const std::string text(target);
    if (::symlinkat(text.c_str(), fd_, name.c_str()) == 0) return {};
    if (errno != EEXIST) return fail(host::last_errno_text());
    if (auto removed = remove_non_folder(fd_, name.c_str()); !removed) return fail(removed.error());
    if (::symlinkat(text.c_str(), fd_, name.c_str()) != 0) return fail(host::last_errno_text());
    return {};
  }

  Outcome<void> create_hard_link(UnpackFolder& source, const std::filesystem::path& existing,
                                 const std::filesystem::path& name) override {
    // The cast is unchecked: source has to be a folder made by this implementation.
    const int from = static_cast<HostUnpackFolder&>(source).fd_;
    // linkat without AT_SYMLINK_FOLLOW names a link itself, never its target.
    if (::linkat(from, existing.c_str(), fd_, name.c_str(), 0) == 0) return {};
    if (errno != EEXIST) return fail(host::last_errno_text());
    if (auto removed = remove_non_folder(fd_, name.c_str()); !removed) return fail(removed.error());
    if (::linkat(from, existing.c_str(), fd_, name.c_str(), 0) != 0) return fail(host::last_errno_text());
    return {};
  }

  Outcome<void> rename_file(const std::filesystem::path& from, const std::filesystem::path& to) override {
    // renameat replaces a file or a link at `to` as the entry it is.
    if (::renameat(fd_, from.c_str(), fd_, to.c_str()) != 0) return fail(host::last_errno_text());
    return {};
  }

  Outcome<void> set_modified_time(const std::filesystem::path& name, std::int64_t modified_unix_seconds) override {
    // Adding an entry moves its folder's time to now, so a folder's time lasts only if set after
    // its contents are complete.
    const timespec times[2] = {{0, UTIME_OMIT}, modified_time(modified_unix_seconds)};
    if (::utimensat(fd_, name.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0) return fail(host::last_errno_text());
    return {};
  }

 private:
  int fd_;
  std::filesystem::path path_;
};

class HostUnpackFileSystem final : public UnpackFileSystem {
 public:
  std::size_t parallel_closes() const override { return system_parallel_closes; }
  Outcome<std::unique_ptr<UnpackFolder>> open_target(const std::filesystem::path& folder) override {
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return fail(host::last_errno_text());
    return std::make_unique<HostUnpackFolder>(fd, folder);
  }
};

}  // namespace

UnpackFileSystem& system_unpack_file_system() {
  static HostUnpackFileSystem instance;
  return instance;
}

}  // namespace ky::platform
