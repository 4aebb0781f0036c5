#include "platform/response_heads.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ky::platform {
namespace {

struct Fed {
  std::vector<std::string_view> lines;  // one head, its blank line last
  HeadReading reading;
};

// Feeds each head in turn and returns the first one answered to the caller,
// with how many heads were passed over before it.
std::pair<std::optional<HttpResponseHead>, int> feed(const std::vector<Fed>& heads) {
  ResponseHeads collected;
  int passed_over = 0;
  for (const auto& head : heads) {
    for (std::size_t i = 0; i < head.lines.size(); ++i) {
      const bool ended = collected.add_line(head.lines[i]);
      EXPECT_EQ(ended, i + 1 == head.lines.size()) << "line " << i << ": " << head.lines[i];
    }
    if (auto final_head = collected.finish(head.reading)) return {std::move(final_head), passed_over};
    ++passed_over;
  }
  return {std::nullopt, passed_over};
}

TEST(ResponseHeads, InterimAnswersAndFollowedRedirectsArePassedOverWithTheirHeaders) {
  const auto [head, passed_over] = feed({
      {{"HTTP/1.1 100 Continue\r\n", "X-Early: 1\r\n", "\r\n"}, {100, std::nullopt, 0}},
      {{"HTTP/1.1 302 Found\r\n", "Location: https://edge.example/c\r\n", "Content-Length: 5\r\n", "\r\n"},
       {302, 5, 0}},
      {{"HTTP/1.1 206 Partial Content\r\n", "Content-Range:  bytes 5-9/10 \t\r\n", "Content-Length: 5\r\n", "\r\n"},
       {206, 5, 1}},
  });
  ASSERT_TRUE(head);
  EXPECT_EQ(passed_over, 2);
  EXPECT_EQ(head->status, 206);
  EXPECT_EQ(head->content_length, 5u);
  EXPECT_EQ(head->header("content-range"), "bytes 5-9/10");
  EXPECT_FALSE(head->header("Location"));  // the redirect's headers stay with it
  EXPECT_FALSE(head->header("X-Early"));
}

TEST(ResponseHeads, RedirectsTheClientDoesNotFollowAreAnsweredAsTheyAre) {
  struct Case {
    std::string_view name;
    Fed head;
  };
  const std::vector<Case> cases = {
      {"without Location", {{"HTTP/1.1 301 Moved\r\n", "\r\n"}, {301, std::nullopt, 0}}},
      {"after the last followed redirect",
       {{"HTTP/1.1 302 Found\r\n", "Location: /again\r\n", "\r\n"}, {302, std::nullopt, max_followed_redirects}}},
      {"not a redirect status", {{"HTTP/1.1 300 Choices\r\n", "Location: /x\r\n", "\r\n"}, {300, std::nullopt, 0}}},
  };
  for (const auto& c : cases) {
    const auto [head, passed_over] = feed({c.head});
    ASSERT_TRUE(head) << c.name;
    EXPECT_EQ(head->status, c.head.reading.status) << c.name;
  }
}

TEST(ResponseHeads, ADeclaredLengthCountsOnlyWithAContentLengthHeader) {
  // A length the library works out without the header (HTTP/2 framing, for
  // one) is not the server's declaration.
  auto [without, unused1] = feed({{{"HTTP/2 200\r\n", "\r\n"}, {200, 1000, 0}}});
  ASSERT_TRUE(without);
  EXPECT_FALSE(without->content_length);
  auto [with, unused2] = feed({{{"HTTP/2 200\r\n", "content-length: 1000\r\n", "\r\n"}, {200, 1000, 0}}});
  ASSERT_TRUE(with);
  EXPECT_EQ(with->content_length, 1000u);
  // A header the library could not read as a length declares none.
  auto [unread, unused3] = feed({{{"HTTP/1.1 200 OK\r\n", "Content-Length: many\r\n", "\r\n"}, {200, std::nullopt, 0}}});
  ASSERT_TRUE(unread);
  EXPECT_FALSE(unread->content_length);
}

TEST(ResponseHeads, LinesWithoutAColonAreNotHeaders) {
  auto [head, unused] =
      feed({{{"HTTP/1.1 200 OK\r\n", "garbage line\r\n", "Server: x\r\n", "\r\n"}, {200, std::nullopt, 0}}});
  ASSERT_TRUE(head);
  ASSERT_EQ(head->headers.size(), 1u);
  EXPECT_EQ(head->header("Server"), "x");
}

}  // namespace
}  // namespace ky::platform
