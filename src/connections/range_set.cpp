/*
 * Keeps a sorted list of half-open byte intervals and converts it to and from a JSON record.
 * Insertion merges whatever overlaps or touches the new range, and the queries rely on that: the
 * leading run is the first entry alone, and one pass yields the gaps. A record read back goes
 * through the same insertion after its order has been checked.
 */
#include "connections/range_set.h"

#include <algorithm>

#include "common/strict_json.h"

namespace ky::connections {

// With [0,10) and [20,30) held, adding [10,20) starts at the first entry, whose end 10 is not
// below 10, also absorbs the second because 20 <= 20, and leaves [0,30). An empty or reversed
// range changes nothing.
void RangeSet::add(ByteRange range) {
  if (range.first >= range.end) return;
  // Everything touching the new range melts into it.
  auto at = std::lower_bound(ranges_.begin(), ranges_.end(), range.first,
                             [](const ByteRange& r, std::uint64_t value) { return r.end < value; });
  auto last = at;
  while (last != ranges_.end() && last->first <= range.end) {
    range.first = std::min(range.first, last->first);
    range.end = std::max(range.end, last->end);
    ++last;
  }
  at = ranges_.erase(at, last);
  ranges_.insert(at, range);
}

std::uint64_t RangeSet::total() const {
  std::uint64_t sum = 0;
  for (const auto& r : ranges_) sum += r.size();
  return sum;
}

// Touching ranges are merged, so no later entry can extend the first one.
std::uint64_t RangeSet::prefix() const { return !ranges_.empty() && ranges_.front().first == 0 ? ranges_.front().end : 0; }

// For size 100 with [10,20) and [50,120) held, the gaps are [0,10) and [20,50); `at` ends at 120,
// so no tail is added.
std::vector<ByteRange> RangeSet::missing(std::uint64_t size) const {
  std::vector<ByteRange> gaps;
  std::uint64_t at = 0;
  for (const auto& r : ranges_) {
    if (r.first >= size) break;
    if (r.first > at) gaps.push_back({at, r.first});
    at = std::max(at, r.end);
  }
  if (at < size) gaps.push_back({at, size});
  return gaps;
}

std::string record_to_json(const PartialRecord& record) {
  Json complete = Json::array();
  for (const auto& r : record.complete.ranges()) complete.push_back(Json::array({r.first, r.end}));
  Json json = Json::object();
  json["format"] = partial_record_format;
  json["size"] = record.size;
  json["validator"] = record.validator;
  json["complete"] = std::move(complete);
  return json.dump();
}

Outcome<std::optional<PartialRecord>> record_from_json(std::string_view text) {
  auto parsed = parse_strict_json_object(text);
  if (!parsed || !parsed->is_object() || !parsed->contains("format") || (*parsed)["format"] != partial_record_format) {
    return std::optional<PartialRecord>();
  }
  const Json& json = *parsed;
  const auto broken = [] { return fail("el registro de rangos no es coherente"); };
  if (!json.contains("size") || !json["size"].is_number_unsigned() || !json.contains("complete") ||
      !json["complete"].is_array() || !json.contains("validator") || !json["validator"].is_string()) {
    return broken();
  }
  PartialRecord record;
  record.size = json["size"].get<std::uint64_t>();
  record.validator = json["validator"].get<std::string>();
  std::uint64_t previous_end = 0;
  bool first = true;
  for (const auto& item : json["complete"]) {
    if (!item.is_array() || item.size() != 2 || !item[0].is_number_unsigned() || !item[1].is_number_unsigned()) {
      return broken();
    }
    const ByteRange range{item[0].get<std::uint64_t>(), item[1].get<std::uint64_t>()};
    // A range that starts exactly at the previous end is refused too, since add would have merged
    // the two. `first` lets the opening range start at 0, the initial value of `previous_end`.
    if (range.first >= range.end || range.end > record.size || (!first && range.first <= previous_end)) {
      return broken();
    }
    record.complete.add(range);
    previous_end = range.end;
    first = false;
  }
  return std::optional<PartialRecord>(std::move(record));
}

}  // namespace ky::connections
