#pragma once
// Paths made comparable as text. Two paths are the same when their keys are
// equal; a path lies inside a folder when its key equals the folder's key or
// starts with it followed by a backslash.
#include <filesystem>
#include <string>
#include <string_view>

namespace ky {

// The path as UTF-8, invalid sequences (or unpaired surrogates) as U+FFFD.
std::string path_to_utf8_lossy(const std::filesystem::path& path);
// Builds a path from UTF-8 text on every platform.
std::filesystem::path path_from_utf8(std::string_view text);

// Separators unified to '\', trailing separators dropped, Unicode lower case:
// the key of the installer's folder rules.
std::string installer_path_key(const std::filesystem::path& path);
// The same with ASCII-only lower-casing: the key of the running-process check
// and of the uninstaller.
std::string ascii_path_key(const std::filesystem::path& path);

// Works on keys of either kind.
bool key_lies_inside(std::string_view path_key, std::string_view folder_key);

}  // namespace ky
