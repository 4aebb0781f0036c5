#pragma once
// Every operation that can fail returns its result or a Failure: what kind
// of failure it is, for the callers that act on it, and the one user-facing
// text, which travels up unchanged to whoever shows it. Callers decide by
// the kind, never by reading the text.
#include <expected>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace ky {

enum class FailureKind {
  other,
  aborted,          // the player cancelled; the partial work is saved
  damaged_package,  // the package's bytes cannot be decoded or read as an archive
  network,          // the server or the line failed
  disk,             // the folder could not be read or written
  refused,          // a rule refused the folder, the package or an entry
  broken_release,   // the package as published breaks a rule of the installer (a name it refuses, a
                    // window its decoder will not allocate): neither a retry nor a new download of it
                    // mends that, only a release published again
};

class Failure {
 public:
  explicit Failure(std::string text, FailureKind kind = FailureKind::other, std::string detail = {})
      : text_(std::move(text)), detail_(std::move(detail)), kind_(kind) {}

  FailureKind kind() const { return kind_; }
  const std::string& text() const { return text_; }
  // The cause's own words, where a caller may reword the failure (the
  // decoder's text inside a damaged-package failure); "" otherwise.
  const std::string& detail() const { return detail_; }

  // The text, wherever a failure is shown, logged or wrapped in another's.
  operator const std::string&() const { return text_; }  // NOLINT(google-explicit-constructor)
  operator std::string_view() const { return text_; }     // NOLINT(google-explicit-constructor)
  const char* c_str() const { return text_.c_str(); }
  bool empty() const { return text_.empty(); }

  friend bool operator==(const Failure& failure, std::string_view text) { return failure.text_ == text; }
  // Two failures read alike when their texts are; a caller that cares for
  // the kind asks for it by name.
  friend bool operator==(const Failure& left, const Failure& right) { return left.text_ == right.text_; }
  friend std::ostream& operator<<(std::ostream& out, const Failure& failure) { return out << failure.text_; }
  friend std::string operator+(std::string_view left, const Failure& right) {
    return std::string(left) + right.text_;
  }
  friend std::string operator+(const Failure& left, std::string_view right) {
    return left.text_ + std::string(right);
  }

 private:
  std::string text_;
  std::string detail_;
  FailureKind kind_;
};

template <class T>
using Outcome = std::expected<T, Failure>;

// Shorthand for the failing branch: `return fail("...")`, or with its kind.
inline std::unexpected<Failure> fail(std::string text, FailureKind kind = FailureKind::other,
                                     std::string detail = {}) {
  return std::unexpected<Failure>(std::in_place, std::move(text), kind, std::move(detail));
}
// Passes a failure on as it is, kind and all.
inline std::unexpected<Failure> fail(Failure failure) { return std::unexpected<Failure>(std::move(failure)); }

}  // namespace ky

template <>
struct fmt::formatter<ky::Failure> : fmt::formatter<std::string_view> {
  template <class Context>
  auto format(const ky::Failure& failure, Context& context) const {
    return fmt::formatter<std::string_view>::format(failure.text(), context);
  }
};
