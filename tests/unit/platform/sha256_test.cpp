// The system's SHA-256 through the port, on the FIPS 180-2 example messages:
// whole, in uneven pieces across the 64-byte block edges, and one hasher
// used for several messages in a row.
#include "platform/sha256.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <string>
#include <vector>

namespace ky::platform {
namespace {

struct Vector {
  std::string name;
  std::string message;
  std::string digest;
};
void PrintTo(const Vector& vector, std::ostream* out) { *out << vector.name; }


const std::vector<Vector>& vectors() {
  static const std::vector<Vector> all = {
      {"Empty", "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"Abc", "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"TwoBlocks448Bits", "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {"TwoBlocks896Bits",
       "abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmnopqrstnopqrstu",
       "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
      {"MillionA", std::string(1'000'000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  return all;
}

std::string hex_of(Sha256& hasher) {
  auto digest = hasher.finish();
  EXPECT_TRUE(digest) << digest.error();
  return digest ? sha256_hex(*digest) : std::string();
}

std::span<const std::byte> bytes(std::string_view text, std::size_t from, std::size_t count) {
  return std::as_bytes(std::span<const char>(text.data() + from, count));
}

class Sha256Vectors : public ::testing::TestWithParam<Vector> {};

TEST_P(Sha256Vectors, WholeAndInPiecesGiveTheKnownDigest) {
  const auto& v = GetParam();
  auto hasher = make_sha256();
  ASSERT_TRUE(hasher) << hasher.error();

  (*hasher)->update(bytes(v.message, 0, v.message.size()));
  EXPECT_EQ(hex_of(**hasher), v.digest);

  // The same hasher again, the message cut at sizes around the block edge
  // (an empty piece included); finish() left it with an empty message.
  const std::size_t sizes[] = {1, 0, 63, 64, 65, 127, 1000};
  std::size_t at = 0;
  for (std::size_t i = 0; at < v.message.size(); ++i) {
    const std::size_t piece = std::min(sizes[i % std::size(sizes)], v.message.size() - at);
    (*hasher)->update(bytes(v.message, at, piece));
    at += piece;
  }
  EXPECT_EQ(hex_of(**hasher), v.digest);
}

INSTANTIATE_TEST_SUITE_P(Fips180, Sha256Vectors, ::testing::ValuesIn(vectors()),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace ky::platform
