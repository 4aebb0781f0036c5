// The package transfer over several connections, against the fault server
// (a line of 1 MB/s per connection, so that every addition pays) and nginx:
// growth, a server that asks to slow down, failing extra connections, a
// server that ignores ranges, a file changed on the server, and kyctl fetch
// killed at random points and started again.
#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <random>
#include <thread>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "connections/range_set.h"
#include "platform/file.h"
#include "support/child_process.h"
#include "support/wire_transfer.h"

namespace ky::test {
namespace {

namespace fs = std::filesystem;
using ::testing::Contains;

constexpr std::size_t package_size = 3'000'000;

class SeveralConnections : public WireTransferTest {
 protected:
  void SetUp() override {
    policy_.sample = std::chrono::milliseconds(200);
    policy_.min_split = 64 * 1024;
    timing_.body_silence = std::chrono::milliseconds(500);
  }

  // Every GET's Range header; each must be one range.
  std::vector<std::string> ranges() const {
    std::vector<std::string> out;
    for (const auto& request : server_->requests()) {
      if (request["method"] != "GET") continue;
      const auto range = request["headers"].value("range", std::string());
      EXPECT_EQ(range.find(','), std::string::npos) << range;
      out.push_back(range);
    }
    return out;
  }

  int most_active() const {
    int most = 0;
    for (const auto& request : server_->requests()) most = std::max(most, request["active"].get<int>());
    return most;
  }
};

TEST_F(SeveralConnections, GrowOneAtATimeWhileEachPaysAndNeverPastEight) {
  serve(package_size, Json::parse(R"([{"serve": true}, {"serve": true, "rate": 1000000, "times": -1}])"));
  const auto result = run();
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(read_file(paths().package), package_);
  EXPECT_EQ(result->sha256, openssl_sha256(package_));
  EXPECT_FALSE(fs::exists(paths().obsolete_state));
  EXPECT_GE(most_connections_, 3u);
  EXPECT_LE(most_connections_, 8u);
  EXPECT_LE(most_active(), 8);
  // The first request asks for everything, as one connection always did.
  ASSERT_FALSE(ranges().empty());
  EXPECT_EQ(ranges().front(), "");
}

TEST_F(SeveralConnections, TooManyRequestsGoesBackToOneUntilRetryAfterIsOver) {
  serve(package_size, Json::parse(R"([{"serve": true}, {"serve": true, "rate": 1000000},
      {"status": 429, "headers": {"Retry-After": "1"}}, {"serve": true, "rate": 1000000, "times": -1}])"));
  const auto result = run();
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(read_file(paths().package), package_);
  const auto requests = server_->requests();
  ASSERT_GE(requests.size(), 3u);
  const double refused_at = requests[2]["time"].get<double>();
  for (std::size_t i = 3; i < requests.size(); ++i) {
    EXPECT_GE(requests[i]["time"].get<double>() - refused_at, 0.95) << "request " << i << " came within Retry-After";
  }
  for (std::size_t i = 3; i < requests.size(); ++i) EXPECT_LE(requests[i]["active"].get<int>(), 8);
}

TEST_F(SeveralConnections, ExtraConnectionsResetOrStalledHandTheirRangeBack) {
  serve(package_size, Json::parse(R"([{"serve": true}, {"serve": true, "rate": 1000000},
      {"serve": true, "rate": 1000000, "reset_after": 100000},
      {"serve": true, "rate": 1000000, "stall_after": 50000},
      {"serve": true, "rate": 1000000, "times": -1}])"));
  const auto result = run();
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(read_file(paths().package), package_);
  EXPECT_EQ(result->sha256, openssl_sha256(package_));
}

TEST_F(SeveralConnections, AServerIgnoringRangesKeepsOneConnection) {
  serve(package_size,
        Json::parse(fmt::format(R"([{{"serve": true}},
            {{"status": 200, "slice": [0, {0}], "content_length": true, "rate": 1000000, "times": -1}}])",
                                package_size)));
  const auto result = run();
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(read_file(paths().package), package_);
  // One ranged try found it out; the first connection carried on alone.
  const auto asked = ranges();
  EXPECT_EQ(std::count_if(asked.begin(), asked.end(), [](const auto& r) { return !r.empty(); }), 1);
  EXPECT_EQ(most_connections_, 2u);
}

