// The URL state machine for absolute URLs and the serialisation. Each state
// is one branch of `Parser::step`, in the order a URL is read.
#include "config/url.h"

#include <vector>

#include <fmt/format.h>

#include "common/text.h"
#include "config/url_parts.h"

namespace ky::url {
namespace {

using namespace detail;

constexpr char32_t eof = 0xFFFFFFFF;  // not a scalar value

enum class State {
  scheme_start, scheme, special_authority_slashes, special_authority_ignore_slashes, path_or_authority,
  authority, host, port, file, file_slash, file_host, path_start, path, opaque_path, query, fragment,
};

bool is_windows_drive_letter(std::u32string_view text) {
  return text.size() == 2 && is_ascii_alpha(text[0]) && (text[1] == U':' || text[1] == U'|');
}

bool is_normalized_drive_letter(std::string_view text) {
  return text.size() == 2 && is_ascii_alpha(static_cast<unsigned char>(text[0])) && text[1] == ':';
}

bool equals_ascii_lower(std::string_view text, std::string_view lower) { return ascii_lower(text) == lower; }
bool is_single_dot(std::string_view s) { return s == "." || equals_ascii_lower(s, "%2e"); }
bool is_double_dot(std::string_view s) {
  const std::string lower = ascii_lower(s);
  return lower == ".." || lower == ".%2e" || lower == "%2e." || lower == "%2e%2e";
}

class Parser {
 public:
  explicit Parser(std::u32string input) : input_(std::move(input)) {}

  Outcome<Url> run() {
    for (;;) {
      const char32_t c = pointer_ < input_.size() ? input_[pointer_] : eof;
      again_ = false;
      if (auto stepped = step(c); !stepped) return fail(stepped.error());
      if (again_) continue;
      if (c == eof) break;
      ++pointer_;
    }
    return finish();
  }

 private:
  bool remaining_starts_with(char32_t c) const {
    return pointer_ + 1 < input_.size() && input_[pointer_ + 1] == c;
  }
  bool ends_segment(char32_t c) const { return c == U'/' || (special_ && c == U'\\'); }
  // Runs the current state again on the same code point.
  void reprocess(State next) {
    state_ = next;
    again_ = true;
  }

  Outcome<void> step(char32_t c) {
    switch (state_) {
      case State::scheme_start:
        if (!is_ascii_alpha(c)) return fail(std::string(no_base_error));
        scheme_ += static_cast<char>(c | 0x20);
        state_ = State::scheme;
        return {};
      case State::scheme:
        if (is_ascii_alphanumeric(c) || c == U'+' || c == U'-' || c == U'.') {
          scheme_ += static_cast<char>(is_ascii_alpha(c) ? c | 0x20 : c);
        } else if (c == U':') {
          special_ = is_special(scheme_);
          if (scheme_ == "file") {
            state_ = State::file;
          } else if (special_) {
            state_ = State::special_authority_slashes;
          } else if (remaining_starts_with(U'/')) {
            state_ = State::path_or_authority;
            ++pointer_;
          } else {
            opaque_ = true;
            state_ = State::opaque_path;
          }
        } else {
          return fail(std::string(no_base_error));
        }
        return {};
      case State::special_authority_slashes:
        if (c == U'/' && remaining_starts_with(U'/')) {
          state_ = State::special_authority_ignore_slashes;
          ++pointer_;
        } else {
          reprocess(State::special_authority_ignore_slashes);
        }
        return {};
      case State::special_authority_ignore_slashes:
        if (c != U'/' && c != U'\\') reprocess(State::authority);
        return {};
      case State::path_or_authority:
        if (c == U'/') {
          state_ = State::authority;
        } else {
          reprocess(State::path);
        }
        return {};
      case State::authority: return authority(c);
      case State::host: return host(c);
      case State::port: return port(c);
      case State::file:
        host_ = std::string();
        if (c == U'/' || c == U'\\') {
          state_ = State::file_slash;
        } else {
          reprocess(State::path);
        }
        return {};
      case State::file_slash:
        if (c == U'/' || c == U'\\') {
          state_ = State::file_host;
        } else {
          reprocess(State::path);
        }
        return {};
      case State::file_host: return file_host(c);
      case State::path_start:
        if (special_) {
          if (c == U'/' || c == U'\\') {
            state_ = State::path;
          } else {
            reprocess(State::path);
          }
        } else if (c == U'?') {
          query_ = std::string();
          state_ = State::query;
        } else if (c == U'#') {
          fragment_ = std::string();
          state_ = State::fragment;
        } else if (c != eof) {
          if (c == U'/') {
            state_ = State::path;
          } else {
            reprocess(State::path);
          }
        }
        return {};
      case State::path: path(c); return {};
      case State::opaque_path:
        if (c == U'?') {
          query_ = std::string();
          state_ = State::query;
        } else if (c == U'#') {
          fragment_ = std::string();
          state_ = State::fragment;
        } else if (c != eof) {
          append_encoded(opaque_path_, c, EncodeSet::c0_control);
        }
        return {};
      case State::query:
        if (c == U'#' || c == eof) {
          append_encoded(*query_, buffer_, special_ ? EncodeSet::special_query : EncodeSet::query);
          buffer_.clear();
          if (c == U'#') {
            fragment_ = std::string();
            state_ = State::fragment;
          }
        } else {
          buffer_ += c;
        }
        return {};
      case State::fragment:
        if (c != eof) append_encoded(*fragment_, c, EncodeSet::fragment);
        return {};
    }
    return {};
  }

