/*
 * Gathers header lines until a blank one, then decides whether that head is the caller's answer.
 * Call finish() once each time add_line() returns true; it empties the shared list for the next
 * response.
 */
#include "platform/response_heads.h"

#include <string>

namespace ky::platform {
namespace {

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n')) {
    text.remove_suffix(1);
  }
  return text;
}

bool followed_redirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

}  // namespace

bool ResponseHeads::add_line(std::string_view line) {
  if (line.starts_with("HTTP/")) {
    // A status line starts afresh, dropping lines from a head that never reached finish().
    collecting_.clear();
    return false;
  }
  if (trim(line).empty()) return true;
  const auto colon = line.find(':');
  if (colon == std::string_view::npos) return false;
  // Splits at the first colon only, so a URL in the value stays whole.
  collecting_.push_back({std::string(trim(line.substr(0, colon))), std::string(trim(line.substr(colon + 1)))});
  return false;
}

std::optional<HttpResponseHead> ResponseHeads::finish(const HeadReading& reading) {
  HttpResponseHead head;
  head.status = static_cast<int>(reading.status);
  head.headers = std::move(collecting_);
  // Emptied before the early returns, so a passed-over head leaves no headers behind.
  collecting_.clear();
  // Interim answers, and the head of a proxy tunnel (no status of its own).
  if (reading.status < 200) return std::nullopt;
  // With 9 redirects followed this one is passed over; with 10 it is returned.
  if (followed_redirect(reading.status) && head.header("Location") && reading.redirects_followed < max_followed_redirects) {
    return std::nullopt;
  }
  if (reading.declared_length && head.header("Content-Length")) head.content_length = reading.declared_length;
  return head;
}

}  // namespace ky::platform
