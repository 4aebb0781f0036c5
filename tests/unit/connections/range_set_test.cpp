// Which bytes of the partial file are on disk, and the record that keeps it
// across runs.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "connections/range_set.h"

namespace ky::connections {
namespace {

using ::testing::ElementsAre;

TEST(RangeSet, MergesTouchingAndOverlappingRangesAndFindsTheGaps) {
  RangeSet set;
  set.add({100, 200});
  set.add({300, 400});
  set.add({0, 50});
  // The prefix counts only the unbroken run from byte 0: 250 bytes are held here, yet it stops at
  // 50 because 50 to 100 is still absent.
  EXPECT_EQ(set.prefix(), 50u);
  set.add({50, 100});  // touches both neighbours' ends
  EXPECT_THAT(set.ranges(), ElementsAre(ByteRange{0, 200}, ByteRange{300, 400}));
  // Starts inside one range and ends inside the next, so the gap from 200 to 300 closes and both
  // collapse into one.
  set.add({150, 350});
  EXPECT_THAT(set.ranges(), ElementsAre(ByteRange{0, 400}));
  set.add({500, 500});  // empty: nothing
  set.add({600, 700});
  EXPECT_EQ(set.total(), 500u);
  // The size passed in bounds the last gap: nothing is held past 700, so it runs to 1000.
  EXPECT_THAT(set.missing(1000), ElementsAre(ByteRange{400, 600}, ByteRange{700, 1000}));
  EXPECT_FALSE(set.covers(1000));
  set.add({400, 1000});
  EXPECT_TRUE(set.covers(1000));
  EXPECT_TRUE(set.missing(1000).empty());
}

TEST(PartialRecord, ComesBackAsItWasWritten) {
  PartialRecord record{5000, "\"abc\"", {}};
  record.complete.add({0, 1000});
  record.complete.add({2500, 3000});
  const auto read = record_from_json(record_to_json(record));
  // Two layers are checked: the outer result says whether reading failed, the inner one whether
  // there was a record at all.
  ASSERT_TRUE(read && *read);
  EXPECT_EQ((*read)->size, 5000u);
  EXPECT_EQ((*read)->validator, "\"abc\"");
  EXPECT_EQ((*read)->complete.ranges(), record.complete.ranges());
}

TEST(PartialRecord, AnOlderDesignsFileIsNoRecordAndABrokenOneIsAFailure) {
  // The older design's state file, and anything that is not ours.
  for (const char* foreign : {R"({"downloaded": 1})", "not json", "[]"}) {
    const auto read = record_from_json(foreign);
    ASSERT_TRUE(read) << foreign;
    EXPECT_FALSE(*read) << foreign;
  }
  // Each text carries the format marker but breaks one rule: an end past the size (101 of 100),
  // ranges out of order, an empty range, no validator, a negative size.
  for (const char* broken : {
           R"({"format": "ky-ranges-1", "size": 100, "validator": "", "complete": [[0, 101]]})",
           R"({"format": "ky-ranges-1", "size": 100, "validator": "", "complete": [[50, 60], [10, 20]]})",
           R"({"format": "ky-ranges-1", "size": 100, "validator": "", "complete": [[10, 10]]})",
           R"({"format": "ky-ranges-1", "size": 100, "complete": []})",
           R"({"format": "ky-ranges-1", "size": -1, "validator": "", "complete": []})",
       }) {
    EXPECT_FALSE(record_from_json(broken)) << broken;
  }
}

}  // namespace
}  // namespace ky::connections
