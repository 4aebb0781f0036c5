#pragma once
// Fetching byte ranges of objects on the content server. The installation
// asks for what it needs ("these bytes of this URL, into this sink") and
// does not care how they travel. The HTTPS fetcher here sends each request
// as one ranged GET; given several requests at once it spreads them over
// several connections (at most the policy's eight), grown and cut back by
// the package path's rule (connections/connection_growth.h). Connection 0
// has the package transfer's retry budget, stall limit and one-way switch
// to the IPv4 compatibility route; an extra connection that fails or is
// told to slow down hands its request back, bytes so far kept, and ends.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/outcome.h"
#include "common/progress.h"
#include "connections/connection_growth.h"
#include "platform/https_client.h"
#include "transfer/download_engine.h"
#include "transfer/timing.h"

namespace ky::content {

// `length` 0 is an open range: from `first` to the object's end, which the
// request's `open_limit` bounds.
struct ByteRange {
  std::uint64_t first = 0;
  std::uint64_t length = 0;
};

// Takes a range's bytes in order, each byte once, however often the
// request had to be sent again.
class RangeSink {
 public:
  virtual ~RangeSink() = default;
  virtual Outcome<void> take(std::span<const std::byte> bytes) = 0;
};

struct FetchRequest {
  std::string url;
  ByteRange range;
  // The object's whole size when known: a Content-Range must say it.
  std::optional<std::uint64_t> object_size;
  RangeSink* sink = nullptr;
  std::uint64_t open_limit = 0;
  // Called once every byte of the request is in its sink, on the thread of
  // the connection that fetched it; a failure ends the whole fetch.
  std::function<Outcome<void>()> done{};
};

class ChunkFetcher {
 public:
  virtual ~ChunkFetcher() = default;
  // Every request's bytes into its sink, in order (several requests may be
  // under way at once; each sink is called by one connection at a time).
  // Failures: the network's
  // after the retries, the server's answer, a sink's own failure, or the
  // aborted failure (transfer::transfer_aborted_text) once the abort flag
  // was seen.
  virtual Outcome<void> fetch(std::span<const FetchRequest> requests) = 0;
};

struct FetcherContext {
  EventEmitter& emitter;
  RunControl& control;
  // Builds the client, normal or on the IPv4 route (pinned to the addresses
  // of the content server's host).
  transfer::ClientBuilder build_client;
  transfer::TransferTiming timing{};
  connections::ConnectionPolicy policy{};
  std::function<void(std::string_view)> log = [](std::string_view) {};
  // The overall progress shown with a retry's event.
  std::function<double()> percent = [] { return 0.0; };
};

std::unique_ptr<ChunkFetcher> make_https_fetcher(const FetcherContext& context);

}  // namespace ky::content
