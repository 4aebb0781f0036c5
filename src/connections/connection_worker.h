#pragma once
// One connection of a ranged download: it takes a range from the shared
// state, asks for it in one request, and writes what arrives through its own
// buffer, until nothing is left to take. Its retry budget, stall limit and
// IPv4 route are its own.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/outcome.h"
#include "common/progress.h"
#include "platform/https_client.h"
#include "transfer/download_engine.h"
#include "transfer/timing.h"

namespace ky::connections {

// A range a connection took: bytes pos_at_claim..end of one segment.
struct Claim {
  std::size_t segment = 0;
  std::uint64_t pos_at_claim = 0;
  std::uint64_t end = 0;     // at the time of the claim; it may shrink (segment_end)
  std::uint64_t generation = 0;
};

// The download's shared state as the connections see it.
class DownloadShared {
 public:
  virtual ~DownloadShared() = default;
  virtual std::string_view url() const = 0;
  virtual std::uint64_t size() const = 0;
  virtual const transfer::TransferTiming& timing() const = 0;
  virtual RunControl& control() const = 0;
  virtual std::chrono::steady_clock::time_point now() const = 0;
  virtual Outcome<std::unique_ptr<platform::HttpsClient>> build_client(bool ipv4) const = 0;

  // The next range for `worker`, or nullopt when it should end.
  virtual std::optional<Claim> claim(int worker) = 0;
  // Where the claimed range ends now (another connection may have taken
  // its second half).
  virtual std::uint64_t segment_end(const Claim& claim) = 0;
  // Whether the connection goes on (false: the download stops, or it is
  // one connection too many).
  virtual bool keep_going(int worker) = 0;
  // `bytes` more arrived; the range's next byte is `new_pos`.
  virtual void piece(const Claim& claim, std::uint64_t new_pos, std::uint64_t bytes, bool first) = 0;
  // The sink is ready for this attempt's bytes; errors are the system's text.
  virtual Outcome<void> prepare() = 0;
  // Writes buffered bytes to the sink; false when the claim is void (the
  // download started again meanwhile) and the bytes were dropped.
  virtual Outcome<bool> write(const Claim& claim, std::uint64_t offset, std::span<const std::byte> data) = 0;
  // Received bytes that will never be written.
  virtual void unwritten(const Claim& claim, std::uint64_t bytes) = 0;
  // The answer now asked for runs up to `reach` (one past its last byte).
  virtual void requesting(const Claim& claim, std::uint64_t reach) = 0;
  // The rest of the claimed range is free for others.
  virtual void release(const Claim& claim) = 0;
  // Everything starts again from byte 0 (with this validator).
  virtual Outcome<void> restart(const std::string& validator) = 0;
  // The file's validator as known now (empty: none yet).
  virtual std::string validator() = 0;
  // False when `validator` differs from the one the bytes so far came with.
  virtual bool seen_validator(const std::string& validator) = 0;
  virtual void slow_down(std::chrono::milliseconds wait) = 0;
  virtual void extra_failed() = 0;
  virtual void ranges_refused() = 0;
  virtual void ended(int worker, std::optional<Failure> failure, bool aborted) = 0;
  virtual void log(std::string_view line) = 0;
  virtual void retrying(std::string_view status, std::string_view detail) = 0;
};

// A 429's or 503's Retry-After in seconds (at most a minute); a date, or
// nothing, gives nullopt.
std::optional<std::chrono::milliseconds> retry_after(const platform::HttpResponseHead& head);

class ConnectionWorker {
 public:
  ConnectionWorker(int id, DownloadShared& shared, std::unique_ptr<platform::HttpsClient> client, bool ipv4,
                   std::uint32_t retry_count);
  void run();

 private:
  enum class AttemptEnd { again, after_wait, next_range, stop };
  Outcome<AttemptEnd> attempt(Claim& claim);
  Outcome<AttemptEnd> connection_failed(const std::string& reason);
  Outcome<AttemptEnd> judge(const platform::HttpResponseHead& head, Claim& claim, bool ranged,
                            std::uint64_t request_end);
  Outcome<AttemptEnd> receive(platform::HttpExchange& exchange, Claim& claim);
  Outcome<void> flush(Claim& claim);
  std::optional<Outcome<platform::BodyRead>> wait_for_piece(platform::HttpExchange& exchange);
  void pause_wait();
  bool extra() const { return id_ != 0; }
  // An extra connection's failure: its range goes back and it ends.
  Outcome<AttemptEnd> hand_back(Claim& claim);

  int id_;
  DownloadShared& shared_;
  std::unique_ptr<platform::HttpsClient> client_;
  bool ipv4_route_;
  std::uint32_t retry_count_;
  std::vector<std::byte> buffer_;
  std::uint64_t buffer_offset_ = 0;  // file offset of buffer_[0]
  std::uint64_t pos_ = 0;            // the claim's next byte
  std::size_t flush_threshold_ = 0;
  std::chrono::milliseconds wait_{0};  // the wait before the next attempt
};

}  // namespace ky::connections
