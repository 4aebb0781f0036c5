#include "common/path_key.h"

#include <type_traits>

#include "common/text.h"

namespace ky {
namespace {

std::string separators_unified(const std::filesystem::path& path) {
  std::string text = path_to_utf8_lossy(path);
  for (char& ch : text) {
    if (ch == '/') ch = '\\';
  }
  while (!text.empty() && text.back() == '\\') text.pop_back();
  return text;
}

}  // namespace

// Native path strings are UTF-16 on Windows and bytes elsewhere.
template <class String>
std::string native_to_utf8_lossy(const String& native) {
  if constexpr (std::is_same_v<typename String::value_type, wchar_t>) {
    return utf16_to_utf8_lossy(std::u16string(native.begin(), native.end()));
  } else {
    return utf8_lossy(native);
  }
}

std::string path_to_utf8_lossy(const std::filesystem::path& path) { return native_to_utf8_lossy(path.native()); }

std::filesystem::path path_from_utf8(std::string_view text) {
  const std::u8string_view view(reinterpret_cast<const char8_t*>(text.data()), text.size());
  return std::filesystem::path(view);
}

std::string installer_path_key(const std::filesystem::path& path) {
  return unicode_lower(separators_unified(path));
}

std::string ascii_path_key(const std::filesystem::path& path) {
  return ascii_lower(separators_unified(path));
}

bool key_lies_inside(std::string_view path_key, std::string_view folder_key) {
  if (path_key == folder_key) return true;
  return path_key.size() > folder_key.size() && path_key.starts_with(folder_key) &&
         path_key[folder_key.size()] == '\\';
}

}  // namespace ky
