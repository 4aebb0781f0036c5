#pragma once
// Every operation that can fail returns its result or one user-facing text.
#include <expected>
#include <string>

namespace ky {

template <class T>
using Outcome = std::expected<T, std::string>;

// Shorthand for the failing branch: `return fail("...")`.
inline std::unexpected<std::string> fail(std::string text) {
  return std::unexpected<std::string>(std::move(text));
}

}  // namespace ky
