#include "platform/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <system_error>

#include "common/system_error.h"
#include "platform/host/posix_error.h"

namespace ky::platform {

struct File::Handle {
  int fd = -1;
  ~Handle() {
    if (fd >= 0) ::close(fd);
  }
};

File::File(std::unique_ptr<Handle> handle) : handle_(std::move(handle)) {}
File::File(File&&) noexcept = default;
File& File::operator=(File&&) noexcept = default;
File::~File() = default;

Outcome<File> File::open(const std::filesystem::path& path, OpenMode mode, LinkAtPath link) {
  int flags = O_CLOEXEC | (link == LinkAtPath::refuse ? O_NOFOLLOW : 0);
  switch (mode) {
    case OpenMode::read:
    case OpenMode::read_held: flags |= O_RDONLY; break;
    case OpenMode::append: flags |= O_WRONLY | O_APPEND | O_CREAT; break;
    case OpenMode::create_truncate: flags |= O_WRONLY | O_CREAT | O_TRUNC; break;
    case OpenMode::read_write: flags |= O_RDWR; break;
    case OpenMode::read_write_create: flags |= O_RDWR | O_CREAT; break;
  }
  const int fd = ::open(path.c_str(), flags, 0666);
  if (fd < 0) return fail(host::last_errno_text());
  auto handle = std::make_unique<Handle>();
  handle->fd = fd;
  return File(std::move(handle));
}

Outcome<std::uint64_t> File::size() const {
  struct stat info {};
  if (::fstat(handle_->fd, &info) != 0) return fail(host::last_errno_text());
  return static_cast<std::uint64_t>(info.st_size);
}

Outcome<void> File::read_exact_at(std::uint64_t offset, std::span<std::byte> buffer) const {
  std::size_t done = 0;
  while (done < buffer.size()) {
    const ssize_t got = ::pread(handle_->fd, buffer.data() + done, buffer.size() - done,
                                static_cast<off_t>(offset + done));
    if (got < 0) {
      if (errno == EINTR) continue;
      return fail(host::last_errno_text());
    }
    if (got == 0) return fail("failed to fill whole buffer");
    done += static_cast<std::size_t>(got);
  }
  return {};
}

Outcome<std::size_t> File::read_some(std::span<std::byte> buffer) {
  for (;;) {
    const ssize_t got = ::read(handle_->fd, buffer.data(), buffer.size());
    if (got >= 0) return static_cast<std::size_t>(got);
    if (errno != EINTR) return fail(host::last_errno_text());
  }
}

Outcome<void> File::write_all(std::span<const std::byte> data) {
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t put = ::write(handle_->fd, data.data() + done, data.size() - done);
    if (put < 0) {
      if (errno == EINTR) continue;
      return fail(host::last_errno_text());
    }
    done += static_cast<std::size_t>(put);
  }
  return {};
}

Outcome<void> File::seek(std::uint64_t offset) {
  if (::lseek(handle_->fd, static_cast<off_t>(offset), SEEK_SET) < 0) return fail(host::last_errno_text());
  return {};
}

Outcome<void> File::truncate(std::uint64_t size) {
  if (::ftruncate(handle_->fd, static_cast<off_t>(size)) != 0) return fail(host::last_errno_text());
  return {};
}

Outcome<void> File::flush_to_disk() {
  if (::fsync(handle_->fd) != 0) return fail(host::last_errno_text());
  return {};
}

void File::close() { handle_.reset(); }

Outcome<void> rename_replacing(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return fail(host::last_errno_text());
  return {};
}

Outcome<void> copy_file(const std::filesystem::path& from, const std::filesystem::path& to, ExistingFile existing) {
  std::error_code error;
  std::filesystem::copy_file(from, to,
                             existing == ExistingFile::replace ? std::filesystem::copy_options::overwrite_existing
                                                               : std::filesystem::copy_options::none,
                             error);
  if (error) return fail(system_error_text(error));
  return {};
}

Outcome<void> make_executable(const std::filesystem::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return fail(host::last_errno_text());
  // Execute wherever reading is allowed, as a compiler's output would be.
  const mode_t readable = info.st_mode & (S_IRUSR | S_IRGRP | S_IROTH);
  if (::chmod(path.c_str(), (info.st_mode & 07777) | (readable >> 2)) != 0) return fail(host::last_errno_text());
  return {};
}

}  // namespace ky::platform
