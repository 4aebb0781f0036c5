#pragma once
// SHA-256 from the system's cryptography (libcrypto on the host, the CNG
// hash provider on Windows): the digest that pins the package an installer
// may install. Incremental, so the package is hashed as its bytes arrive.
#include <array>
#include <cstddef>
#include <memory>
#include <span>
#include <string>

#include "common/outcome.h"

namespace ky::platform {

inline constexpr std::size_t sha256_size = 32;
using Sha256Digest = std::array<std::byte, sha256_size>;

class Sha256 {
 public:
  virtual ~Sha256() = default;

  // Adds `data` to the message. A failure of the system's hash is kept and
  // reported by finish(), so the caller's loop stays a plain loop.
  virtual void update(std::span<const std::byte> data) = 0;
  // The digest of everything added since the hasher was made or last
  // finished; the hasher then starts a new, empty message. Errors are the
  // system's text.
  virtual Outcome<Sha256Digest> finish() = 0;
};

// A new hasher with an empty message. Errors are the system's text.
Outcome<std::unique_ptr<Sha256>> make_sha256();

// 64 lower-case hexadecimal digits, the form a configuration block keeps.
std::string sha256_hex(const Sha256Digest& digest);

}  // namespace ky::platform
