// Removal relative to a folder held open. The held folder is opened without
// sharing deletion, so nobody can rename or replace it while it is held,
// and its entries are reached by its place plus one name: the final path
// of the folder opened by path, and below it each parent's place plus the
// subfolder's name. An entry is
// looked at by that name without following it, and only a name surrogate
// (symbolic link, junction, mount point) counts as a link: a cloud
// placeholder is the file or folder it stands for. A link is deleted by
// that name (DeleteFileW, RemoveDirectoryW), which takes a link itself,
// never what it points to. A subfolder is entered only when the folder held
// after opening it has the file ID the listing shows at that name.
#include "platform/file_removal.h"

#include <vector>

#include "platform/win32/system_calls.h"
#include "platform/win32/win32_entry.h"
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
  auto word = win32::handle_attributes(handle);
  if (!word) return fail(word.error());
  return static_cast<std::uint32_t>(*word);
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
        if (!win32::system_calls().get_file_information_ex(folder_.get(), kind, buffer_.data(), static_cast<DWORD>(buffer_.size()))) {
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
  Win32OpenFolder(Handle handle, std::filesystem::path path, std::wstring base)
      : handle_(std::move(handle)), path_(std::move(path)), base_(std::move(base)) {}

  // Holds a folder opened by its path once Windows has said where it is: a
  // folder whose place is unknown has no base to reach its entries by.
  static Outcome<std::unique_ptr<OpenFolder>> hold(Handle handle, std::filesystem::path path) {
    auto base = win32::entry_base(handle.get());
    if (!base) return fail(base.error());
    return std::make_unique<Win32OpenFolder>(std::move(handle), std::move(path), std::move(*base));
  }

  const std::filesystem::path& path() const override { return path_; }

  Outcome<std::filesystem::path> real_path() override { return win32::final_path(handle_.get()); }

  Outcome<std::unique_ptr<FolderListing>> list() override {
    // A listing of its own, so this folder's handle stays free.
    Handle listing(win32::system_calls().reopen_file(handle_.get(), FILE_LIST_DIRECTORY | SYNCHRONIZE, share_all, as_itself));
    if (!listing.valid()) return fail(win32::last_error_text());
    return std::make_unique<Win32Listing>(std::move(listing));
  }

  Outcome<std::optional<std::uint32_t>> attributes(const std::filesystem::path& name) override {
    auto path = entry(name);
    if (!path) return fail(path.error());
    auto word = win32::entry_attributes(*path);
    if (!word) return fail(word.error());
    if (!*word) return std::optional<std::uint32_t>();
    return std::optional<std::uint32_t>(static_cast<std::uint32_t>(**word));
  }

  Outcome<OpenedFolder> open_folder(const std::filesystem::path& name) override {
    auto looked = attributes(name);
    if (!looked) return fail(looked.error());
    if (!*looked) return OpenedFolder(NothingThere{});
    if ((**looked & FILE_ATTRIBUTE_REPARSE_POINT) != 0 || (**looked & FILE_ATTRIBUTE_DIRECTORY) == 0) {
      return OpenedFolder(NotAFolder{**looked});
    }
    auto handle = open_entry(name, FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES | SYNCHRONIZE,
                             FILE_SHARE_READ | FILE_SHARE_WRITE);
    if (!handle) return fail(handle.error());
    if (!handle->valid()) {
      const DWORD error = ::GetLastError();
      if (missing(error)) return OpenedFolder(NothingThere{});
      return fail(win32::error_text(error));
    }
    auto word = attributes_of(handle->get());
    if (!word) return fail(word.error());
    if ((*word & FILE_ATTRIBUTE_REPARSE_POINT) != 0 || (*word & FILE_ATTRIBUTE_DIRECTORY) == 0) {
      return OpenedFolder(NotAFolder{*word});
    }
    // The folder held must be the one the listing shows at this name, not
    // one a link leads to (Wine follows some links it was asked not to): a
    // link is a link. Compared by file ID and by final path in one spelling
    // (Windows spells it with \\?\ only past a certain length).
    auto same = win32::is_entry_of(handle_.get(), name.wstring(), handle->get());
    if (!same) return fail(same.error());
    if (!*same) return OpenedFolder(NotAFolder{*word | FILE_ATTRIBUTE_REPARSE_POINT});
    // Known by its ID to be this folder's entry, and held (as this folder
    // is) so that it cannot be renamed: its place is this one's plus the
    // name, which Windows cannot always spell back (Wine gives up past 260
    // characters).
    return OpenedFolder(
        std::make_unique<Win32OpenFolder>(std::move(*handle), path_ / name, base_ + name.wstring() + L'\\'));
  }

  Outcome<void> make_writable(const std::filesystem::path& name) override {
    auto handle = open_entry(name, FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES);
    if (!handle) return fail(handle.error());
    if (!handle->valid()) return fail(win32::last_error_text());
    FILE_BASIC_INFO basic{};
    if (!win32::system_calls().get_file_information_ex(handle->get(), FileBasicInfo, &basic, sizeof(basic))) {
      return fail(win32::last_error_text());
    }
    basic.FileAttributes &= ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY);
    if (basic.FileAttributes == 0) basic.FileAttributes = FILE_ATTRIBUTE_NORMAL;
    if (!win32::system_calls().set_file_information(handle->get(), FileBasicInfo, &basic, sizeof(basic))) {
      return fail(win32::last_error_text());
    }
    return {};
  }

  Outcome<void> remove_link(const std::filesystem::path& name, bool folder_link) override {
    if (!folder_link) return remove_file_entry(name);
    auto removed = remove_folder_entry(name);
    // Wine takes a Unix folder link for its target's folder there, and
    // deletes it as the link it is only as a file.
    if (!removed) {
      if (auto path = entry(name); path && ::DeleteFileW(path->c_str())) return {};
    }
    return removed;
  }
  Outcome<void> remove_file(const std::filesystem::path& name) override { return remove_file_entry(name); }
  Outcome<void> remove_empty_folder(const std::filesystem::path& name) override {
    // Windows refuses to remove a read-only folder, however empty.
    auto word = attributes(name);
    if (word && *word && (**word & FILE_ATTRIBUTE_READONLY) != 0 && (**word & FILE_ATTRIBUTE_REPARSE_POINT) == 0) {
      if (auto opened = make_writable(name); !opened) return opened;
    }
    return remove_folder_entry(name);
  }

 private:
  // Where the entry `name` is: the held folder's place plus the name.
  Outcome<std::wstring> entry(const std::filesystem::path& name) const { return base_ + name.wstring(); }

  // An invalid handle leaves the system's error for the caller to read.
  Outcome<Handle> open_entry(const std::filesystem::path& name, DWORD access, DWORD share = share_all) const {
    auto path = entry(name);
    if (!path) return fail(path.error());
    return Handle(win32::system_calls().create_file(path->c_str(), access, share, nullptr, OPEN_EXISTING, as_itself, nullptr));
  }

  Outcome<void> remove_file_entry(const std::filesystem::path& name) {
    auto path = entry(name);
    if (!path) return fail(path.error());
    if (!win32::while_busy([&] { return ::DeleteFileW(path->c_str()) != 0; })) return fail(win32::last_error_text());
    return {};
  }
  // An empty folder, or a folder link or junction itself.
  Outcome<void> remove_folder_entry(const std::filesystem::path& name) {
    auto path = entry(name);
    if (!path) return fail(path.error());
    if (!win32::while_busy([&] { return ::RemoveDirectoryW(path->c_str()) != 0; })) {
      return fail(win32::last_error_text());
    }
    return {};
  }

  Handle handle_;
  std::filesystem::path path_;
  std::wstring base_;  // verbatim, ending in '\\'
};

class Win32FileRemoval final : public FileRemoval {
 public:
  Outcome<std::unique_ptr<OpenFolder>> open_folder(const std::filesystem::path& folder) override {
    // Held without sharing deletion: while it is held, nobody renames it or
    // puts something else in its place.
    Handle handle(win32::system_calls().create_file(win32::verbatim(folder).c_str(), FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES | SYNCHRONIZE,
                                FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS,
                                nullptr));
    if (!handle.valid()) return fail(win32::last_error_text());
    auto word = attributes_of(handle.get());
    if (!word) return fail(word.error());
    if ((*word & FILE_ATTRIBUTE_DIRECTORY) == 0) return fail(win32::error_text(ERROR_DIRECTORY));
    return Win32OpenFolder::hold(std::move(handle), folder);
  }
};

}  // namespace

FileRemoval& system_file_removal() {
  static Win32FileRemoval instance;
  return instance;
}

}  // namespace ky::platform
