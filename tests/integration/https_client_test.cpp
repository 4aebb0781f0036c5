// The host's HTTPS client over real TLS on loopback: whom it trusts, the
// pinned IPv4 route, and how a response reaches the caller.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "platform/https_client.h"
#include "support/https_servers.h"
#include "support/transfer_fixture.h"
#include "transfer/download_client.h"

namespace ky::test {
namespace {

using namespace std::chrono_literals;

class HttpsClientTest : public ::testing::Test {
 protected:
  void serve(const std::string& answers) {
    package_ = package_bytes(3'000'000);
    write_file(source_ / "package.bin", package_);
    server_.emplace(source_ / "package.bin", Json::parse(answers));
  }

  std::unique_ptr<platform::HttpsClient> client(std::optional<platform::AddressOverride> pin = std::nullopt) {
    auto made = platform::system_https_client_factory().create({"ky-test", std::move(pin)});
    EXPECT_TRUE(made) << made.error();
    return made ? std::move(*made) : nullptr;
  }

  static Outcome<std::optional<platform::HttpResponseHead>> head_of(platform::HttpsClient& client,
                                                                   const std::string& url) {
    auto exchange = client.send({"HEAD", url, {}});
    if (!exchange) return fail(exchange.error());
    return (*exchange)->wait_head(20s);
  }

  TempDir source_;
  std::string package_;
  std::optional<FaultServer> server_;
};

struct TrustCase {
  std::string name;
  std::optional<std::string> ssl_cert_file;  // "test" or "other" CA, or unset
  bool accepted;
  std::string refusal = "";  // the whole text, when refused
};

void PrintTo(const TrustCase& c, std::ostream* out) {
  *out << "SSL_CERT_FILE " << (c.ssl_cert_file ? *c.ssl_cert_file + " CA" : std::string("unset")) << " -> "
       << (c.accepted ? "trusted" : "refused");
}

class Trust : public HttpsClientTest, public ::testing::WithParamInterface<TrustCase> {};

TEST_P(Trust, OurCaIsTrustedOnlyWhenSslCertFileNamesIt) {
  serve(R"([{"serve": true}])");
  std::optional<std::string> file;
  if (GetParam().ssl_cert_file) {
    const auto& certificates = test_certificates();
    file = (*GetParam().ssl_cert_file == "test" ? certificates.ca : certificates.other_ca).string();
  }
  ScopedEnvironment environment("SSL_CERT_FILE", file);
  auto https = client();
  ASSERT_TRUE(https);
  const auto head = head_of(*https, server_->url());
  if (GetParam().accepted) {
    ASSERT_TRUE(head) << head.error();
    ASSERT_TRUE(*head);
    EXPECT_EQ((*head)->status, 200);
    EXPECT_EQ((*head)->content_length, package_.size());
  } else {
    ASSERT_FALSE(head);
    EXPECT_EQ(head.error(), GetParam().refusal);
    EXPECT_TRUE(server_->requests().empty());
  }
}

// curl's words for a chain that ends at no certificate authority trusted.
const std::string unknown_issuer =
    "No se pudo establecer una conexión segura con el servidor: SSL certificate problem: unable to get local issuer "
    "certificate";

INSTANTIATE_TEST_SUITE_P(Cases, Trust,
                         ::testing::Values(TrustCase{"TestCa", "test", true}, TrustCase{"Unset", std::nullopt, false, unknown_issuer},
                                           TrustCase{"AnotherCa", "other", false, unknown_issuer}),
                         [](const auto& info) { return info.param.name; });

class TrustedClientTest : public HttpsClientTest {
 protected:
  ScopedEnvironment trust_{"SSL_CERT_FILE", test_certificates().ca.string()};
};

class ScriptedResolver final : public platform::Resolver {
 public:
  std::vector<platform::ResolvedAddress> answer;
  Outcome<std::vector<platform::ResolvedAddress>> resolve(std::string_view, std::uint16_t) override { return answer; }
};

TEST_F(TrustedClientTest, Ipv4RouteReachesAHostNoDnsKnowsAndStillVerifiesItsName) {
  serve(R"([{"serve": true}])");
  ScriptedResolver resolver;
  resolver.answer = {{platform::ResolvedAddress::Family::ipv6, "::1"},
                     {platform::ResolvedAddress::Family::ipv4, "127.0.0.1"}};
  auto configuration = config::default_config();
  configuration.download_url = fmt::format("https://ky-cdn.test:{}/cliente.tar.zst", server_->port());
  auto https = transfer::build_download_client(
      true, configuration, transfer::ClientPorts{resolver, platform::system_https_client_factory()});
  ASSERT_TRUE(https) << https.error();
  const auto head = head_of(**https, configuration.download_url);
  ASSERT_TRUE(head) << head.error();
  ASSERT_TRUE(*head);
  EXPECT_EQ((*head)->status, 200);
  EXPECT_EQ(server_->requests().at(0)["headers"]["host"], fmt::format("ky-cdn.test:{}", server_->port()));
}

TEST_F(TrustedClientTest, PinnedAddressDoesNotExcuseACertificateForAnotherName) {
  serve(R"([{"serve": true}])");
  auto https = client(platform::AddressOverride{"otro.test", server_->port(), {"127.0.0.1"}});
  const auto head = head_of(*https, fmt::format("https://otro.test:{}/cliente.tar.zst", server_->port()));
  ASSERT_FALSE(head);
  EXPECT_EQ(head.error(),
            "No se pudo establecer una conexión segura con el servidor: SSL: no alternative certificate subject name "
            "matches target host name 'otro.test'");
}

// Reads a body to its end (or fails the test).
std::string as_text(const std::vector<std::byte>& bytes) {
  return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

std::string whole_body(platform::HttpExchange& exchange) {
  std::vector<std::byte> body;
  for (;;) {
    const auto piece = exchange.read_body(body, 20s);
    if (!piece || piece->kind == platform::BodyRead::Kind::timed_out) {
      ADD_FAILURE() << (piece ? std::string("silence") : piece.error().text());
      return as_text(body);
    }
    if (piece->kind == platform::BodyRead::Kind::end) return as_text(body);
  }
}

TEST_F(TrustedClientTest, RedirectsAreFollowedAndOnlyTheFinalBodyArrives) {
  serve(R"([{"status": 302, "headers": {"Location": "/espejo/cliente.tar.zst"}, "body_bytes": 50, "content_length": true},
            {"serve": true}])");
  auto https = client();
  auto exchange = https->send({"GET", server_->url(), {}});
  ASSERT_TRUE(exchange);
  const auto head = (*exchange)->wait_head(20s);
  ASSERT_TRUE(head && *head);
  EXPECT_EQ((*head)->status, 200);
  EXPECT_EQ(whole_body(**exchange), package_);
  const auto requests = server_->requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1]["target"], "/espejo/cliente.tar.zst");
}

