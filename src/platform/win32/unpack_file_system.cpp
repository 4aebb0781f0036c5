// The extraction's file system on Windows. A folder is held open without
// sharing deletion, so it cannot be renamed or replaced while it is held;
// its entries are reached by its final path (verbatim, so no name is
// reinterpreted) plus one name, and every entry is opened as itself
// (FILE_FLAG_OPEN_REPARSE_POINT), so a link or junction is never followed.
// A subfolder is entered only when the folder held after opening it has the
// file ID the listing shows at that name.
#include "platform/unpack_file_system.h"

#include <fmt/format.h>

#include "platform/win32/system_calls.h"
#include "platform/win32/win32_entry.h"
#include "platform/win32/win32_text.h"

namespace ky::platform {
namespace {

using win32::Handle;

constexpr DWORD share_all = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
constexpr DWORD as_itself = FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT;

FILETIME file_time(std::int64_t unix_seconds) {
  // 100-nanosecond steps since 1601-01-01.
  const std::int64_t ticks = (unix_seconds + 11'644'473'600LL) * 10'000'000LL;
  const auto value = static_cast<std::uint64_t>(ticks < 0 ? 0 : ticks);
  return FILETIME{static_cast<DWORD>(value & 0xFFFFFFFFu), static_cast<DWORD>(value >> 32)};
}

// The entry's own attribute word, a cloud placeholder counted as the file
// or folder it stands for.
Outcome<DWORD> attributes_at(const std::wstring& path) {
  auto word = win32::entry_attributes(path);
  if (!word) return fail(word.error());
  if (!*word) return fail(win32::error_text(ERROR_FILE_NOT_FOUND));
  return **word;
}

// A folder stays (and is the error); anything else goes, as itself, so
// the caller can try once more.
Outcome<void> remove_non_folder(const std::wstring& path) {
  auto found = attributes_at(path);
  if (!found) return fail(found.error());
  const DWORD word = *found;
  if ((word & FILE_ATTRIBUTE_DIRECTORY) != 0 && (word & FILE_ATTRIBUTE_REPARSE_POINT) == 0) {
    return fail(win32::error_text(ERROR_ALREADY_EXISTS));
  }
  // A read-only file is opened up through a handle to the entry itself; a
  // link goes as it is, and what it points to keeps its attributes.
  if ((word & FILE_ATTRIBUTE_READONLY) != 0 && (word & FILE_ATTRIBUTE_REPARSE_POINT) == 0) {
    Handle entry(win32::system_calls().create_file(path.c_str(), FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES, share_all, nullptr,
                               OPEN_EXISTING, as_itself, nullptr));
    FILE_BASIC_INFO basic{};
    if (entry.valid() && win32::system_calls().get_file_information_ex(entry.get(), FileBasicInfo, &basic, sizeof(basic))) {
      basic.FileAttributes &= ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY);
      if (basic.FileAttributes == 0) basic.FileAttributes = FILE_ATTRIBUTE_NORMAL;
      win32::system_calls().set_file_information(entry.get(), FileBasicInfo, &basic, sizeof(basic));
    }
  }
  // By name, as the removal does: a handle opened "as itself" reaches a
  // link's target under Wine.
  const bool folder_link = (word & FILE_ATTRIBUTE_DIRECTORY) != 0;
  if (!win32::while_busy([&] { return (folder_link ? ::RemoveDirectoryW(path.c_str()) : ::DeleteFileW(path.c_str())) != 0; })) {
    return fail(win32::last_error_text());
  }
  return {};
}

class Win32UnpackedFile final : public UnpackedFile {
 public:
  explicit Win32UnpackedFile(Handle handle) : handle_(std::move(handle)) {}

  Outcome<void> write(std::span<const std::byte> data) override {
    std::size_t done = 0;
    while (done < data.size()) {
      DWORD put = 0;
      const auto wanted = static_cast<DWORD>(std::min<std::size_t>(data.size() - done, 1u << 30));
      if (!win32::system_calls().write_file(handle_.get(), data.data() + done, wanted, &put, nullptr)) return fail(win32::last_error_text());
      done += put;
    }
    return {};
  }

