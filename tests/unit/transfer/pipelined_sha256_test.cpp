// The hashing thread sees the blocks in the order they were handed over,
// whichever way they came, and each finish() closes one message.
#include "transfer/pipelined_sha256.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "support/transfer_fixture.h"

namespace ky::transfer {
namespace {

std::vector<std::byte> bytes_of(std::string_view text) {
  const auto span = std::as_bytes(std::span<const char>(text.data(), text.size()));
  return {span.begin(), span.end()};
}

std::string digest_of(platform::Sha256& hasher) {
  auto digest = hasher.finish();
  EXPECT_TRUE(digest) << digest.error();
  return digest ? platform::sha256_hex(*digest) : std::string();
}

TEST(PipelinedSha256, BlocksTakenAndCopiedHashInOrderAcrossSeveralMessages) {
  const std::string message = test::package_bytes(5 * 1024 * 1024 + 3);
  auto direct = platform::make_sha256();
  ASSERT_TRUE(direct);
  (*direct)->update(std::as_bytes(std::span<const char>(message.data(), message.size())));
  const std::string expected = digest_of(**direct);

  auto hasher = PipelinedSha256::make(64 * 1024);
  ASSERT_TRUE(hasher) << hasher.error();
  for (int round = 0; round < 2; ++round) {
    // Many more blocks than spare buffers, so the hand-over has to wait for
    // the thread; odd sizes, with copies between the taken blocks.
    std::size_t at = 0;
    for (std::size_t i = 0; at < message.size(); ++i) {
      const std::size_t size = std::min<std::size_t>(message.size() - at, 1 + (i * 7919) % 200'000);
      auto block = bytes_of(std::string_view(message).substr(at, size));
      if (i % 3 == 0) {
        (*hasher)->update(block);
      } else {
        (*hasher)->take(block);
        EXPECT_TRUE(block.empty());
      }
      at += size;
    }
    EXPECT_EQ(digest_of(**hasher), expected) << "round " << round;
  }
  EXPECT_EQ(digest_of(**hasher), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

}  // namespace
}  // namespace ky::transfer
