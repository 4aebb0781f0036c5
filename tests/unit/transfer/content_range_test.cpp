/*
 * Feeds parse_content_range one header value at a time and compares the result with the expected
 * range, or with an empty optional when the value must be refused. The cases sit in one table, and
 * the two PrintTo overloads make a failing case readable, including values with control or
 * non-ASCII bytes.
 */
#include "transfer/content_range.h"

#include <gtest/gtest.h>

namespace ky::transfer {

// Failures show a range as its three numbers.
void PrintTo(const ContentRange& range, std::ostream* out) {
  *out << range.first << '-' << range.last << '/' << range.total;
}

namespace {

// The name becomes part of the test's name, so it has to be unique and made of letters and digits.
// An empty expected means the value is refused.
struct RangeCase {
  std::string_view name;
  std::string_view value;
  std::optional<ContentRange> expected;
};

// The value on one line: bytes outside printable ASCII as \xNN.
void PrintTo(const RangeCase& c, std::ostream* out) {
  constexpr std::string_view hex = "0123456789abcdef";
  *out << '"';
  // Read as unsigned char because plain char may be signed: 0xc2 would turn negative and byte >> 4
  // would index outside hex. As written, it gives 'c' and '2'.
  for (const unsigned char byte : c.value) {
    // The upper bound leaves out 0x7f, a control character that would not show in the output.
    if (byte >= 0x20 && byte < 0x7f) {
      *out << static_cast<char>(byte);
    } else {
      *out << "\\x" << hex[byte >> 4] << hex[byte & 0xf];
    }
  }
  *out << "\" -> " << (c.expected ? ::testing::PrintToString(*c.expected) : "unreadable");
}

class ContentRangeSyntax : public ::testing::TestWithParam<RangeCase> {};

// The parser judges form only, so a range that makes no sense, such as 9-3/10, is still returned
// for the caller to reject.
TEST_P(ContentRangeSyntax, ReadsOnlyTheStrictForm) {
  EXPECT_EQ(parse_content_range(GetParam().value), GetParam().expected) << GetParam().value;
}

constexpr std::optional<ContentRange> unreadable = std::nullopt;

// Each number may carry one plus sign, but no minus and no second plus. The largest value is 2^64
// - 1; one more must be refused rather than wrap to 0. The superscript two is the UTF-8 pair c2
// b2, which is no ASCII digit. The remaining refusals each break one detail, such as the unit's
// case, the spacing or a missing number.
INSTANTIATE_TEST_SUITE_P(
    Values, ContentRangeSyntax,
    ::testing::Values(RangeCase{"Plain", "bytes 100-199/1000", ContentRange{100, 199, 1000}},
                      RangeCase{"FirstByte", "bytes 0-0/5000000", ContentRange{0, 0, 5000000}},
                      RangeCase{"PlusSigns", "bytes +7-+9/+10", ContentRange{7, 9, 10}},
                      RangeCase{"LargestNumbers", "bytes 0-18446744073709551615/18446744073709551615",
                                ContentRange{0, 18446744073709551615u, 18446744073709551615u}},
                      // Order is the caller's rule, not the syntax's.
                      RangeCase{"LastBeforeFirst", "bytes 9-3/10", ContentRange{9, 3, 10}},
                      RangeCase{"UnsatisfiedForm", "bytes */1000", unreadable},
                      RangeCase{"UnknownTotal", "bytes 0-0/*", unreadable},
                      RangeCase{"AboveSixtyFourBits", "bytes 0-18446744073709551616/1", unreadable},
                      RangeCase{"CapitalUnit", "Bytes 0-1/2", unreadable},
                      RangeCase{"TwoSpaces", "bytes  0-1/2", unreadable},
                      RangeCase{"EqualsSign", "bytes=0-1/2", unreadable},
                      RangeCase{"SpaceBeforeDash", "bytes 0 -1/2", unreadable},
                      RangeCase{"TrailingSpace", "bytes 0-1/2 ", unreadable},
                      RangeCase{"NoTotal", "bytes 0-1", unreadable},
                      RangeCase{"NoDash", "bytes 01/2", unreadable},
                      RangeCase{"NoFirst", "bytes -1/2", unreadable},
                      RangeCase{"NoLast", "bytes 0-/2", unreadable},
                      RangeCase{"TwoPlusSigns", "bytes ++1-2/3", unreadable},
                      RangeCase{"MinusSign", "bytes -0-1/2", unreadable},
                      RangeCase{"TwoTotals", "bytes 0-1/2/3", unreadable},
                      RangeCase{"TabBeforeSlash", "bytes 0-1\t/2", unreadable},
                      RangeCase{"ControlByte", "bytes 0-1/2\x7f", unreadable},
                      RangeCase{"SuperscriptDigit", "bytes 0-1/\xc2\xb2", unreadable},
                      RangeCase{"Empty", "", unreadable}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace ky::transfer
