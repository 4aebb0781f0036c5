#pragma once
// The entry lookup as the system answers it, except that the entry whose
// path ends with `planted_tag.name` carries the reparse attribute and
// `planted_tag.tag`. Wine shows a Unix link to a file as the file itself;
// Windows shows a symbolic link to a file with the reparse attribute and the
// symbolic link's tag. Installed as system_calls().find_entry.
#include <windows.h>

#include <string_view>

namespace ky::test {

struct PlantedTag {
  std::wstring_view name;
  DWORD tag = 0;
};
inline PlantedTag planted_tag;

inline BOOL tagged_lookup(const wchar_t* path, WIN32_FIND_DATAW* found) {
  HANDLE search = ::FindFirstFileExW(path, FindExInfoBasic, found, FindExSearchNameMatch, nullptr, 0);
  if (search == INVALID_HANDLE_VALUE) return FALSE;
  ::FindClose(search);
  if (!planted_tag.name.empty() && std::wstring_view(path).ends_with(planted_tag.name)) {
    found->dwFileAttributes |= FILE_ATTRIBUTE_REPARSE_POINT;
    found->dwReserved0 = planted_tag.tag;
  }
  return TRUE;
}

}  // namespace ky::test
