// A path's real location: the final path of a handle to it, every link and
// junction followed.
#include "platform/path_resolution.h"

#include "platform/win32/system_calls.h"
#include "platform/win32/win32_text.h"

namespace ky::platform {

Outcome<std::filesystem::path> resolve_path(const std::filesystem::path& path) {
  win32::Handle handle(win32::system_calls().create_file(win32::verbatim(path).c_str(), FILE_READ_ATTRIBUTES,
                                     FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                     FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!handle.valid()) return fail(win32::last_error_text());
  return win32::final_path(handle.get());
}

namespace {

// Whether the volume `path` lies on answers: its root can be asked for its
// name. An unplugged drive's letter maps nowhere, and a locked volume or an
// unreachable share does not answer either.
bool volume_answers(const std::filesystem::path& path) {
  std::wstring full(MAX_PATH, L'\0');
  const DWORD got = ::GetFullPathNameW(path.c_str(), static_cast<DWORD>(full.size()), full.data(), nullptr);
  if (got == 0 || got >= full.size()) return false;
  std::wstring root(MAX_PATH + 1, L'\0');
  if (!::GetVolumePathNameW(full.c_str(), root.data(), static_cast<DWORD>(root.size()))) return false;
  return ::GetVolumeInformationW(root.c_str(), nullptr, 0, nullptr, nullptr, nullptr, nullptr, 0) != 0;
}

}  // namespace

PathPresence path_presence(const std::filesystem::path& path) {
  win32::Handle handle(win32::system_calls().create_file(win32::verbatim(path).c_str(), FILE_READ_ATTRIBUTES,
                                     FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                     FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (handle.valid()) {
    BY_HANDLE_FILE_INFORMATION info{};
    if (!win32::system_calls().get_file_information(handle.get(), &info)) return PathPresence::unknown;
    return (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ? PathPresence::folder : PathPresence::file;
  }
  const DWORD error = ::GetLastError();
  if (error != ERROR_FILE_NOT_FOUND && error != ERROR_PATH_NOT_FOUND) return PathPresence::unknown;
  return volume_answers(path) ? PathPresence::missing : PathPresence::unknown;
}

}  // namespace ky::platform
