// Removal relative to a folder held open. The held folder is opened without
// sharing deletion, so nobody can rename or replace it while it is held,
// and its entries are reached by its final path plus one name. An entry is
// looked at by that name without following it (GetFileAttributesW reports
// a link or junction as a reparse point), and deleted by that name
// (DeleteFileW, RemoveDirectoryW), which takes a link itself, never what it
// points to. A subfolder is entered only when the folder held after opening
// it is the one at that name.
#include "platform/file_removal.h"

#include <vector>

#include "platform/win32/win32_text.h"

namespace ky::platform {
namespace {

using win32::Handle;

constexpr DWORD share_all = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
// Every entry as itself, folders included.
constexpr DWORD as_itself = FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT;

bool missing(DWORD error) {
  return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND || error == ERROR_INVALID_DRIVE ||
         error == ERROR_BAD_NETPATH || error == ERROR_BAD_NET_NAME;
}

Outcome<std::uint32_t> attributes_of(HANDLE handle) {
  FILE_BASIC_INFO basic{};
  if (!::GetFileInformationByHandleEx(handle, FileBasicInfo, &basic, sizeof(basic))) {
    return fail(win32::last_error_text());
  }
  return static_cast<std::uint32_t>(basic.FileAttributes);
}

class Win32Listing final : public FolderListing {
 public:
  explicit Win32Listing(Handle folder) : folder_(std::move(folder)), buffer_(64 * 1024) {}

  Outcome<std::optional<std::filesystem::path>> next() override {
    for (;;) {
      if (!current_) {
        if (done_) return std::optional<std::filesystem::path>();
        const auto kind = first_ ? FileIdBothDirectoryRestartInfo : FileIdBothDirectoryInfo;
        first_ = false;
        if (!::GetFileInformationByHandleEx(folder_.get(), kind, buffer_.data(), static_cast<DWORD>(buffer_.size()))) {
          const DWORD error = ::GetLastError();
          if (error == ERROR_NO_MORE_FILES) {
            done_ = true;
            return std::optional<std::filesystem::path>();
          }
          return fail(win32::error_text(error));
        }
        current_ = reinterpret_cast<const FILE_ID_BOTH_DIR_INFO*>(buffer_.data());
      }
      const FILE_ID_BOTH_DIR_INFO* entry = current_;
      current_ = entry->NextEntryOffset == 0
                     ? nullptr
                     : reinterpret_cast<const FILE_ID_BOTH_DIR_INFO*>(reinterpret_cast<const std::byte*>(entry) +
                                                                      entry->NextEntryOffset);
      const std::wstring name(entry->FileName, entry->FileNameLength / sizeof(wchar_t));
      if (name == L"." || name == L"..") continue;
      return std::optional<std::filesystem::path>(std::filesystem::path(name));
    }
  }

 private:
  Handle folder_;
  std::vector<std::byte> buffer_;
  const FILE_ID_BOTH_DIR_INFO* current_ = nullptr;
  bool first_ = true;
  bool done_ = false;
};

class Win32OpenFolder final : public OpenFolder {
 public:
  Win32OpenFolder(Handle handle, std::filesystem::path path) : handle_(std::move(handle)), path_(std::move(path)) {}

  const std::filesystem::path& path() const override { return path_; }

  Outcome<std::filesystem::path> real_path() override {
    auto found = win32::final_path(handle_.get());
    if (found.empty()) return fail(win32::last_error_text());
    return found;
  }

  Outcome<std::unique_ptr<FolderListing>> list() override {
    // A listing of its own, so this folder's handle stays free.
    Handle listing(::CreateFileW(entry(L"").c_str(), FILE_LIST_DIRECTORY | SYNCHRONIZE, share_all, nullptr,
                                 OPEN_EXISTING, as_itself, nullptr));
    if (!listing.valid()) return fail(win32::last_error_text());
    return std::make_unique<Win32Listing>(std::move(listing));
  }

  Outcome<std::optional<std::uint32_t>> attributes(const std::filesystem::path& name) override {
    const DWORD word = ::GetFileAttributesW(entry(name.wstring()).c_str());
    if (word == INVALID_FILE_ATTRIBUTES) {
      const DWORD error = ::GetLastError();
      if (missing(error)) return std::optional<std::uint32_t>();
      return fail(win32::error_text(error));
    }
    return std::optional<std::uint32_t>(static_cast<std::uint32_t>(word));
  }

