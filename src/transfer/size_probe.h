#pragma once
// How large the package is, asked of the server: HEAD first, then a GET of
// the first byte. One request of each kind at most; retrying is the
// caller's business.
#include <cstdint>
#include <string_view>

#include "common/outcome.h"
#include "platform/https_client.h"
#include "transfer/timing.h"

namespace ky::transfer {

// The size in bytes, always above 0. Writes no log line and sends no event.
Outcome<std::uint64_t> probe_package_size(platform::HttpsClient& client, std::string_view download_url,
                                          const TransferTiming& timing = {});

}  // namespace ky::transfer
