// SHA-256 through the CNG hash provider (BCrypt), reusable after each
// finish.
#include "platform/sha256.h"

#include <windows.h>
#include <bcrypt.h>

#include <fmt/format.h>

#include <cstdint>

namespace ky::platform {
namespace {

// NTSTATUS codes read in hexadecimal, as their documentation gives them.
std::string status_text(const char* step, NTSTATUS status) {
  return fmt::format("{} falló (os error 0x{:08X})", step, static_cast<std::uint32_t>(status));
}

class Win32Sha256 final : public Sha256 {
 public:
  Win32Sha256(BCRYPT_ALG_HANDLE algorithm, BCRYPT_HASH_HANDLE hash) : algorithm_(algorithm), hash_(hash) {}
  ~Win32Sha256() override {
    ::BCryptDestroyHash(hash_);
    ::BCryptCloseAlgorithmProvider(algorithm_, 0);
  }
  Win32Sha256(const Win32Sha256&) = delete;
  Win32Sha256& operator=(const Win32Sha256&) = delete;

  void update(std::span<const std::byte> data) override {
    while (!data.empty() && status_ >= 0) {
      const auto piece = static_cast<ULONG>(std::min<std::size_t>(data.size(), 1u << 30));
      status_ = ::BCryptHashData(hash_, reinterpret_cast<PUCHAR>(const_cast<std::byte*>(data.data())), piece, 0);
      data = data.subspan(piece);
    }
  }

  Outcome<Sha256Digest> finish() override {
    Sha256Digest digest{};
    if (status_ < 0) {
      const NTSTATUS failed = status_;
      status_ = 0;
      return fail(status_text("BCryptHashData", failed));
    }
    // A reusable hash starts a new message once finished.
    const NTSTATUS status = ::BCryptFinishHash(hash_, reinterpret_cast<PUCHAR>(digest.data()), sha256_size, 0);
    if (status < 0) return fail(status_text("BCryptFinishHash", status));
    return digest;
  }

 private:
  BCRYPT_ALG_HANDLE algorithm_;
  BCRYPT_HASH_HANDLE hash_;
  NTSTATUS status_ = 0;
};

}  // namespace

Outcome<std::unique_ptr<Sha256>> make_sha256() {
  BCRYPT_ALG_HANDLE algorithm = nullptr;
  NTSTATUS status = ::BCryptOpenAlgorithmProvider(&algorithm, BCRYPT_SHA256_ALGORITHM, nullptr,
                                                  BCRYPT_HASH_REUSABLE_FLAG);
  if (status < 0) return fail(status_text("BCryptOpenAlgorithmProvider", status));
  BCRYPT_HASH_HANDLE hash = nullptr;
  status = ::BCryptCreateHash(algorithm, &hash, nullptr, 0, nullptr, 0, BCRYPT_HASH_REUSABLE_FLAG);
  if (status < 0) {
    ::BCryptCloseAlgorithmProvider(algorithm, 0);
    return fail(status_text("BCryptCreateHash", status));
  }
  return std::unique_ptr<Sha256>(std::make_unique<Win32Sha256>(algorithm, hash));
}

}  // namespace ky::platform
