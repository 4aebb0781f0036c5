// The size probe against a scripted server over real TLS.
#include "transfer/size_probe.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "support/https_servers.h"
#include "support/wire_transfer.h"
#include "transfer/download_client.h"

namespace ky::test {
namespace {

struct ProbeCase {
  std::string name;
  std::string answers;
  Outcome<std::uint64_t> expected;
  std::vector<std::string> requests;
  bool short_waits = false;  // for a server that never answers
};

void PrintTo(const ProbeCase& c, std::ostream* out) {
  *out << ::testing::PrintToString(c.requests) << " -> ";
  if (c.expected) {
    *out << *c.expected << " bytes";
  } else {
    *out << c.expected.error();
  }
}

constexpr std::string_view no_total = "El servidor no informó el tamaño total del cliente. {}.";

ProbeCase failing(std::string name, std::string answers, std::string text) {
  return {std::move(name), std::move(answers), fail(std::move(text)), {"HEAD", "GET bytes=0-0"}, false};
}

class SizeProbe : public WireTransferTest, public ::testing::WithParamInterface<ProbeCase> {};

TEST_P(SizeProbe, AsksHeadThenTheFirstByte) {
  if (GetParam().short_waits) {
    timing_.probe_head = std::chrono::milliseconds(300);
    timing_.probe_range = std::chrono::milliseconds(300);
  }
  serve(1000, Json::parse(GetParam().answers));
  auto client = transfer::build_download_client(false, config_, ports());
  ASSERT_TRUE(client);
  const auto size = transfer::probe_package_size(**client, config_.download_url, timing_);
  EXPECT_EQ(size, GetParam().expected);
  EXPECT_EQ(request_lines(server_->requests()), GetParam().requests);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SizeProbe,
    ::testing::Values(
        ProbeCase{"HeadLength", R"([{"status": 200, "headers": {"Content-Length": "5000000"}}])", 5'000'000, {"HEAD"}},
        ProbeCase{"HeadRefusedRangeTotal",
                  R"([{"status": 405}, {"status": 206, "headers": {"Content-Range": "bytes 0-0/5000000"}, "body_bytes": 1, "content_length": true}])",
                  5'000'000, {"HEAD", "GET bytes=0-0"}},
        ProbeCase{"RangeIgnoredWholeLength",
                  R"([{"status": 200}, {"status": 200, "headers": {"Content-Length": "5000000"}, "stall_after": 10}])",
                  5'000'000, {"HEAD", "GET bytes=0-0"}},
        failing("UnknownTotal",
                R"([{"status": 405}, {"status": 206, "headers": {"Content-Range": "bytes 0-0/*"}, "body_bytes": 1}])",
                fmt::format(fmt::runtime(no_total), "HEAD respondió HTTP 405")),
        failing("WiderRange",
                R"([{"status": 405}, {"status": 206, "headers": {"Content-Range": "bytes 0-99/5000000"}, "body_bytes": 100}])",
                fmt::format(fmt::runtime(no_total), "HEAD respondió HTTP 405")),
        failing("NoRangeHeader", R"([{"status": 200}, {"status": 206, "body_bytes": 1}])",
                fmt::format(fmt::runtime(no_total), "HEAD respondió sin Content-Length")),
        failing("ZeroLengths",
                R"([{"status": 200, "headers": {"Content-Length": "0"}}, {"status": 200, "headers": {"Content-Length": "0"}}])",
                fmt::format(fmt::runtime(no_total), "HEAD respondió sin Content-Length")),
        failing("Statuses", R"([{"status": 500}, {"status": 404}])",
                "No se pudo consultar el paquete. HEAD respondió HTTP 500. GET por rango respondió HTTP 404."),
        ProbeCase{"NoHeads", R"([{"stall_head": true, "times": 2}])",
                  fail("No se pudo consultar el paquete. HEAD agotó el tiempo de espera. GET por rango agotó el tiempo."),
                  {"HEAD", "GET bytes=0-0"}, true}),
    [](const auto& info) { return info.param.name; });

TEST_F(SizeProbe, ConnectionErrorsQuoteTheClient) {
  const auto port = unused_port();
  config_.download_url = fmt::format("https://localhost:{}/cliente.tar.zst", port);
  auto client = transfer::build_download_client(false, config_, ports());
  ASSERT_TRUE(client);
  const auto size = transfer::probe_package_size(**client, config_.download_url, timing_);
  ASSERT_FALSE(size);
  EXPECT_THAT(size.error(),
              ::testing::MatchesRegex(fmt::format("No se pudo consultar el paquete\\. HEAD no pudo conectar: .*port {0}.*"
                                                  "\\. GET por rango: .*port {0}.*",
                                                  port)));
}

}  // namespace
}  // namespace ky::test