  Outcome<void> finish(std::int64_t modified_unix_seconds) override {
    const FILETIME modified = file_time(modified_unix_seconds);
    const bool timed = win32::system_calls().set_file_time(handle_.get(), nullptr, nullptr, &modified) != 0;
    const DWORD error = ::GetLastError();
    if (!::CloseHandle(handle_.release())) return fail(win32::last_error_text());
    if (!timed) return fail(win32::error_text(error));
    return {};
  }

 private:
  Handle handle_;
};

class Win32UnpackFolder final : public UnpackFolder {
 public:
  Win32UnpackFolder(Handle handle, std::filesystem::path path, std::wstring base)
      : handle_(std::move(handle)), path_(std::move(path)), base_(std::move(base)) {}

  // Holds the folder once Windows has said where it is: without its final
  // path there is no base to put entries under, and none is guessed.
  static Outcome<std::unique_ptr<UnpackFolder>> hold(Handle handle, std::filesystem::path path) {
    auto base = win32::entry_base(handle.get());
    if (!base) return fail(base.error());
    return std::make_unique<Win32UnpackFolder>(std::move(handle), std::move(path), std::move(*base));
  }

  const std::filesystem::path& path() const override { return path_; }

  Outcome<void> create_directory(const std::filesystem::path& name) override {
    const std::wstring full = entry(name);
    if (::CreateDirectoryW(full.c_str(), nullptr)) return {};
    const DWORD error = ::GetLastError();
    // A folder, or a link open_folder then refuses.
    const auto word = attributes_at(full);
    if (error == ERROR_ALREADY_EXISTS && word && (*word & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) != 0) {
      return {};
    }
    return fail(win32::error_text(error));
  }

  Outcome<std::unique_ptr<UnpackFolder>> open_folder(const std::filesystem::path& name) override {
    const std::wstring full = entry(name);
    const auto word = attributes_at(full);
    if (!word) return fail(word.error());
    if ((*word & FILE_ATTRIBUTE_REPARSE_POINT) != 0) return fail(win32::error_text(ERROR_CANT_ACCESS_FILE));
    if ((*word & FILE_ATTRIBUTE_DIRECTORY) == 0) return fail(win32::error_text(ERROR_DIRECTORY));
    Handle handle(win32::system_calls().create_file(full.c_str(), FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES | SYNCHRONIZE,
                                FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, as_itself, nullptr));
    if (!handle.valid()) return fail(win32::last_error_text());
    // Whatever the attributes said, the folder held must be the one the
    // listing shows at this name and not one a link leads to (Wine follows
    // some links it was asked not to). Compared by file ID and by final
    // path in one spelling (Windows spells it with \\?\ only past a
    // certain length).
    auto same = win32::is_entry_of(handle_.get(), name.wstring(), handle.get());
    if (!same) return fail(same.error());
    if (!*same) return fail(win32::error_text(ERROR_CANT_ACCESS_FILE));
    // Known by its ID to be this folder's entry, and held (as this folder
    // is) so that it cannot be renamed: its place is this one's plus the
    // name, which Windows cannot always spell back (Wine gives up past 260
    // characters).
    return std::make_unique<Win32UnpackFolder>(std::move(handle), path_ / name, base_ + name.wstring() + L'\\');
  }

