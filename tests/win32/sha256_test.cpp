// SHA-256 through the CNG provider: the known vectors, whole and in pieces,
// and a hasher that starts afresh after each digest.
#include <gtest/gtest.h>

#include <string>

#include "platform/sha256.h"

namespace ky::platform {
namespace {

std::span<const std::byte> bytes(std::string_view text) { return std::as_bytes(std::span(text)); }

TEST(Win32Sha256, KnownVectorsWholeInPiecesAndAgain) {
  const struct {
    std::string message;
    std::string digest;
  } cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1'000'000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  auto hasher = make_sha256();
  ASSERT_TRUE(hasher) << hasher.error();
  for (const auto& c : cases) {
    (*hasher)->update(bytes(c.message));
    EXPECT_EQ(sha256_hex(*(*hasher)->finish()), c.digest);
    for (std::size_t at = 0; at < c.message.size(); at += 777) {
      (*hasher)->update(bytes(std::string_view(c.message).substr(at, 777)));
    }
    EXPECT_EQ(sha256_hex(*(*hasher)->finish()), c.digest);
  }
}

}  // namespace
}  // namespace ky::platform