  Outcome<void> authority(char32_t c) {
    if (c == U'@') {
      // Everything before the last '@' is user information; earlier ones
      // belong to it, encoded.
      if (at_sign_seen_) buffer_.insert(0, U"%40");
      at_sign_seen_ = true;
      for (const char32_t code : buffer_) {
        if (code == U':' && !password_seen_) {
          password_seen_ = true;
          continue;
        }
        append_encoded(password_seen_ ? password_ : username_, code, EncodeSet::userinfo);
      }
      buffer_.clear();
    } else if (c == eof || c == U'/' || c == U'?' || c == U'#' || (special_ && c == U'\\')) {
      if (at_sign_seen_ && buffer_.empty()) return fail(std::string(empty_host_error));
      pointer_ -= buffer_.size();
      buffer_.clear();
      reprocess(State::host);
    } else {
      buffer_ += c;
    }
    return {};
  }

  Outcome<void> host(char32_t c) {
    if (c == U':' && !inside_brackets_) {
      if (buffer_.empty()) return fail(std::string(empty_host_error));
      return take_host(State::port);
    }
    if (c == eof || c == U'/' || c == U'?' || c == U'#' || (special_ && c == U'\\')) {
      if (special_ && buffer_.empty()) return fail(std::string(empty_host_error));
      again_ = true;
      return take_host(State::path_start);
    }
    if (c == U'[') inside_brackets_ = true;
    if (c == U']') inside_brackets_ = false;
    buffer_ += c;
    return {};
  }

  Outcome<void> take_host(State next) {
    auto parsed = parse_host(buffer_, special_);
    if (!parsed) return fail(parsed.error());
    host_ = std::move(*parsed);
    buffer_.clear();
    state_ = next;
    return {};
  }

  Outcome<void> port(char32_t c) {
    if (is_ascii_digit(c)) {
      buffer_ += c;
      return {};
    }
    if (c != eof && c != U'/' && c != U'?' && c != U'#' && !(special_ && c == U'\\')) {
      return fail(std::string(port_error));
    }
    if (!buffer_.empty()) {
      std::uint32_t value = 0;
      for (const char32_t digit : buffer_) {
        value = value * 10 + (digit - U'0');
        if (value > 0xFFFF) return fail(std::string(port_error));
      }
      if (value == default_port(scheme_)) {
        port_.reset();
      } else {
        port_ = static_cast<std::uint16_t>(value);
      }
      buffer_.clear();
    }
    reprocess(State::path_start);
    return {};
  }

  Outcome<void> file_host(char32_t c) {
    if (c != eof && c != U'/' && c != U'\\' && c != U'?' && c != U'#') {
      buffer_ += c;
      return {};
    }
    if (is_windows_drive_letter(buffer_)) {
      // "file://C:/" names a drive, not a host; the path state takes the
      // letter from the buffer.
      reprocess(State::path);
    } else if (buffer_.empty()) {
      host_ = std::string();
      reprocess(State::path_start);
    } else {
      auto parsed = parse_host(buffer_, true);
      if (!parsed) return fail(parsed.error());
      host_ = *parsed == "localhost" ? std::string() : std::move(*parsed);
      buffer_.clear();
      reprocess(State::path_start);
    }
    return {};
  }

