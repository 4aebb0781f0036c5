#pragma once
// Windows-only helpers shared by the Win32 ports: UTF-8 and UTF-16 text, the
// system's error texts, and handles that close on every path.
#include <windows.h>

#include <filesystem>
#include <string>
#include <string_view>

#include "common/outcome.h"

namespace ky::platform::win32 {

std::wstring to_wide(std::string_view utf8);
// Invalid UTF-16 becomes U+FFFD.
std::string to_utf8(std::wstring_view wide);

// "{description} (os error {code})" with the system's own description,
// trimmed of its trailing line break and full stop spacing; an HRESULT or
// NTSTATUS code in hexadecimal ("os error 0x80070005").
std::string error_text(DWORD code);
inline std::string last_error_text() { return error_text(::GetLastError()); }

// The path in the verbatim form (\\?\C:\..., \\?\UNC\server\share\...), so
// that long paths work and no name is reinterpreted; relative paths are made
// absolute first.
std::wstring verbatim(const std::filesystem::path& path);

// The path a handle's file or folder has now, in its plain form (without
// the \\?\ prefix where the path allows it). Some volumes name none (RAM
// disks, letters made with DefineDosDevice, some user-mode file systems):
// that is a failure, never an empty path.
Outcome<std::filesystem::path> final_path(HANDLE handle);

// Whether two paths name the same place as the file system compares names
// (ordinal, ignoring case).
bool same_path(const std::filesystem::path& a, const std::filesystem::path& b);

class Handle {
 public:
  Handle() = default;
  explicit Handle(HANDLE handle) : handle_(handle) {}
  ~Handle() { reset(); }
  Handle(Handle&& other) noexcept : handle_(other.release()) {}
  Handle& operator=(Handle&& other) noexcept {
    if (this != &other) {
      reset();
      handle_ = other.release();
    }
    return *this;
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;

  HANDLE get() const { return handle_; }
  bool valid() const { return handle_ != nullptr && handle_ != INVALID_HANDLE_VALUE; }
  HANDLE release() {
    HANDLE handle = handle_;
    handle_ = nullptr;
    return handle;
  }
  void reset() {
    if (valid()) ::CloseHandle(handle_);
    handle_ = nullptr;
  }

 private:
  HANDLE handle_ = nullptr;
};

}  // namespace ky::platform::win32