TEST_F(TrustedClientTest, BodyComesInBoundedPiecesAfterTheHeadAndASilenceTimesOut) {
  serve(R"([{"status": 200, "slice": [0, 3000000], "content_length": true, "stall_after": 2500000}])");
  auto https = client();
  auto exchange = https->send({"GET", server_->url(), {}});
  ASSERT_TRUE(exchange);
  const auto head = (*exchange)->wait_head(20s);
  ASSERT_TRUE(head && *head);
  EXPECT_EQ((*head)->content_length, 3'000'000u);

  // Pieces land after what the caller's buffer already holds.
  std::vector<std::byte> body(7, std::byte{'#'});
  while (body.size() < 7 + 2'500'000) {
    const auto before = body.size();
    const auto piece = (*exchange)->read_body(body, 20s);
    ASSERT_TRUE(piece) << piece.error();
    ASSERT_EQ(piece->kind, platform::BodyRead::Kind::data);
    ASSERT_GT(piece->size, 0u);
    ASSERT_LE(piece->size, platform::max_body_piece);
    ASSERT_EQ(body.size(), before + piece->size);
  }
  EXPECT_EQ(as_text(body), "#######" + package_.substr(0, 2'500'000));
  const auto silent = (*exchange)->read_body(body, 100ms);
  ASSERT_TRUE(silent);
  EXPECT_EQ(silent->kind, platform::BodyRead::Kind::timed_out);
}

}  // namespace
}  // namespace ky::test
