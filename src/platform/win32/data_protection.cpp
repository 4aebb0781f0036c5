// The system's data protection for the current user, never asking the user
// anything.
#include "platform/data_protection.h"

#include <windows.h>
#include <dpapi.h>

#include "platform/win32/win32_text.h"

namespace ky::platform {
namespace {

// Only borrows the caller's bytes, so the span must outlive the system call it is passed to. The
// const_cast is there because DATA_BLOB has one pointer type for input and output; both calls
// below only read through it.
DATA_BLOB blob_of(std::span<const std::byte> data) {
  return DATA_BLOB{static_cast<DWORD>(data.size()), reinterpret_cast<BYTE*>(const_cast<std::byte*>(data.data()))};
}

// Copies the system's output and gives its memory back.
std::vector<std::byte> take(DATA_BLOB& out) {
  // The copy has to come before LocalFree, as out.pbData points into memory the system allocated
  // for the result. Called only after a call has succeeded, when out is filled in.
  std::vector<std::byte> bytes(reinterpret_cast<const std::byte*>(out.pbData),
                               reinterpret_cast<const std::byte*>(out.pbData) + out.cbData);
  ::LocalFree(out.pbData);
  return bytes;
}

class Win32DataProtection final : public DataProtection {
 public:
  Outcome<std::vector<std::byte>> protect(std::span<const std::byte> data,
                                          std::span<const std::byte> entropy) override {
    DATA_BLOB in = blob_of(data);
    DATA_BLOB salt = blob_of(entropy);
    DATA_BLOB out{};
    // The salt is mixed into the encryption and not stored as something to read back, so unprotect
    // succeeds only with the same entropy. With CRYPTPROTECT_UI_FORBIDDEN a call that would need a
    // prompt fails instead.
    if (!::CryptProtectData(&in, nullptr, &salt, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out)) {
      return fail(win32::last_error_text());
    }
    return take(out);
  }

  Outcome<std::vector<std::byte>> unprotect(std::span<const std::byte> blob,
                                            std::span<const std::byte> entropy) override {
    DATA_BLOB in = blob_of(blob);
    DATA_BLOB salt = blob_of(entropy);
    DATA_BLOB out{};
    if (!::CryptUnprotectData(&in, nullptr, &salt, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out)) {
      return fail(win32::last_error_text());
    }
    return take(out);
  }
};

}  // namespace

DataProtection& system_data_protection() {
  static Win32DataProtection instance;
  return instance;
}

}  // namespace ky::platform
