// The content fetcher over real TLS against the fault server: a range cut
// short is asked for again from the first byte it lacks, under the package
// transfer's retry budget; a server that describes other bytes, or refuses,
// ends the fetch at once. Several requests at once spread over several
// connections, grown while each pays and cut back to one on a 429.
#include <mutex>
#include <optional>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "content/chunk_fetcher.h"
#include "support/wire_transfer.h"

namespace ky::test {
namespace {

using ::testing::ElementsAre;

class StringSink final : public content::RangeSink {
 public:
  Outcome<void> take(std::span<const std::byte> bytes) override {
    text.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    return {};
  }
  std::string text;
};

class ChunkFetcher : public WireTransferTest {
 protected:
  Outcome<void> fetch(std::uint64_t first, std::uint64_t length) {
    const content::FetcherContext context{.emitter = emitter_, .control = control_, .build_client = builder(),
                                          .timing = timing_};
    auto fetcher = content::make_https_fetcher(context);
    const content::FetchRequest request{server_->url(), {first, length}, package_.size(), &sink_};
    return fetcher->fetch(std::span(&request, 1));
  }

  StringSink sink_;
};

TEST_F(ChunkFetcher, ARangeCutShortIsAskedForAgainFromItsFirstMissingByte) {
  serve(1000, Json::parse(R"([
      {"status": 206, "headers": {"Content-Range": "bytes 100-899/1000"}, "slice": [100, 900],
       "content_length": true, "close_after": 300},
      {"status": 206, "headers": {"Content-Range": "bytes 400-899/1000"}, "slice": [400, 900],
       "content_length": true, "close_after": 100},
      {"status": 206, "headers": {"Content-Range": "bytes 500-899/1000"}, "slice": [500, 900],
       "content_length": true}])"));

  const auto fetched = fetch(100, 800);

  ASSERT_TRUE(fetched) << fetched.error();
  EXPECT_EQ(sink_.text, package_.substr(100, 800));
  EXPECT_THAT(request_lines(server_->requests()),
              ElementsAre("GET bytes=100-899", "GET bytes=400-899", "GET bytes=500-899"));
}

TEST_F(ChunkFetcher, AnswersThatDoNotDescribeTheRangeEndTheFetchWithoutARetry) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"status": 206, "headers": {"Content-Range": "bytes 0-99/2000"}, "slice": [0, 100]})",
       "El servidor respondió con un Content-Range inválido. Descarga bloqueada."},
      {R"({"status": 206, "headers": {"Content-Range": "bytes 1-100/1000"}, "slice": [1, 101]})",
       "El servidor respondió con un Content-Range inválido. Descarga bloqueada."},
      {R"({"status": 206, "slice": [0, 100]})",
       "El servidor respondió con un Content-Range inválido. Descarga bloqueada."},
      {R"({"status": 404, "body_bytes": 10, "content_length": true})", "El servidor devolvió HTTP 404 al pedir {}."},
  };
  for (const auto& [answer, text] : cases) {
    serve(1000, Json::array({Json::parse(answer)}));
    sink_.text.clear();
    const auto fetched = fetch(0, 100);
    ASSERT_FALSE(fetched) << answer;
    std::string expected = text;
    if (const auto at = expected.find("{}"); at != std::string::npos) expected.replace(at, 2, server_->url());
    EXPECT_EQ(fetched.error().text(), expected) << answer;
    EXPECT_EQ(server_->requests().size(), 1u) << answer;
  }
}

TEST_F(ChunkFetcher, AWholeObjectAnsweredForARangeGivesOnlyTheRange) {
  serve(1000, Json::parse(R"([{"status": 200, "slice": [0, 1000], "content_length": true}])"));
  const auto fetched = fetch(300, 200);
  ASSERT_TRUE(fetched) << fetched.error();
  EXPECT_EQ(sink_.text, package_.substr(300, 200));
}

// Several requests at once, as the installation asks for a batch of chunks:
// each is a slice of the served file, and every sink must end up with
// exactly its slice however the connections shared them out.
class SeveralChunks : public ChunkFetcher {
 protected:
  static constexpr std::size_t chunk = 125'000;
  static constexpr std::size_t count = 24;

  void SetUp() override {
    policy_.sample = std::chrono::milliseconds(200);
    timing_.body_silence = std::chrono::milliseconds(500);
  }

