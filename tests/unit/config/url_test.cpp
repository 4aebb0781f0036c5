// The URL parser's tricky corners. The wide comparison with Node's URL is
// tests/integration/url_differential.mjs; this table holds what that one
// cannot: our error texts, bytes that are not UTF-8, the parsed fields, and
// the inputs where Node 20 departs from the standard (the answers here are
// the standard's).
#include "config/url.h"

#include <gtest/gtest.h>

namespace ky::url {
namespace {

struct HrefCase {
  std::string_view input;
  std::string_view href;
};

constexpr HrefCase href_cases[] = {
    {"HTTPS://EXAMPLE.com:443/a/./b/../c d?q#f", "https://example.com/a/c%20d?q#f"},
    // Numeric IPv4 forms: hex, octal, fewer parts, the last part filling
    // the remaining bytes.
    {"http://0x7f.1/", "http://127.0.0.1/"},
    {"http://0300.0250.1/", "http://192.168.0.1/"},
    {"http://4294967295/", "http://255.255.255.255/"},
    {"http://1.2.3.4./", "http://1.2.3.4/"},
    {"http://1.2.foo/", "http://1.2.foo/"},
    // IPv6: the first longest zero run compresses, a single zero does not,
    // an embedded IPv4 becomes two pieces.
    {"http://[1:0:0:2:0:0:0:3]/", "http://[1:0:0:2::3]/"},
    {"http://[1:0:0:2:0:0:3:4]/", "http://[1::2:0:0:3:4]/"},
    {"http://[1:2:3:4:0:6:7:8]/", "http://[1:2:3:4:0:6:7:8]/"},
    {"http://[::FFFF:192.168.0.1]:80/", "http://[::ffff:c0a8:1]/"},
    // Domains: percent-decoding before the IDNA step, symbols UTS #46 keeps,
    // the hyphen and length rules it switches off.
    {"http://ex%41mple.com/", "http://example.com/"},
    {"http://%E2%98%83.net/", "http://xn--n3h.net/"},
    {"http://\xF0\x9F\x92\xA9.la/", "http://xn--ls8h.la/"},
    {"http://xn--ls8h.la/", "http://xn--ls8h.la/"},
    {"http://-\xC3\xBC-.com/", "http://xn-----xka.com/"},
    {"http://fa\xC3\x9F.de/", "http://xn--fa-hia.de/"},
    // The dot-segment and drive-letter rules where Node 20 goes its own way.
    {"foo://h/..", "foo://h/"},
    {"foo:/a/../..", "foo:/"},
    {"file:C:pw/../x", "file:///x"},
    {"http://h/b/.a/../x", "http://h/b/x"},
    {"file:///C:/../..", "file:///C:/"},
    {"file://localhost/C|/x", "file:///C:/x"},
    // Paths that would read back as a host keep a "/." in front.
    {"web+demo:/..//not-a-host/", "web+demo:/.//not-a-host/"},
    // Bytes that are not UTF-8 read as U+FFFD; U+0000 is encoded.
    {"http://h/\xFF?\xFF#\xFF", "http://h/%EF%BF%BD?%EF%BF%BD#%EF%BF%BD"},
    {std::string_view("foo:a\0b", 7), "foo:a%00b"},
};

TEST(UrlParse, SerialisesToTheExpectedHref) {
  for (const auto& [input, href] : href_cases) {
    const auto url = parse(input);
    ASSERT_TRUE(url.has_value()) << input << ": " << url.error();
    EXPECT_EQ(url->href(), href) << input;
    // An href reads back to itself.
    const auto again = parse(url->href());
    ASSERT_TRUE(again.has_value()) << href;
    EXPECT_EQ(again->href(), href);
  }
}

struct ErrorCase {
  std::string_view input;
  std::string_view error;
};

constexpr ErrorCase error_cases[] = {
    {"example.com/x", "relative URL without a base"},
    {"1http://x/", "relative URL without a base"},
    {"http://", "empty host"},
    {"http://user@/", "empty host"},
    {"http://:80/", "empty host"},
    {"sc://@/", "empty host"},
    {"http://h:65536/", "invalid port number"},
    {"http://h:8a/", "invalid port number"},
    {"sc://h:1:2/", "invalid port number"},
    {"http://1.2.3.256/", "invalid IPv4 address"},
    {"http://0x100000000/", "invalid IPv4 address"},
    {"http://1.2.3.4.5/", "invalid IPv4 address"},
    {"http://foo.09/", "invalid IPv4 address"},
    {"http://foo.1.2/", "invalid IPv4 address"},
    {"http://[1::2::3]/", "invalid IPv6 address"},
    {"http://[::1/", "invalid IPv6 address"},
    {"http://[::1.2.3.04]/", "invalid IPv6 address"},
    {"http://a\xE2\x80\x8C" "b.com/", "invalid international domain name"},  // joiner without virama
    {"http://%C2%AD/", "invalid international domain name"},                   // maps to nothing
    {"http://\xFF/", "invalid international domain name"},
    {"http://xn--a.com/", "invalid international domain name"},
    // The bidirectional rule, which Node 20 applies only in part.
    {"http://a\xD7\x90.com/", "invalid international domain name"},
    {"http://\xD9\xA1\xD9\xA2.\xD8\xA7/", "invalid international domain name"},
    {"http://\xD8\xA7\xD9\xA1\xDB\xB1/", "invalid international domain name"},
    // A symbol that mapping turns into a right-to-left letter ("ℸ" into
    // Hebrew dalet) beside one libidn2 refuses: the label passes only in
    // pieces, so it is refused, and so is its A-label, which names the same
    // label (fuzzing found the two answering differently).
    {"http://a\xE2\x84\x98\xE2\x84\xB8/", "invalid international domain name"},
    {"http://xn--a-6hc650s/", "invalid international domain name"},
    // Mapped to another symbol by UTS #46 ("‑" to "‐"); refused here
    // rather than guessed.
    {"http://a\xE2\x80\x91" "b.com/", "invalid international domain name"},
    {"http://a%25b/", "invalid domain character"},
    {"http://a<b/", "invalid domain character"},
    {"http://a%00b/", "invalid domain character"},
    {"sc://a b/", "invalid host character"},
};

TEST(UrlParse, FailsWithTheFirstValidationError) {
  for (const auto& [input, error] : error_cases) {
    const auto url = parse(input);
    ASSERT_FALSE(url.has_value()) << input << " parsed as " << url->href();
    EXPECT_EQ(url.error(), error) << input;
  }
}

TEST(UrlParse, FillsEveryField) {
  const auto url = parse(" \tHTTPS://Us%65r:p@ss@[::1]:8443/a%2Fb/../c?q=1&r='#frag \n");
  ASSERT_TRUE(url.has_value()) << url.error();
  EXPECT_EQ(url->scheme, "https");
  EXPECT_EQ(url->username, "Us%65r");
  EXPECT_EQ(url->password, "p%40ss");
  EXPECT_EQ(url->host, "[::1]");
  EXPECT_EQ(url->port, 8443);
  EXPECT_EQ(url->path, "/c");
  EXPECT_EQ(url->query, "q=1&r=%27");
  EXPECT_EQ(url->fragment, "frag");
}

TEST(UrlParse, KeepsOnlyPortsThatDifferFromTheDefault) {
  EXPECT_EQ(parse("https://h:0443/")->port, std::nullopt);
  EXPECT_EQ(parse("wss://h:443/")->port, std::nullopt);
  EXPECT_EQ(parse("ftp://h:21/")->port, std::nullopt);
  EXPECT_EQ(parse("http://h:0/")->port, 0);
  EXPECT_EQ(parse("https://h:80/")->port, 80);
  EXPECT_EQ(parse("foo://h:80/")->port, 80);
}

TEST(UrlParse, TellsAbsentPartsFromEmptyOnes) {
  const auto bare = parse("mailto:x");
  ASSERT_TRUE(bare.has_value());
  EXPECT_EQ(bare->host, std::nullopt);
  EXPECT_EQ(bare->query, std::nullopt);
  EXPECT_EQ(bare->fragment, std::nullopt);

  const auto empty = parse("foo://?#");
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(empty->host, "");
  EXPECT_EQ(empty->query, "");
  EXPECT_EQ(empty->fragment, "");
  EXPECT_EQ(empty->href(), "foo://?#");
}

}  // namespace
}  // namespace ky::url
