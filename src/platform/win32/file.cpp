// Files through CreateFileW, shared for reading, writing and deletion but
// when held for reading, with verbatim paths.
#include "platform/file.h"

#include "platform/win32/system_calls.h"
#include "platform/win32/win32_entry.h"
#include "platform/win32/win32_text.h"

namespace ky::platform {

// What a File owns, kept behind a unique_ptr. Every operation below reaches the system handle
// through it without checking for null, so a File that was closed or moved from can only be
// destroyed, closed again or assigned to.
struct File::Handle {
  win32::Handle handle;
  bool append = false;
};

File::File(std::unique_ptr<Handle> handle) : handle_(std::move(handle)) {}
// The moves and the destructor are defaulted here, where Handle is a complete type: unique_ptr
// must see its definition to delete it.
File::File(File&&) noexcept = default;
File& File::operator=(File&&) noexcept = default;
File::~File() = default;

Outcome<File> File::open(const std::filesystem::path& path, OpenMode mode, LinkAtPath link) {
  // Windows checks every use of a handle against the rights it was opened
  // with (Wine checks none): the link check and size() read attributes,
  // which writing alone does not allow.
  DWORD access = GENERIC_READ;
  DWORD disposition = OPEN_EXISTING;
  DWORD sharing = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
  switch (mode) {
    case OpenMode::read: break;
    case OpenMode::read_held: sharing = FILE_SHARE_READ; break;
    case OpenMode::append:
      access = FILE_APPEND_DATA | FILE_READ_ATTRIBUTES | SYNCHRONIZE;
      disposition = OPEN_ALWAYS;
      break;
    case OpenMode::create_truncate: access = GENERIC_WRITE | FILE_READ_ATTRIBUTES; disposition = CREATE_ALWAYS; break;
    case OpenMode::read_write: access = GENERIC_READ | GENERIC_WRITE; break;
    case OpenMode::read_write_create: access = GENERIC_READ | GENERIC_WRITE; disposition = OPEN_ALWAYS; break;
  }
  const DWORD flags = FILE_ATTRIBUTE_NORMAL | (link == LinkAtPath::refuse ? FILE_FLAG_OPEN_REPARSE_POINT : 0);
  win32::Handle handle(win32::system_calls().create_file(win32::verbatim(path).c_str(), access, sharing, nullptr,
                                                         disposition, flags, nullptr));
  if (!handle.valid()) return fail(win32::last_error_text());
  if (link == LinkAtPath::refuse) {
    // Opened as itself: a link standing there is refused, not written.
    // A cloud placeholder is the file it stands for, not a link.
    auto word = win32::handle_attributes(handle.get());
    if (!word) return fail(word.error());
    if ((*word & FILE_ATTRIBUTE_REPARSE_POINT) != 0) return fail(win32::error_text(ERROR_CANT_ACCESS_FILE));
  }
  auto owned = std::make_unique<Handle>();
  owned->handle = std::move(handle);
  owned->append = mode == OpenMode::append;
  return File(std::move(owned));
}

Outcome<std::uint64_t> File::size() const {
  LARGE_INTEGER size{};
  if (!win32::system_calls().get_file_size(handle_->handle.get(), &size)) return fail(win32::last_error_text());
  return static_cast<std::uint64_t>(size.QuadPart);
}

Outcome<void> File::read_exact_at(std::uint64_t offset, std::span<std::byte> buffer) const {
  std::size_t done = 0;
  while (done < buffer.size()) {
    OVERLAPPED at{};
    const std::uint64_t position = offset + done;
    at.Offset = static_cast<DWORD>(position & 0xFFFFFFFFu);
    at.OffsetHigh = static_cast<DWORD>(position >> 32);
    DWORD got = 0;
    const DWORD wanted = static_cast<DWORD>(std::min<std::size_t>(buffer.size() - done, 1u << 30));
    if (!win32::system_calls().read_file(handle_->handle.get(), buffer.data() + done, wanted, &got, &at)) {
      const DWORD error = ::GetLastError();
      if (error == ERROR_HANDLE_EOF) return fail("failed to fill whole buffer");
      return fail(win32::error_text(error));
    }
    if (got == 0) return fail("failed to fill whole buffer");
    done += got;
  }
  return {};
}

Outcome<std::size_t> File::read_some(std::span<std::byte> buffer) {
  DWORD got = 0;
  const DWORD wanted = static_cast<DWORD>(std::min<std::size_t>(buffer.size(), 1u << 30));
  if (!win32::system_calls().read_file(handle_->handle.get(), buffer.data(), wanted, &got, nullptr)) {
    const DWORD error = ::GetLastError();
    if (error == ERROR_HANDLE_EOF || error == ERROR_BROKEN_PIPE) return std::size_t{0};
    return fail(win32::error_text(error));
  }
  return static_cast<std::size_t>(got);
}

Outcome<void> File::write_all(std::span<const std::byte> data) {
  std::size_t done = 0;
  while (done < data.size()) {
    DWORD put = 0;
    const DWORD wanted = static_cast<DWORD>(std::min<std::size_t>(data.size() - done, 1u << 30));
    if (!win32::system_calls().write_file(handle_->handle.get(), data.data() + done, wanted, &put, nullptr)) {
      return fail(win32::last_error_text());
    }
    done += put;
  }
  return {};
}

Outcome<void> File::seek(std::uint64_t offset) {
  LARGE_INTEGER to{};
  to.QuadPart = static_cast<LONGLONG>(offset);
  if (!::SetFilePointerEx(handle_->handle.get(), to, nullptr, FILE_BEGIN)) return fail(win32::last_error_text());
  return {};
}

Outcome<void> File::truncate(std::uint64_t size) {
  FILE_END_OF_FILE_INFO end{};
  end.EndOfFile.QuadPart = static_cast<LONGLONG>(size);
  if (!win32::system_calls().set_file_information(handle_->handle.get(), FileEndOfFileInfo, &end, sizeof(end))) {
    return fail(win32::last_error_text());
  }
  return {};
}

Outcome<void> File::flush_to_disk() {
  if (!win32::system_calls().flush_file_buffers(handle_->handle.get())) return fail(win32::last_error_text());
  return {};
}

void File::close() { handle_.reset(); }

Outcome<void> rename_replacing(const std::filesystem::path& from, const std::filesystem::path& to) {
  const std::wstring source = win32::verbatim(from);
  const std::wstring destination = win32::verbatim(to);
  // Write-through makes the call return only once the move has reached the disk. Without
  // MOVEFILE_COPY_ALLOWED, a move to another volume fails rather than turning into a copy and a
  // deletion.
  if (!win32::while_busy([&] {
        return ::MoveFileExW(source.c_str(), destination.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0;
      })) {
    return fail(win32::last_error_text());
  }
  return {};
}

Outcome<void> copy_file(const std::filesystem::path& from, const std::filesystem::path& to, ExistingFile existing) {
  const std::wstring source = win32::verbatim(from);
  const std::wstring destination = win32::verbatim(to);
  // CopyFileW's last argument says whether to fail when the destination exists; FALSE overwrites
  // it.
  const BOOL refuse = existing == ExistingFile::refuse ? TRUE : FALSE;
  if (!win32::while_busy([&] { return ::CopyFileW(source.c_str(), destination.c_str(), refuse) != 0; })) {
    return fail(win32::last_error_text());
  }
  return {};
}

// Windows starts a program by its name; nothing to do.
Outcome<void> make_executable(const std::filesystem::path&) { return {}; }

}  // namespace ky::platform
