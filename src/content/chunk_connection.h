#pragma once
// One connection of the content fetcher: its client, its route and its
// retry budget. Connection 0 retries and switches to the IPv4 route as the
// package transfer does; an extra one hands its request back on its first
// failure (its bytes so far stay in the sink) and its connection is closed.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/outcome.h"
#include "content/chunk_fetcher.h"
#include "platform/https_client.h"

namespace ky::content {

enum class FetchStep { again, after_wait, done, handed_back };

// What a connection tells the fetch it belongs to; calls come from the
// connections' threads.
class ConnectionCrowd {
 public:
  virtual ~ConnectionCrowd() = default;
  // `bytes` more arrived; `first`: this connection's first since it started.
  virtual void received(std::uint64_t bytes, bool first) = 0;
  virtual void slow_down(std::chrono::milliseconds wait) = 0;
  virtual void extra_failed() = 0;
};

class ChunkConnection {
 public:
  ChunkConnection(const FetcherContext& context, int id);

  Outcome<void> connect(bool ipv4);
  bool ipv4_route() const { return ipv4_route_; }
  void started() { first_ = true; }

  // The request's bytes from `got` on; `got` counts them as they are taken.
  Outcome<FetchStep> fetch_one(const FetchRequest& request, std::uint64_t& got, ConnectionCrowd& crowd);

 private:
  bool extra() const { return id_ != 0; }

  void emit(std::string_view status, std::string_view speed) const;

  bool switch_to_ipv4();

  static bool open(const FetchRequest& request) { return request.range.length == 0; }

  static Outcome<FetchStep> aborted();

  Outcome<FetchStep> hand_back(ConnectionCrowd& crowd);

  // A failure of connection 0 that a retry may mend: one more retry, or the
  // failure once the budget is spent.
  Outcome<FetchStep> spend_retry(std::string failure, std::string_view status, std::string_view detail);

  Outcome<FetchStep> connection_failed(const std::string& reason, ConnectionCrowd& crowd);

  // 429 or 503: every connection but one stops, and none is added before
  // the server's wait is over. Connection 0 waits it out when the server
  // named it, as one retry.
  std::optional<Outcome<FetchStep>> slowed_down(const platform::HttpResponseHead& head, ConnectionCrowd& crowd);

  Outcome<FetchStep> attempt(const FetchRequest& request, std::uint64_t& got, ConnectionCrowd& crowd);

  Outcome<FetchStep> receive(platform::HttpExchange& exchange, const FetchRequest& request, std::uint64_t& got,
                             std::uint64_t skip, ConnectionCrowd& crowd);
  std::optional<Outcome<platform::BodyRead>> wait_for_piece(platform::HttpExchange& exchange);

  const FetcherContext& context_;
  const transfer::TransferTiming& timing_;
  int id_;
  std::unique_ptr<platform::HttpsClient> client_;
  bool ipv4_route_ = false;
  bool first_ = true;
  std::uint32_t retry_count_ = 0;
  std::vector<std::byte> buffer_;
  std::chrono::milliseconds wait_{0};
};

}  // namespace ky::content
