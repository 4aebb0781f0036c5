// The file system's own attribute word.
#include "platform/file_attributes.h"

#include "platform/win32/win32_text.h"

namespace ky::platform {
namespace {

class Win32FileAttributes final : public FileAttributes {
 public:
  // INVALID_FILE_ATTRIBUTES is the call's failure value, not a set of attributes.
  Outcome<std::uint32_t> get(const std::filesystem::path& path) override {
    const DWORD word = ::GetFileAttributesW(win32::verbatim(path).c_str());
    if (word == INVALID_FILE_ATTRIBUTES) return fail(win32::last_error_text());
    return static_cast<std::uint32_t>(word);
  }

  // Replaces the settable attributes as a whole: to change one bit, start from what get returned.
  Outcome<void> set(const std::filesystem::path& path, std::uint32_t attributes) override {
    // The directory bit cannot be set, and normal is valid only alone. A hidden folder's 0x12
    // becomes 0x2; a plain folder's 0x10 becomes 0, sent as FILE_ATTRIBUTE_NORMAL.
    DWORD word = attributes & ~(file_attribute::normal | file_attribute::directory);
    if (word == 0) word = FILE_ATTRIBUTE_NORMAL;
    if (!::SetFileAttributesW(win32::verbatim(path).c_str(), word)) return fail(win32::last_error_text());
    return {};
  }
};

}  // namespace

FileAttributes& system_file_attributes() {
  static Win32FileAttributes instance;
  return instance;
}

}  // namespace ky::platform
