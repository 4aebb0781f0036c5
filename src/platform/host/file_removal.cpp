// Host file removal: lstat, opendir/readdir, unlink and rmdir. A symbolic
// link is the host's reparse point; it is always removed with unlink.
#include "platform/file_removal.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "platform/host/posix_error.h"

namespace ky::platform {
namespace {

class HostFolderListing final : public FolderListing {
 public:
  HostFolderListing(DIR* handle, std::filesystem::path folder) : handle_(handle), folder_(std::move(folder)) {}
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
      return std::optional<std::filesystem::path>(folder_ / entry->d_name);
    }
  }

 private:
  DIR* handle_;
  std::filesystem::path folder_;
};

class HostFileRemoval final : public FileRemoval {
 public:
  Outcome<std::optional<std::uint32_t>> own_attributes(const std::filesystem::path& path) override {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) {
      if (errno == ENOENT || errno == ENOTDIR) return std::optional<std::uint32_t>();
      return fail(host::last_errno_text());
    }
    if (S_ISLNK(info.st_mode)) {
      struct stat target {};
      const bool folder_link = ::stat(path.c_str(), &target) == 0 && S_ISDIR(target.st_mode);
      return std::optional<std::uint32_t>(file_attribute::reparse_point |
                                          (folder_link ? file_attribute::directory : 0u));
    }
    auto word = system_file_attributes().get(path);
    if (!word) return fail(word.error());
    return std::optional<std::uint32_t>(*word);
  }

  Outcome<std::unique_ptr<FolderListing>> list_folder(const std::filesystem::path& folder) override {
    DIR* handle = ::opendir(folder.c_str());
    if (handle == nullptr) return fail(host::last_errno_text());
    return std::make_unique<HostFolderListing>(handle, folder);
  }

  Outcome<void> remove_link(const std::filesystem::path& path, bool) override { return unlink_entry(path); }
  Outcome<void> remove_file(const std::filesystem::path& path) override { return unlink_entry(path); }

  Outcome<void> remove_empty_folder(const std::filesystem::path& path) override {
    if (::rmdir(path.c_str()) != 0) return fail(host::last_errno_text());
    return {};
  }

 private:
  static Outcome<void> unlink_entry(const std::filesystem::path& path) {
    if (::unlink(path.c_str()) != 0) return fail(host::last_errno_text());
    return {};
  }
};

}  // namespace

FileRemoval& system_file_removal() {
  static HostFileRemoval instance;
  return instance;
}

}  // namespace ky::platform
