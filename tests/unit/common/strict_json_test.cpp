#include "common/strict_json.h"

#include <gtest/gtest.h>

namespace ky {
namespace {

TEST(StrictJson, RefusesRepeatedKeysAtAnyDepth) {
  EXPECT_TRUE(parse_strict_json_object(R"({"a":1,"b":{"a":2}})"));
  const auto top = parse_strict_json_object(R"({"a":1,"a":2})");
  ASSERT_FALSE(top);
  EXPECT_EQ(top.error(), "duplicate field `a`");
  EXPECT_FALSE(parse_strict_json_object(R"({"x":[{"k":1,"k":1}]})"));
}

TEST(StrictJson, RefusesNonObjectsTrailingTextAndBadUtf8) {
  EXPECT_FALSE(parse_strict_json_object("[1]"));
  EXPECT_FALSE(parse_strict_json_object("{} x"));
  EXPECT_TRUE(parse_strict_json_object(" {}\n\t "));
  EXPECT_FALSE(parse_strict_json_object("{\"a\":\"\xFF\"}"));
  EXPECT_FALSE(parse_strict_json_object(""));
}

TEST(StrictJson, KeepsKeyOrderAndNesting) {
  const auto json = parse_strict_json_object(R"({"z":1,"a":[true,null,{"q":"w"}]})");
  ASSERT_TRUE(json);
  EXPECT_EQ(json->dump(), R"({"z":1,"a":[true,null,{"q":"w"}]})");
}

TEST(StrictJson, TypedFieldsExplainWhatIsWrong) {
  const auto json = *parse_strict_json_object(R"({"n":256,"m":-1,"f":1.0,"s":"t"})");
  EXPECT_EQ(required_unsigned(json, "n", 255).error(), "invalid value for `n`: 256, expected an integer from 0 to 255");
  EXPECT_FALSE(required_unsigned(json, "m", 255));
  EXPECT_FALSE(required_unsigned(json, "f", 255));
  EXPECT_EQ(required_string(json, "n").error(), "invalid type for `n`: unsigned integer, expected a string");
  EXPECT_EQ(required_string(json, "absent").error(), "missing field `absent`");
  EXPECT_EQ(*required_string(json, "s"), "t");
}

}  // namespace
}  // namespace ky
