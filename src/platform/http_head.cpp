#include <algorithm>

#include "platform/https_client.h"

namespace ky::platform {
namespace {

bool ascii_iequal(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    return lower(x) == lower(y);
  });
}

}  // namespace

std::optional<std::string_view> HttpResponseHead::header(std::string_view name) const {
  for (const auto& header : headers) {
    if (ascii_iequal(header.name, name)) return std::string_view(header.value);
  }
  return std::nullopt;
}

}  // namespace ky::platform
