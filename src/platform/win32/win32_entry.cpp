#include "platform/win32/win32_entry.h"

#include <winternl.h>

#include <array>
#include <cstddef>

#include <fmt/format.h>

#include "platform/win32/system_calls.h"
#include "platform/win32/win32_text.h"

namespace ky::platform::win32 {
namespace {

constexpr DWORD share_all = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

bool missing(DWORD error) {
  return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND || error == ERROR_INVALID_DRIVE ||
         error == ERROR_BAD_NETPATH || error == ERROR_BAD_NET_NAME;
}

// The directory query of the native layer: the Win32 one takes no name, so
// finding one entry would mean reading the whole listing.
using QueryDirectory = NTSTATUS(NTAPI*)(HANDLE, HANDLE, void*, void*, IO_STATUS_BLOCK*, void*, ULONG, int, BOOLEAN,
                                        UNICODE_STRING*, BOOLEAN);
using StatusToError = ULONG(NTAPI*)(NTSTATUS);
constexpr int file_id_both_directory_information = 37;
constexpr NTSTATUS status_no_such_file = static_cast<NTSTATUS>(0xC000000F);
constexpr NTSTATUS status_no_more_files = static_cast<NTSTATUS>(0x80000006);

template <class Function>
Function from_ntdll(const char* name) {
  return reinterpret_cast<Function>(reinterpret_cast<void*>(::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), name)));
}

// The file ID the folder's listing shows at `name`; nullopt when it shows
// nothing there.
Outcome<std::optional<LONGLONG>> listed_id(HANDLE folder, const std::wstring& name) {
  static const auto query = from_ntdll<QueryDirectory>("NtQueryDirectoryFile");
  static const auto to_error = from_ntdll<StatusToError>("RtlNtStatusToDosError");
  if (query == nullptr || to_error == nullptr) return fail(error_text(ERROR_PROC_NOT_FOUND));
  // A handle of its own: the name given to a query holds for every later
  // query on the same handle.
  Handle listing(system_calls().reopen_file(folder, FILE_LIST_DIRECTORY | SYNCHRONIZE, share_all, FILE_FLAG_BACKUP_SEMANTICS));
  if (!listing.valid()) return fail(last_error_text());
  std::wstring mask = name;
  UNICODE_STRING pattern{static_cast<USHORT>(mask.size() * sizeof(wchar_t)),
                         static_cast<USHORT>(mask.size() * sizeof(wchar_t)), mask.data()};
  alignas(8) std::array<std::byte, 4096> buffer{};
  IO_STATUS_BLOCK status_block{};
  const NTSTATUS status = query(listing.get(), nullptr, nullptr, nullptr, &status_block, buffer.data(),
                                static_cast<ULONG>(buffer.size()), file_id_both_directory_information, TRUE, &pattern,
                                TRUE);
  if (status == status_no_such_file || status == status_no_more_files) return std::optional<LONGLONG>();
  if (status < 0) return fail(error_text(to_error(status)));
  const auto* entry = reinterpret_cast<const FILE_ID_BOTH_DIR_INFO*>(buffer.data());
  return std::optional<LONGLONG>(entry->FileId.QuadPart);
}

// The path without the \\?\ (or \\?\UNC\) form, so that two spellings
// of one place compare equal whatever their lengths.
std::filesystem::path plain_spelling(const std::filesystem::path& path) {
  const std::wstring text = path.wstring();
  if (text.starts_with(LR"(\\?\UNC\)")) return std::filesystem::path(LR"(\\)" + text.substr(8));
  if (text.starts_with(LR"(\\?\)")) return std::filesystem::path(text.substr(4));
  return path;
}

}  // namespace

DWORD link_attributes(DWORD attributes, DWORD reparse_tag) {
  // No tag at all is no placeholder's: Wine shows a Unix link that way, and
  // what cannot be told apart stays a link.
  if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 && reparse_tag != 0 && !IsReparseTagNameSurrogate(reparse_tag)) {
    attributes &= ~static_cast<DWORD>(FILE_ATTRIBUTE_REPARSE_POINT);
  }
  return attributes;
}

Outcome<std::optional<DWORD>> entry_attributes(const std::wstring& path) {
  WIN32_FIND_DATAW found{};
  if (!system_calls().find_entry(path.c_str(), &found)) {
    const DWORD error = ::GetLastError();
    if (missing(error)) return std::optional<DWORD>();
    return fail(error_text(error));
  }
  return std::optional<DWORD>(link_attributes(found.dwFileAttributes, found.dwReserved0));
}

Outcome<DWORD> handle_attributes(HANDLE handle) {
  FILE_ATTRIBUTE_TAG_INFO info{};
  if (!system_calls().get_file_information_ex(handle, FileAttributeTagInfo, &info, sizeof(info))) return fail(last_error_text());
  return link_attributes(info.FileAttributes, info.ReparseTag);
}

Outcome<bool> is_entry_of(HANDLE parent, const std::wstring& name, HANDLE held) {
  BY_HANDLE_FILE_INFORMATION held_info{};
  BY_HANDLE_FILE_INFORMATION parent_info{};
  if (!system_calls().get_file_information(held, &held_info) || !system_calls().get_file_information(parent, &parent_info)) {
    return fail(last_error_text());
  }
  auto listed = listed_id(parent, name);
  if (!listed) return fail(listed.error());
  if (!*listed) return false;
  const auto held_id = static_cast<LONGLONG>((static_cast<ULONGLONG>(held_info.nFileIndexHigh) << 32) |
                                             held_info.nFileIndexLow);
  if (held_info.dwVolumeSerialNumber != parent_info.dwVolumeSerialNumber || **listed != held_id) return false;
  // Wine lists a Unix link with the ID of what it points to: where both
  // final paths can be told (Wine cannot past 260 characters), they must
  // agree too, each in the plain spelling whatever its length.
  auto held_path = final_path(held);
  auto parent_path = final_path(parent);
  if (!held_path || !parent_path) return true;
  return same_path(plain_spelling(*held_path), plain_spelling(*parent_path) / name);
}

Outcome<std::wstring> entry_base(HANDLE folder) {
  auto found = final_path(folder);
  if (!found) return fail(found.error());
  std::wstring base = verbatim(*found);
  if (!base.ends_with(L'\\')) base += L'\\';
  return base;
}

}  // namespace ky::platform::win32