  void path(char32_t c) {
    if (c != eof && !ends_segment(c) && c != U'?' && c != U'#') {
      append_encoded(segment_, c, EncodeSet::path);
      return;
    }
    // The file-host state may hand over a drive letter still in the buffer.
    for (const char32_t code : buffer_) segment_ += static_cast<char>(code);
    buffer_.clear();
    if (is_double_dot(segment_)) {
      shorten_path();
      if (!ends_segment(c)) segments_.emplace_back();
    } else if (is_single_dot(segment_)) {
      if (!ends_segment(c)) segments_.emplace_back();
    } else {
      if (scheme_ == "file" && segments_.empty() && segment_.size() == 2 && is_ascii_alpha(static_cast<unsigned char>(segment_[0])) &&
          (segment_[1] == ':' || segment_[1] == '|')) {
        segment_[1] = ':';
      }
      segments_.push_back(segment_);
    }
    segment_.clear();
    if (c == U'?') {
      query_ = std::string();
      state_ = State::query;
    } else if (c == U'#') {
      fragment_ = std::string();
      state_ = State::fragment;
    }
  }

  // A file URL's drive letter survives "..".
  void shorten_path() {
    if (scheme_ == "file" && segments_.size() == 1 && is_normalized_drive_letter(segments_[0])) return;
    if (!segments_.empty()) segments_.pop_back();
  }

  Url finish() {
    Url url;
    url.scheme = std::move(scheme_);
    url.username = std::move(username_);
    url.password = std::move(password_);
    url.host = std::move(host_);
    url.port = port_;
    if (opaque_) {
      url.path = std::move(opaque_path_);
    } else {
      for (const auto& segment : segments_) url.path += "/" + segment;
    }
    url.query = std::move(query_);
    url.fragment = std::move(fragment_);
    return url;
  }

  std::u32string input_;
  std::size_t pointer_ = 0;
  State state_ = State::scheme_start;
  bool again_ = false;
  bool special_ = false;
  bool at_sign_seen_ = false;
  bool password_seen_ = false;
  bool inside_brackets_ = false;
  std::u32string buffer_;  // raw code points: authority, host, port, query
  std::string segment_;    // the path segment being read, encoded

  std::string scheme_, username_, password_;
  std::optional<std::string> host_;
  std::optional<std::uint16_t> port_;
  bool opaque_ = false;
  std::string opaque_path_;
  std::vector<std::string> segments_;
  std::optional<std::string> query_, fragment_;
};

bool is_c0_or_space(char32_t c) { return c <= 0x20; }

// Code points of `input` with leading and trailing C0 controls and spaces
// removed and every tab and newline dropped. Broken UTF-8 reads as U+FFFD.
std::u32string prepare_input(std::string_view input) {
  const std::string text = utf8_lossy(input);
  std::u32string code_points;
  for (std::size_t pos = 0; pos < text.size();) {
    if (const auto c = decode_utf8(text, pos)) code_points += *c;
  }
  std::size_t first = 0;
  std::size_t last = code_points.size();
  while (first < last && is_c0_or_space(code_points[first])) ++first;
  while (last > first && is_c0_or_space(code_points[last - 1])) --last;
  std::u32string out;
  for (std::size_t i = first; i < last; ++i) {
    const char32_t c = code_points[i];
    if (c != U'\t' && c != U'\n' && c != U'\r') out += c;
  }
  return out;
}

}  // namespace

std::string Url::href() const {
  std::string out = scheme + ":";
  if (host) {
    out += "//";
    if (!username.empty() || !password.empty()) {
      out += username;
      if (!password.empty()) out += ":" + password;
      out += '@';
    }
    out += *host;
    if (port) out += fmt::format(":{}", *port);
  } else if (path.starts_with("//")) {
    // Without the "/." the first empty segment would read back as a host.
    out += "/.";
  }
  out += path;
  if (query) out += "?" + *query;
  if (fragment) out += "#" + *fragment;
  return out;
}

Outcome<Url> parse(std::string_view input) { return Parser(prepare_input(input)).run(); }

}  // namespace ky::url
