/*
 * Converts text between UTF-8 and UTF-16, puts system errors into words, and moves paths between
 * the plain and verbatim spellings. Text is measured first and converted second, while the path
 * queries retry with a larger buffer until the answer fits. Error descriptions arrive as UTF-16
 * and pass through to_utf8 before formatting.
 */
#include "platform/win32/win32_text.h"

#include <vector>

#include <fmt/format.h>

#include "common/system_error.h"
#include "platform/win32/system_calls.h"

namespace ky::platform::win32 {

std::wstring to_wide(std::string_view utf8) {
  if (utf8.empty()) return {};
  const int size = static_cast<int>(utf8.size());
  // The length is passed explicitly, since a string_view need not end in a null; the count
  // returned therefore includes no terminator.
  const int needed = ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), size, nullptr, 0);
  std::wstring wide(static_cast<std::size_t>(needed), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), size, wide.data(), needed);
  return wide;
}

std::string to_utf8(std::wstring_view wide) {
  if (wide.empty()) return {};
  const int size = static_cast<int>(wide.size());
  const int needed = ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), size, nullptr, 0, nullptr, nullptr);
  std::string text(static_cast<std::size_t>(needed), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), size, text.data(), needed, nullptr, nullptr);
  return text;
}

std::string error_text(DWORD code) {
  wchar_t* buffer = nullptr;
  // The system allocates the text and stores its address in buffer, hence the cast; it must be
  // copied before LocalFree.
  const DWORD length = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code,
      MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT), reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::wstring description = length > 0 && buffer != nullptr ? std::wstring(buffer, length) : std::wstring();
  if (buffer != nullptr) ::LocalFree(buffer);
  while (!description.empty() && (description.back() == L'\n' || description.back() == L'\r' ||
                                  description.back() == L' ')) {
    description.pop_back();
  }
  if (description.empty()) description = L"Error desconocido";
  // An HRESULT or NTSTATUS (high bit set) reads as the hexadecimal code
  // its documentation gives, not as a negative number.
  if ((code & 0x80000000u) != 0) return fmt::format("{} (os error 0x{:08X})", to_utf8(description), code);
  return system_error_text(to_utf8(description), static_cast<int>(code));
}

std::wstring verbatim(const std::filesystem::path& path) {
  std::wstring text = path.wstring();
  if (text.starts_with(L"\\\\?\\")) return text;
  std::wstring full(MAX_PATH, L'\0');
  for (;;) {
    // Dots and forward slashes are resolved here, because the verbatim form switches that off. The
    // count includes the terminator only when the buffer is too small: a 300-character path
    // answers 301 to the first 260, then 300, which is below 301 and ends the loop.
    const DWORD got = ::GetFullPathNameW(text.c_str(), static_cast<DWORD>(full.size()), full.data(), nullptr);
    if (got == 0) return text;
    if (got < full.size()) {
      full.resize(got);
      break;
    }
    full.resize(got);
  }
  if (full.starts_with(L"\\\\")) return L"\\\\?\\UNC\\" + full.substr(2);
  return L"\\\\?\\" + full;
}

bool same_path(const std::filesystem::path& a, const std::filesystem::path& b) {
  std::wstring left = a.wstring();
  std::wstring right = b.wstring();
  while (left.ends_with(L'\\')) left.pop_back();
  while (right.ends_with(L'\\')) right.pop_back();
  return ::CompareStringOrdinal(left.c_str(), static_cast<int>(left.size()), right.c_str(),
                                static_cast<int>(right.size()), TRUE) == CSTR_EQUAL;
}

Outcome<std::filesystem::path> final_path(HANDLE handle) {
  // Room for the longest path there is: Wine answers a buffer too small
  // with a failure (ERROR_MORE_DATA), not with the size it needs.
  std::wstring path(32'768, L'\0');
  for (;;) {
    const DWORD got = system_calls().get_final_path_name(handle, path.data(), static_cast<DWORD>(path.size()),
                                                         FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (got == 0) {
      return fail(fmt::format("Windows no indica la ruta real de esta ubicación: {}", last_error_text()));
    }
    if (got < path.size()) {
      path.resize(got);
      break;
    }
    path.resize(got);
  }
  if (path.starts_with(LR"(\\?\UNC\)")) return std::filesystem::path(LR"(\\)" + path.substr(8));
  // A drive path loses its prefix only up to 264 characters, which leaves 260 after the four
  // removed; a UNC path loses it at any length.
  if (path.starts_with(LR"(\\?\)") && path.size() <= MAX_PATH + 4) return std::filesystem::path(path.substr(4));
  return std::filesystem::path(path);
}

}  // namespace ky::platform::win32
