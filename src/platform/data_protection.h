#pragma once
// Data protection for the current user: what one user's account protects,
// only the same account can read back. On Windows this is the system's
// user-bound data protection; the entropy must match on both sides.
#include <cstddef>
#include <span>
#include <vector>

#include "common/outcome.h"

namespace ky::platform {

class DataProtection {
 public:
  virtual ~DataProtection() = default;

  // The opaque protected form of `data`. Errors are the system's text,
  // "{description} (os error {code})".
  virtual Outcome<std::vector<std::byte>> protect(std::span<const std::byte> data,
                                                  std::span<const std::byte> entropy) = 0;
  // The original data of a blob made by `protect` with the same entropy under
  // the same user; a foreign, damaged or mismatched blob is an error.
  virtual Outcome<std::vector<std::byte>> unprotect(std::span<const std::byte> blob,
                                                    std::span<const std::byte> entropy) = 0;
};

// The operating system's data protection for the current user.
DataProtection& system_data_protection();

}  // namespace ky::platform
