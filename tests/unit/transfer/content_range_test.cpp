#include "transfer/content_range.h"

#include <gtest/gtest.h>

namespace ky::transfer {
namespace {

struct RangeCase {
  std::string_view value;
  std::optional<ContentRange> expected;
};

class ContentRangeSyntax : public ::testing::TestWithParam<RangeCase> {};

TEST_P(ContentRangeSyntax, ReadsOnlyTheStrictForm) {
  EXPECT_EQ(parse_content_range(GetParam().value), GetParam().expected) << GetParam().value;
}

INSTANTIATE_TEST_SUITE_P(
    Values, ContentRangeSyntax,
    ::testing::Values(RangeCase{"bytes 100-199/1000", ContentRange{100, 199, 1000}},
                      RangeCase{"bytes 0-0/5000000", ContentRange{0, 0, 5000000}},
                      RangeCase{"bytes +7-+9/+10", ContentRange{7, 9, 10}},
                      RangeCase{"bytes 0-18446744073709551615/18446744073709551615",
                                ContentRange{0, 18446744073709551615u, 18446744073709551615u}},
                      // Order is the caller's rule, not the syntax's.
                      RangeCase{"bytes 9-3/10", ContentRange{9, 3, 10}},
                      RangeCase{"bytes */1000", std::nullopt}, RangeCase{"bytes 0-0/*", std::nullopt},
                      RangeCase{"bytes 0-18446744073709551616/1", std::nullopt},
                      RangeCase{"Bytes 0-1/2", std::nullopt}, RangeCase{"bytes  0-1/2", std::nullopt},
                      RangeCase{"bytes=0-1/2", std::nullopt}, RangeCase{"bytes 0 -1/2", std::nullopt},
                      RangeCase{"bytes 0-1/2 ", std::nullopt}, RangeCase{"bytes 0-1", std::nullopt},
                      RangeCase{"bytes 01/2", std::nullopt}, RangeCase{"bytes -1/2", std::nullopt},
                      RangeCase{"bytes 0-/2", std::nullopt}, RangeCase{"bytes ++1-2/3", std::nullopt},
                      RangeCase{"bytes -0-1/2", std::nullopt}, RangeCase{"bytes 0-1/2/3", std::nullopt},
                      RangeCase{"bytes 0-1\t/2", std::nullopt}, RangeCase{"bytes 0-1/2\x7f", std::nullopt},
                      RangeCase{"bytes 0-1/\xc2\xb2", std::nullopt}, RangeCase{"", std::nullopt}));

}  // namespace
}  // namespace ky::transfer