  Outcome<OpenedFolder> open_folder(const std::filesystem::path& name) override {
    auto looked = attributes(name);
    if (!looked) return fail(looked.error());
    if (!*looked) return OpenedFolder(NothingThere{});
    if ((**looked & FILE_ATTRIBUTE_REPARSE_POINT) != 0 || (**looked & FILE_ATTRIBUTE_DIRECTORY) == 0) {
      return OpenedFolder(NotAFolder{**looked});
    }
    Handle handle = open_entry(name, FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES | SYNCHRONIZE,
                               FILE_SHARE_READ | FILE_SHARE_WRITE);
    if (!handle.valid()) {
      const DWORD error = ::GetLastError();
      if (missing(error)) return OpenedFolder(NothingThere{});
      return fail(win32::error_text(error));
    }
    auto word = attributes_of(handle.get());
    if (!word) return fail(word.error());
    if ((*word & FILE_ATTRIBUTE_REPARSE_POINT) != 0 || (*word & FILE_ATTRIBUTE_DIRECTORY) == 0) {
      return OpenedFolder(NotAFolder{*word});
    }
    // The folder held must be the one at this name, not one a link leads to
    // (Wine follows some links it was asked not to): a link is a link.
    if (!win32::same_path(win32::final_path(handle.get()), win32::final_path(handle_.get()) / name)) {
      return OpenedFolder(NotAFolder{*word | FILE_ATTRIBUTE_REPARSE_POINT});
    }
    const std::filesystem::path shown = path_ / name;
    return OpenedFolder(std::make_unique<Win32OpenFolder>(std::move(handle), shown));
  }

  Outcome<void> make_writable(const std::filesystem::path& name) override {
    Handle handle = open_entry(name, FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES);
    if (!handle.valid()) return fail(win32::last_error_text());
    FILE_BASIC_INFO basic{};
    if (!::GetFileInformationByHandleEx(handle.get(), FileBasicInfo, &basic, sizeof(basic))) {
      return fail(win32::last_error_text());
    }
    basic.FileAttributes &= ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY);
    if (basic.FileAttributes == 0) basic.FileAttributes = FILE_ATTRIBUTE_NORMAL;
    if (!::SetFileInformationByHandle(handle.get(), FileBasicInfo, &basic, sizeof(basic))) {
      return fail(win32::last_error_text());
    }
    return {};
  }

  Outcome<void> remove_link(const std::filesystem::path& name, bool folder_link) override {
    if (!folder_link) return remove_file_entry(name);
    auto removed = remove_folder_entry(name);
    // Wine takes a Unix folder link for its target's folder there, and
    // deletes it as the link it is only as a file.
    if (!removed && ::DeleteFileW(entry(name.wstring()).c_str())) return {};
    return removed;
  }
  Outcome<void> remove_file(const std::filesystem::path& name) override { return remove_file_entry(name); }
  Outcome<void> remove_empty_folder(const std::filesystem::path& name) override { return remove_folder_entry(name); }

 private:
  std::wstring entry(const std::wstring& name) const {
    std::wstring base = win32::verbatim(win32::final_path(handle_.get()));
    if (name.empty()) return base;
    if (!base.ends_with(L'\\')) base += L'\\';
    return base + name;
  }

  Handle open_entry(const std::filesystem::path& name, DWORD access, DWORD share = share_all) const {
    return Handle(
        ::CreateFileW(entry(name.wstring()).c_str(), access, share, nullptr, OPEN_EXISTING, as_itself, nullptr));
  }

  Outcome<void> remove_file_entry(const std::filesystem::path& name) {
    if (!::DeleteFileW(entry(name.wstring()).c_str())) return fail(win32::last_error_text());
    return {};
  }
  // An empty folder, or a folder link or junction itself.
  Outcome<void> remove_folder_entry(const std::filesystem::path& name) {
    if (!::RemoveDirectoryW(entry(name.wstring()).c_str())) return fail(win32::last_error_text());
    return {};
  }

  Handle handle_;
  std::filesystem::path path_;
};

class Win32FileRemoval final : public FileRemoval {
 public:
  Outcome<std::unique_ptr<OpenFolder>> open_folder(const std::filesystem::path& folder) override {
    // Held without sharing deletion: while it is held, nobody renames it or
    // puts something else in its place.
    Handle handle(::CreateFileW(win32::verbatim(folder).c_str(), FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES | SYNCHRONIZE,
                                FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS,
                                nullptr));
    if (!handle.valid()) return fail(win32::last_error_text());
    auto word = attributes_of(handle.get());
    if (!word) return fail(word.error());
    if ((*word & FILE_ATTRIBUTE_DIRECTORY) == 0) return fail(win32::error_text(ERROR_DIRECTORY));
    return std::make_unique<Win32OpenFolder>(std::move(handle), folder);
  }
};

}  // namespace

FileRemoval& system_file_removal() {
  static Win32FileRemoval instance;
  return instance;
}

}  // namespace ky::platform
