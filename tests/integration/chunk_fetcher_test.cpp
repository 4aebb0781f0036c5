// The content fetcher over real TLS against the fault server: a range cut
// short is asked for again from the first byte it lacks, under the package
// transfer's retry budget; a server that describes other bytes, or refuses,
// ends the fetch at once.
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

}  // namespace
}  // namespace ky::test
