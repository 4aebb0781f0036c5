// Host file removal on an open folder descriptor: fstatat, openat and
// unlinkat relative to it, never following a link (O_NOFOLLOW,
// AT_SYMLINK_NOFOLLOW). A symbolic link is the host's reparse point; it is
// always removed with unlinkat.
#include "platform/file_removal.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <string>

#include "platform/host/posix_error.h"

namespace ky::platform {
namespace {

namespace attribute = file_attribute;

bool missing(int error) { return error == ENOENT || error == ENOTDIR; }

class HostFolderListing final : public FolderListing {
 public:
  explicit HostFolderListing(DIR* handle) : handle_(handle) {}
  ~HostFolderListing() override { ::closedir(handle_); }
  HostFolderListing(const HostFolderListing&) = delete;
  HostFolderListing& operator=(const HostFolderListing&) = delete;

  Outcome<std::optional<std::filesystem::path>> next() override {
    for (;;) {
      errno = 0;
      const dirent* entry = ::readdir(handle_);
      if (entry == nullptr) {
        if (errno != 0) return fail(host::last_errno_text());
        return std::optional<std::filesystem::path>();
      }
      if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
      return std::optional<std::filesystem::path>(entry->d_name);
    }
  }

 private:
  DIR* handle_;
};

// The attribute word the removal needs, from the entry's own status.
std::uint32_t word_of(int folder, const char* name, const struct stat& info) {
  if (S_ISLNK(info.st_mode)) {
    struct stat target {};
    const bool folder_link = ::fstatat(folder, name, &target, 0) == 0 && S_ISDIR(target.st_mode);
    return attribute::reparse_point | (folder_link ? attribute::directory : 0u);
  }
  if (S_ISDIR(info.st_mode)) return attribute::directory;
  if (!S_ISREG(info.st_mode)) return attribute::device;
  if ((info.st_mode & S_IWUSR) == 0) return attribute::read_only;
  return attribute::normal;
}

class HostOpenFolder final : public OpenFolder {
 public:
  HostOpenFolder(int fd, std::filesystem::path path) : fd_(fd), path_(std::move(path)) {}
  ~HostOpenFolder() override { ::close(fd_); }
  HostOpenFolder(const HostOpenFolder&) = delete;
  HostOpenFolder& operator=(const HostOpenFolder&) = delete;

  const std::filesystem::path& path() const override { return path_; }

  Outcome<std::filesystem::path> real_path() override {
    const std::string link = "/proc/self/fd/" + std::to_string(fd_);
    std::array<char, 4096> buffer{};
    const ssize_t got = ::readlink(link.c_str(), buffer.data(), buffer.size());
    if (got < 0) return fail(host::last_errno_text());
    if (static_cast<std::size_t>(got) == buffer.size()) return fail(host::errno_text(ENAMETOOLONG));
    return std::filesystem::path(std::string(buffer.data(), static_cast<std::size_t>(got)));
  }

  Outcome<std::unique_ptr<FolderListing>> list() override {
    // The listing reads through its own descriptor, so this folder's stays
    // free for the deletions made while it is read.
    const int copy = ::openat(fd_, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (copy < 0) return fail(host::last_errno_text());
    DIR* handle = ::fdopendir(copy);
    if (handle == nullptr) {
      const int error = errno;
      ::close(copy);
      return fail(host::errno_text(error));
    }
    return std::make_unique<HostFolderListing>(handle);
  }

  Outcome<std::optional<std::uint32_t>> attributes(const std::filesystem::path& name) override {
    struct stat info {};
    if (::fstatat(fd_, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
      if (missing(errno)) return std::optional<std::uint32_t>();
      return fail(host::last_errno_text());
    }
    return std::optional<std::uint32_t>(word_of(fd_, name.c_str(), info));
  }

  Outcome<OpenedFolder> open_folder(const std::filesystem::path& name) override {
    const int fd = ::openat(fd_, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) return OpenedFolder(std::make_unique<HostOpenFolder>(fd, path_ / name));
    const int error = errno;
    // ELOOP: a link; ENOTDIR: a file (or a link, on some systems).
    if (error == ELOOP || error == ENOTDIR) {
      auto word = attributes(name);
      if (!word) return fail(word.error());
      if (!*word) return OpenedFolder(NothingThere{});
      return OpenedFolder(NotAFolder{**word});
    }
    if (error == ENOENT) return OpenedFolder(NothingThere{});
    return fail(host::errno_text(error));
  }

  Outcome<void> make_writable(const std::filesystem::path& name) override {
    const int fd = ::openat(fd_, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return fail(host::last_errno_text());
    struct stat info {};
    const bool done = ::fstat(fd, &info) == 0 && ::fchmod(fd, (info.st_mode & 07777) | S_IWUSR) == 0;
    const int error = errno;
    ::close(fd);
    if (!done) return fail(host::errno_text(error));
    return {};
  }

  Outcome<void> remove_link(const std::filesystem::path& name, bool) override { return unlink_at(name, 0); }
  Outcome<void> remove_file(const std::filesystem::path& name) override { return unlink_at(name, 0); }
  Outcome<void> remove_empty_folder(const std::filesystem::path& name) override {
    return unlink_at(name, AT_REMOVEDIR);
  }

 private:
  Outcome<void> unlink_at(const std::filesystem::path& name, int flags) {
    if (::unlinkat(fd_, name.c_str(), flags) != 0) return fail(host::last_errno_text());
    return {};
  }

  int fd_;
  std::filesystem::path path_;
};

class HostFileRemoval final : public FileRemoval {
 public:
  Outcome<std::unique_ptr<OpenFolder>> open_folder(const std::filesystem::path& folder) override {
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return fail(host::last_errno_text());
    return std::make_unique<HostOpenFolder>(fd, folder);
  }
};

}  // namespace

FileRemoval& system_file_removal() {
  static HostFileRemoval instance;
  return instance;
}

}  // namespace ky::platform