  Outcome<void> fetch_all() {
    const content::FetcherContext context{.emitter = emitter_, .control = control_, .build_client = builder(),
                                          .timing = timing_, .policy = policy_};
    auto fetcher = content::make_https_fetcher(context);
    sinks_ = std::vector<StringSink>(count);
    std::vector<content::FetchRequest> requests;
    for (std::size_t i = 0; i < count; ++i) {
      requests.push_back({server_->url(), {i * chunk, chunk}, package_.size(), &sinks_[i]});
      requests.back().done = [this, i]() -> Outcome<void> {
        const std::lock_guard lock(done_mutex_);
        done_.push_back(i);
        return {};
      };
    }
    return fetcher->fetch(requests);
  }

  void expect_every_slice() {
    for (std::size_t i = 0; i < count; ++i) EXPECT_EQ(sinks_[i].text, package_.substr(i * chunk, chunk)) << i;
    EXPECT_EQ(done_.size(), count);
  }

  int most_active() const {
    int most = 0;
    for (const auto& request : server_->requests()) most = std::max(most, request["active"].get<int>());
    return most;
  }

  std::vector<StringSink> sinks_;
  std::mutex done_mutex_;
  std::vector<std::size_t> done_;
};

TEST_F(SeveralChunks, ARateLimitedStoreIsFetchedOverSeveralConnectionsNeverPastEight) {
  serve(count * chunk, Json::parse(R"([{"serve": true, "rate": 1000000, "times": -1}])"));
  const auto fetched = fetch_all();
  ASSERT_TRUE(fetched) << fetched.error();
  expect_every_slice();
  EXPECT_GE(most_active(), 3);
  EXPECT_LE(most_active(), 8);
  EXPECT_EQ(server_->requests().size(), count);
}

TEST_F(SeveralChunks, TooManyRequestsFallsBackToOneAndNothingNewIsAskedBeforeRetryAfter) {
  serve(count * chunk, Json::parse(R"([{"serve": true, "rate": 1000000, "times": 10},
      {"status": 429, "headers": {"Retry-After": "1"}}, {"serve": true, "rate": 1000000, "times": -1}])"));
  const auto fetched = fetch_all();
  ASSERT_TRUE(fetched) << fetched.error();
  expect_every_slice();
  const auto requests = server_->requests();
  ASSERT_GT(requests.size(), 11u);
  EXPECT_GE(most_active(), 2) << "the 429 came before a second connection";
  // The server closes every connection after one answer, so a request a
  // connection set out to send before the 429 reached it may still arrive
  // just after; none is sent later, and the wait ends with one connection
  // alone (growing again from there is the growth's own business).
  const double refused_at = requests[10]["time"].get<double>();
  int late = 0;
  std::optional<std::size_t> first_after;
  for (std::size_t i = 11; i < requests.size(); ++i) {
    const double after = requests[i]["time"].get<double>() - refused_at;
    EXPECT_LE(requests[i]["active"].get<int>(), 8);
    if (after < 0.95) {
      ++late;
      EXPECT_LT(after, 0.1) << "request " << i << " was sent within Retry-After";
    } else if (!first_after) {
      first_after = i;
    }
  }
  EXPECT_LT(late, 8);
  ASSERT_TRUE(first_after);
  EXPECT_EQ(requests[*first_after]["active"].get<int>(), 1);
}

TEST_F(SeveralChunks, AConnectionResetOrStalledMidChunkLeavesEveryChunkWhole) {
  serve(count * chunk, Json::parse(R"([{"serve": true, "rate": 1000000, "times": 8},
      {"serve": true, "rate": 1000000, "reset_after": 50000},
      {"serve": true, "rate": 1000000, "stall_after": 30000},
      {"serve": true, "rate": 1000000, "times": -1}])"));
  const auto fetched = fetch_all();
  ASSERT_TRUE(fetched) << fetched.error();
  expect_every_slice();
  // The chunks cut short went on from their first missing byte.
  int continued = 0;
  for (const auto& line : request_lines(server_->requests())) {
    const auto first = std::stoull(line.substr(line.find('=') + 1));
    if (first % chunk != 0) ++continued;
  }
  EXPECT_GE(continued, 1);
}

}  // namespace
}  // namespace ky::test