  Outcome<std::unique_ptr<UnpackedFile>> create_file(const std::filesystem::path& name, bool) override {
    const std::wstring full = entry(name);
    const auto create = [&] {
      return Handle(win32::system_calls().create_file(full.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                                  CREATE_NEW, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    };
    Handle handle = create();
    if (!handle.valid() && (::GetLastError() == ERROR_FILE_EXISTS || ::GetLastError() == ERROR_ALREADY_EXISTS)) {
      if (auto removed = remove_non_folder(full); !removed) return fail(removed.error());
      // A file another program still held is gone only when it lets go.
      win32::while_busy([&] {
        handle = create();
        return handle.valid();
      });
    }
    if (!handle.valid()) return fail(win32::last_error_text());
    return std::make_unique<Win32UnpackedFile>(std::move(handle));
  }

  Outcome<void> create_symlink(const std::filesystem::path& name, std::string_view target) override {
    const std::wstring full = entry(name);
    const std::wstring to = win32::to_wide(target);
    const auto make = [&] {
      return win32::system_calls().create_symbolic_link(full.c_str(), to.c_str(),
                                                        SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE) != 0;
    };
    // A system may answer success and make nothing (Wine does): only a
    // reparse point found at the name counts as the link made.
    const auto made = [&]() -> Outcome<void> {
      const DWORD attributes = ::GetFileAttributesW(full.c_str());
      if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) return {};
      return fail("the system reported the symbolic link made, but there is none");
    };
    if (make()) return made();
    DWORD error = ::GetLastError();
    if (error == ERROR_ALREADY_EXISTS) {
      if (auto removed = remove_non_folder(full); !removed) return fail(removed.error());
      if (make()) return made();
      error = ::GetLastError();
    }
    // Without Developer Mode or the right to make links, Windows refuses.
    if (error == ERROR_PRIVILEGE_NOT_HELD) {
      return fail(fmt::format("Windows no permite crear el vínculo simbólico sin el modo de desarrollador activado ni "
                              "permisos de administrador: {}",
                              win32::error_text(error)));
    }
    return fail(win32::error_text(error));
  }

  Outcome<void> create_hard_link(UnpackFolder& source, const std::filesystem::path& existing,
                                 const std::filesystem::path& name) override {
    const std::wstring from = static_cast<Win32UnpackFolder&>(source).entry(existing);
    const std::wstring full = entry(name);
    if (::CreateHardLinkW(full.c_str(), from.c_str(), nullptr)) return {};
    if (::GetLastError() != ERROR_ALREADY_EXISTS) return fail(win32::last_error_text());
    if (auto removed = remove_non_folder(full); !removed) return fail(removed.error());
    if (!::CreateHardLinkW(full.c_str(), from.c_str(), nullptr)) return fail(win32::last_error_text());
    return {};
  }

  Outcome<void> rename_file(const std::filesystem::path& from, const std::filesystem::path& to) override {
    const std::wstring source = entry(from);
    const std::wstring full = entry(to);
    // MoveFileEx would replace a file but not a link to a folder; whatever
    // non-folder stands there goes first, as itself.
    if (::GetFileAttributesW(full.c_str()) != INVALID_FILE_ATTRIBUTES) {
      if (auto removed = remove_non_folder(full); !removed) return fail(removed.error());
    }
    bool moved = false;
    win32::while_busy([&] {
      moved = ::MoveFileExW(source.c_str(), full.c_str(), MOVEFILE_REPLACE_EXISTING) != 0;
      return moved;
    });
    if (!moved) return fail(win32::last_error_text());
    return {};
  }

  Outcome<void> set_modified_time(const std::filesystem::path& name, std::int64_t modified_unix_seconds) override {
    Handle handle(win32::system_calls().create_file(entry(name).c_str(), FILE_WRITE_ATTRIBUTES, share_all, nullptr, OPEN_EXISTING,
                                as_itself, nullptr));
    if (!handle.valid()) return fail(win32::last_error_text());
    const FILETIME modified = file_time(modified_unix_seconds);
    if (!win32::system_calls().set_file_time(handle.get(), nullptr, nullptr, &modified)) return fail(win32::last_error_text());
    return {};
  }

 private:
  std::wstring entry(const std::filesystem::path& name) const { return base_ + name.wstring(); }

  Handle handle_;
  std::filesystem::path path_;
  std::wstring base_;
};

class Win32UnpackFileSystem final : public UnpackFileSystem {
 public:
  std::size_t parallel_closes() const override { return system_parallel_closes; }
  Outcome<std::unique_ptr<UnpackFolder>> open_target(const std::filesystem::path& folder) override {
    Handle handle(win32::system_calls().create_file(win32::verbatim(folder).c_str(), FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES | SYNCHRONIZE,
                                FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS,
                                nullptr));
    if (!handle.valid()) return fail(win32::last_error_text());
    return Win32UnpackFolder::hold(std::move(handle), folder);
  }
};

}  // namespace

UnpackFileSystem& system_unpack_file_system() {
  static Win32UnpackFileSystem instance;
  return instance;
}

}  // namespace ky::platform
