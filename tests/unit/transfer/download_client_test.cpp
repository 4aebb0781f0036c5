/*
 * Checks how build_download_client turns the configuration into client settings, with a fake
 * resolver and a fake factory that record what they are asked. In the normal form control goes
 * straight to the factory; in the IPv4 form the URL is parsed, its host resolved and the IPv4
 * addresses pinned before the factory is called. The failure cases stop that path at each step and
 * check the text that results.
 */
#include "transfer/download_client.h"

#include <gtest/gtest.h>

namespace ky::transfer {
namespace {

using Family = platform::ResolvedAddress::Family;

class FakeResolver final : public platform::Resolver {
 public:
  // Starts as a successful but empty list, which is different from a resolver error.
  Outcome<std::vector<platform::ResolvedAddress>> answer = std::vector<platform::ResolvedAddress>{};
  std::vector<std::pair<std::string, std::uint16_t>> asked;

  Outcome<std::vector<platform::ResolvedAddress>> resolve(std::string_view host, std::uint16_t port) override {
    asked.emplace_back(std::string(host), port);
    return answer;
  }
};

class CapturingFactory final : public platform::HttpsClientFactory {
 public:
  std::optional<std::string> failure;
  std::vector<platform::HttpsClientSettings> made;

  Outcome<std::unique_ptr<platform::HttpsClient>> create(const platform::HttpsClientSettings& settings) override {
    // Recorded before the failure is considered, so made counts attempts and not just the clients
    // handed out.
    made.push_back(settings);
    if (failure) return fail(*failure);
    return std::unique_ptr<platform::HttpsClient>(new Client);
  }

 private:
  // The tests only build clients; sending through this one fails.
  struct Client final : platform::HttpsClient {
    Outcome<std::unique_ptr<platform::HttpExchange>> send(const platform::HttpRequest&) override {
      return fail("unused");
    }
  };
};

class BuildDownloadClient : public ::testing::Test {
 protected:
  // Writes the URL into config_ just before the call, so other fields, such as client_version, can
  // be set beforehand.
  Outcome<std::unique_ptr<platform::HttpsClient>> build(bool ipv4_only, std::string url) {
    config_.download_url = std::move(url);
    return build_download_client(ipv4_only, config_, ClientPorts{resolver_, factory_});
  }