TEST_F(SeveralConnections, AFileChangedOnTheServerIsDownloadedWholeAgain) {
  // The first answer breaks off after the release changed; every later
  // one is of the new release, whose ETag no longer matches If-Range.
  serve(package_size, Json::parse(R"([{"serve": true, "etag": "\"one\""},
      {"serve": true, "etag": "\"one\"", "rate": 1000000, "close_after": 1000000},
      {"serve": true, "changed": true, "rate": 1000000, "times": -1}])"));
  const auto result = run();
  ASSERT_TRUE(result) << result.error();
  std::string changed = package_;
  for (auto& byte : changed) byte = static_cast<char>(~static_cast<unsigned char>(byte));
  // Nothing of the first release is mixed into the second.
  EXPECT_EQ(read_file(paths().package), changed);
  EXPECT_THAT(log(), Contains("El servidor ignoró Range; reiniciando el archivo parcial desde cero."));
  for (const auto& request : server_->requests()) {
    if (request["headers"].contains("range") && request["headers"]["range"] != "bytes=0-0") {
      EXPECT_EQ(request["headers"].value("if-range", std::string()), "\"one\"");
    }
  }
}

// kyctl fetch against nginx at 2 MB/s per connection, killed outright at
// random points (several connections at work, the record beside the
// partial file) and started again until it completes.
TEST(SeveralConnectionsKilled, ResumesEveryRangeByteIdentical) {
  IsolatedHome home;
  TempDir root;
  TempDir target;
  const std::string package = package_bytes(8'000'000);
  write_file(root / "cliente.tar.zst", package);
  NginxServer nginx(root.path(), false, "limit_rate 2m;");
  // A fixed seed: the kill points vary from run to run with the machine's
  // pace anyway, and a failure names the seed.
  const std::uint32_t seed = 20270103;
  std::mt19937 random(seed);
  SCOPED_TRACE(fmt::format("seed {}", seed));
  const auto fetch = [&] {
    return std::make_unique<ChildProcess>(
        std::vector<std::string>{KYCTL_PATH, "fetch", "--target", target.path().string(), "--url",
                                 nginx.url("cliente.tar.zst"), "--connections", "8,150,65536"},
        std::map<std::string, std::string>{{"SSL_CERT_FILE", test_certificates().ca.string()}});
  };
  const fs::path record = target / "cliente.tar.zst.part.json";
  bool saw_ranges = false;
  for (int kill = 0; kill < 4; ++kill) {
    auto run = fetch();
    // Killed at a random point once the record says that several
    // connections hold ranges (the partial file has a gap), however long a
    // loaded machine takes to get there. A record read while it is being
    // written counts as not there yet.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    const auto has_gap = [&] {
      auto text = platform::read_whole_file(record, 1 << 20);
      if (!text) return false;
      const auto read = connections::record_from_json(*text);
      return read && *read && (*read)->complete.ranges().size() > 1;
    };
    while (!has_gap() && !run->exited() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 100)(random)));
    run->signal(SIGKILL);
    run->wait();
    if (fs::exists(target / "cliente.tar.zst")) break;
    if (fs::exists(record)) {
      auto text = platform::read_whole_file(record, 1 << 20);
      ASSERT_TRUE(text);
      const auto read = connections::record_from_json(*text);
      ASSERT_TRUE(read && *read) << *text;
      saw_ranges = saw_ranges || (*read)->complete.ranges().size() > 1 || (*read)->complete.prefix() == 0;
      // Every range the record vouches for holds the package's bytes.
      const std::string partial = read_file(target / "cliente.tar.zst.part");
      for (const auto& range : (*read)->complete.ranges()) {
        ASSERT_LE(range.end, partial.size());
        ASSERT_EQ(partial.substr(range.first, range.size()), package.substr(range.first, range.size()))
            << range.first << "-" << range.end;
      }
    }
  }
  auto last = fetch();
  ASSERT_EQ(last->finish(), 0) << last->stderr_text();
  EXPECT_EQ(read_file(target / "cliente.tar.zst"), package);
  EXPECT_FALSE(fs::exists(record));
  EXPECT_FALSE(fs::exists(target / "cliente.tar.zst.part"));
  EXPECT_TRUE(saw_ranges) << "no run was killed while several connections held ranges";
}

}  // namespace
}  // namespace ky::test
