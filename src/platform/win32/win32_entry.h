#pragma once
// How the Win32 ports look at one entry: its own attribute word, where only
// a name surrogate (symbolic link, junction, mount point) counts as a link;
// whether a folder held open is the entry a listing shows at a name; and
// the base a held folder's own entries are reached by.
#include <windows.h>

#include <filesystem>
#include <optional>
#include <string>

#include "common/outcome.h"

namespace ky::platform::win32 {

// The attribute word with the reparse bit kept only for a tag that makes
// the entry a name for another place. Other reparse points (cloud-storage
// placeholders, deduplicated files, app execution aliases) are the file or
// folder they look like.
DWORD link_attributes(DWORD attributes, DWORD reparse_tag);

// The entry's own attribute word by its (verbatim) path, a link not
// followed; nullopt when nothing is there.
Outcome<std::optional<DWORD>> entry_attributes(const std::wstring& path);

// The attribute word of what a handle holds, read the same way.
Outcome<DWORD> handle_attributes(HANDLE handle);

// Whether `held`, opened by the name `name` in the folder `parent`, is the
// entry the folder's listing shows at that name: the same file ID, and the
// same place by final path (both spelled without the \\?\ form, which
// Windows keeps only past a certain length). A system that followed a link
// it was asked not to hands over another one.
Outcome<bool> is_entry_of(HANDLE parent, const std::wstring& name, HANDLE held);

// The folder's final path in the verbatim form with one trailing '\', the
// base its entries are reached by; a failure says that Windows could not
// tell where the folder is, never an empty base.
Outcome<std::wstring> entry_base(HANDLE folder);

}  // namespace ky::platform::win32
