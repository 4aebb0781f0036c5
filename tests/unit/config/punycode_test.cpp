/*
 * Runs a table of Unicode and Punycode pairs through the encoder and the decoder in both
 * directions, then checks that the decoder gives no value for malformed text and reads digits in
 * either case.
 */
#include "config/punycode.h"

#include <gtest/gtest.h>

namespace ky::url {
namespace {

struct Sample {
  std::u32string_view unicode;
  std::string_view encoded;
};

// Samples of the Punycode definition (mixed case and ASCII-only included).
constexpr Sample samples[] = {
    {U"他们为什么不说中文", "ihqwcrb4cv8a8dqg056pqjye"},
    {U"3年B組金八先生", "3B-ww4c5e180e575a65lsy2b"},
    {U"ليهمابتكلموشعربي؟", "egbpdaj6bu4bxfgehfvwxn"},
    {U"München-Ost", "Mnchen-Ost-9db"},
    {U"☃", "n3h"},
    {U"-> $1.00 <-", "-> $1.00 <--"},
};

TEST(Punycode, EncodesAndDecodesTheSamples) {
  for (const auto& sample : samples) {
    EXPECT_EQ(punycode_encode(sample.unicode), std::string(sample.encoded));
    EXPECT_EQ(punycode_decode(sample.encoded), std::u32string(sample.unicode));
  }
}

TEST(Punycode, RefusesBrokenInput) {
  // A lone "9" is digit value 35, at or above the first threshold of 1, so the number needs
  // another digit that never comes.
  for (const std::string_view broken : {"9", "abc-9", "a\xC3\xBC-x", "999999999999999999999999", "ab-*"}) {
    EXPECT_FALSE(punycode_decode(broken).has_value()) << broken;
  }
}

TEST(Punycode, DecodesUpperCaseDigitsAsLowerCase) {
  EXPECT_EQ(punycode_decode("N3H"), std::u32string(U"☃"));
}

}  // namespace
}  // namespace ky::url