  config::RuntimeInstallerConfig config_ = config::default_config();
  FakeResolver resolver_;
  CapturingFactory factory_;
};

TEST_F(BuildDownloadClient, NormalFormSetsTheUserAgentAndLeavesTheUrlAlone) {
  config_.client_version = "5.1";
  // This text would fail to parse, so success shows that the normal form never looks at the URL.
  ASSERT_TRUE(build(false, "not a url at all"));
  ASSERT_EQ(factory_.made.size(), 1u);
  EXPECT_EQ(factory_.made[0].user_agent, "KyArvendel-Installer/5.1 (Windows)");
  EXPECT_FALSE(factory_.made[0].address_override);
  EXPECT_TRUE(resolver_.asked.empty());
}

TEST_F(BuildDownloadClient, Ipv4FormPinsTheHostToItsIpv4AddressesInOrder) {
  // The families are interleaved and .7 comes before .3, so the test catches both a leaked IPv6
  // entry and any sorting of the addresses.
  resolver_.answer = std::vector<platform::ResolvedAddress>{{Family::ipv6, "2001:db8::1"},
                                                            {Family::ipv4, "192.0.2.7"},
                                                            {Family::ipv6, "2001:db8::2"},
                                                            {Family::ipv4, "192.0.2.3"}};
  ASSERT_TRUE(build(true, "https://cdn.example.net/paquetes/cliente.tar.zst"));
  ASSERT_EQ(resolver_.asked.size(), 1u);
  // The URL names no port, so 443 comes from the https scheme. The extra parentheses keep the
  // comma inside the braces from splitting the macro's arguments.
  EXPECT_EQ(resolver_.asked[0], (std::pair<std::string, std::uint16_t>{"cdn.example.net", 443}));
  ASSERT_TRUE(factory_.made.at(0).address_override);
  const auto& pin = *factory_.made[0].address_override;
  EXPECT_EQ(pin.host, "cdn.example.net");
  EXPECT_EQ(pin.port, 443);
  EXPECT_EQ(pin.ipv4_addresses, (std::vector<std::string>{"192.0.2.7", "192.0.2.3"}));
  // This test sets no version, so the 5.1 comes from default_config().
  EXPECT_EQ(factory_.made[0].user_agent, "KyArvendel-Installer/5.1 (Windows)");
}

TEST_F(BuildDownloadClient, Ipv4FormResolvesWithTheUrlsExplicitPort) {
  resolver_.answer = std::vector<platform::ResolvedAddress>{{Family::ipv4, "192.0.2.9"}};
  ASSERT_TRUE(build(true, "https://cdn.example.net:8443/c.tar.zst"));
  // The explicit port has to reach both the lookup and the pin.
  EXPECT_EQ(resolver_.asked.at(0).second, 8443);
  EXPECT_EQ(factory_.made.at(0).address_override->port, 8443);
}

TEST_F(BuildDownloadClient, Ipv4LiteralHostMapsToItself) {
  // The system resolver answers a literal with the literal itself.
  config_.download_url = "https://127.0.0.1/c.tar.zst";
  // Called directly because build() would pass the fake resolver.
  ASSERT_TRUE(build_download_client(true, config_, ClientPorts{platform::system_resolver(), factory_}));
  const auto& pin = *factory_.made.at(0).address_override;
  EXPECT_EQ(pin.host, "127.0.0.1");
  EXPECT_EQ(pin.ipv4_addresses, std::vector<std::string>{"127.0.0.1"});
}

struct FailureCase {
  std::string name;
  std::string url;
  Outcome<std::vector<platform::ResolvedAddress>> resolved;
  std::string text;
};

void PrintTo(const FailureCase& c, std::ostream* out) { *out << c.url << " -> " << c.text; }

// The fixture already derives from Test, so only the parameter interface is added; TestWithParam
// would bring in a second Test base.
class BuildDownloadClientFailure : public BuildDownloadClient,
                                   public ::testing::WithParamInterface<FailureCase> {};

TEST_P(BuildDownloadClientFailure, NamesWhatWentWrong) {
  resolver_.answer = GetParam().resolved;
  auto built = build(true, GetParam().url);
  ASSERT_FALSE(built);
  EXPECT_EQ(built.error(), GetParam().text);
  // Each failure is found before the factory is called, so no client is made without its pin.
  EXPECT_TRUE(factory_.made.empty());
}

// A mailto URL parses but has no host, while a bare file name has no scheme and does not parse at
// all. Both fail before their empty resolver answer could matter. An IPv6-only answer is a success
// for the resolver and fails only once the list is filtered.
INSTANTIATE_TEST_SUITE_P(
    Cases, BuildDownloadClientFailure,
    ::testing::Values(
        FailureCase{"IPv6Only", "https://v6.example.net/c.tar.zst",
                    std::vector<platform::ResolvedAddress>{{Family::ipv6, "2001:db8::5"}},
                    "Windows no encontró una dirección IPv4 para v6.example.net."},
        FailureCase{"ResolverError", "https://nadie.example.net/c.tar.zst",
                    fail("Name or service not known (os error -2)"),
                    "Windows no pudo resolver nadie.example.net: Name or service not known (os error -2)"},
        FailureCase{"NoHost", "mailto:soporte@example.net", std::vector<platform::ResolvedAddress>{},
                    "La URL de descarga no contiene un servidor."},
        FailureCase{"NotAUrl", "cliente.tar.zst", std::vector<platform::ResolvedAddress>{},
                    "No se pudo interpretar la URL de descarga: relative URL without a base"}),
    [](const auto& info) { return info.param.name; });

// Uses the normal form, so the factory is the only step that can fail; its own text is kept after
// the prefix.
TEST_F(BuildDownloadClient, FactoryFailureIsWrapped) {
  factory_.failure = "no TLS backend";
  auto built = build(false, "https://cdn.example.net/c.tar.zst");
  ASSERT_FALSE(built);
  EXPECT_EQ(built.error(), "No se pudo preparar la conexión HTTPS: no TLS backend");
}

}  // namespace
}  // namespace ky::transfer
