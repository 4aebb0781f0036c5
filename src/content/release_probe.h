#pragma once
// The size of a content release, for the page's required-space probe: one
// request for the manifest (no retries: the page asks again), checked
// against its digest and read strictly.
#include <cstdint>
#include <string_view>

#include "common/outcome.h"
#include "platform/https_client.h"
#include "transfer/timing.h"

namespace ky::content {

Outcome<std::uint64_t> probe_release_size(platform::HttpsClient& client, std::string_view manifest_url,
                                          std::string_view manifest_sha256, const transfer::TransferTiming& timing = {});

}  // namespace ky::content
