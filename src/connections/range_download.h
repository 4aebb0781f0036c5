#pragma once
// Byte ranges of one URL downloaded over several connections at once (at
// most eight, grown as connection_growth.h decides). Every connection asks
// for a single range, carries its own retry budget, stall limit and IPv4
// route, and writes through a buffer of its own into the sink at the
// range's offset. Connection 0 is the download's own: its failures, once
// its budget is spent, end the download with the texts of the package
// transfer. An extra connection that fails hands its range back to the
// others and ends.
//
// The package path gives the missing parts of its partial file; the sink
// may as well scatter the offsets into several files.
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/outcome.h"
#include "common/progress.h"
#include "connections/connection_growth.h"
#include "connections/range_set.h"
#include "platform/https_client.h"
#include "transfer/download_engine.h"
#include "transfer/timing.h"

namespace ky::connections {

// Where the bytes go. Calls come one at a time (the download serialises
// them). Errors are the system's text.
class RangeSink {
 public:
  virtual ~RangeSink() = default;
  // Before the first body of an attempt is read: whatever must be open.
  virtual Outcome<void> prepare() { return {}; }
  virtual Outcome<void> write_at(std::uint64_t offset, std::span<const std::byte> data) = 0;
  // Everything written so far is void: the server ignored the ranges or
  // the file changed, and the download starts again from byte 0.
  virtual Outcome<void> restart() = 0;
};

// What the download tells its owner. Calls come one at a time, from any of
// the connections' threads.
class DownloadObserver {
 public:
  virtual ~DownloadObserver() = default;
  virtual void log(std::string_view line) = 0;
  // A retry or route event; the owner adds its progress figure.
  virtual void retrying(std::string_view status, std::string_view detail) = 0;
  // After every piece received, with every byte received so far (buffered
  // ones included) and the smoothed rate in bytes per second.
  virtual void received(std::uint64_t bytes, double speed) = 0;
  // After every write: the ranges now in the sink and the server's
  // validator of the file.
  virtual void written(const RangeSet& complete, const std::string& validator) = 0;
};

struct RangeDownloadContext {
  RunControl& control;
  transfer::ClientBuilder build_client;
  transfer::TransferTiming timing{};
  // The clock of the speed, the calibration and the growth (tests move it).
  transfer::MonotonicClock now = std::chrono::steady_clock::now;
  ConnectionPolicy policy{};
  // Connection 0 starts on this client (the one the size probe used) and
  // this route, so a switch already made is not made again.
  std::unique_ptr<platform::HttpsClient> first_client;
  bool first_ipv4 = false;
  // Retries already spent by whoever ran before (the size probe resets it).
  std::uint32_t retry_count = 0;
};

struct RangeDownloadResult {
  std::string validator;          // the server's validator of the file served
  unsigned most_connections = 1;  // how many ran at once at the peak
};

// Fills the gaps of `complete` below `size` from `url` into `sink`.
// `validator` is the one recorded with those bytes (empty when unknown):
// range requests carry it in If-Range, so a file changed on the server is
// served whole and starts again. Success: every byte is in the sink.
// Failures are the package transfer's texts; an abort is
// transfer::transfer_aborted_text after every buffered byte was written.
Outcome<RangeDownloadResult> download_ranges(std::string_view url, std::uint64_t size, RangeSet complete,
                                             std::string validator, RangeSink& sink, DownloadObserver& observer,
                                             RangeDownloadContext& context);

}  // namespace ky::connections
