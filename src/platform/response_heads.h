#pragma once
// The response heads of one exchange, put together from the header lines the
// client library hands over one at a time: each response's status line,
// its header lines, then a blank line. Interim answers (1xx), a proxy
// tunnel's own head and the redirects the library goes on to follow are
// passed over, so only the final response's head reaches the caller. Kept
// apart from the library so that the same rules can be fed a server's raw
// lines without a connection.
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "platform/https_client.h"

namespace ky::platform {

// Redirects the client follows for one request; the one after these is
// answered to the caller as it is.
inline constexpr long max_followed_redirects = 10;

// What the library itself read from the response whose head just ended.
struct HeadReading {
  long status = 0;                               // 0 for a head without a status of its own
  std::optional<std::uint64_t> declared_length;  // the body length it will hold the body to
  long redirects_followed = 0;                   // before this response
};

class ResponseHeads {
 public:
  // One header line as delivered, line end included. True when it is the
  // blank line that ends a head: finish() is then due.
  bool add_line(std::string_view line);
  // The head that just ended, if it is the final one; nullopt when it is
  // passed over (the library goes on to the next response).
  std::optional<HttpResponseHead> finish(const HeadReading& reading);

 private:
  std::vector<HttpHeader> collecting_;
};

}  // namespace ky::platform
