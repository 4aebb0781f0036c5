#pragma once
// Which bytes of a file are on disk: a sorted list of disjoint, non-adjacent
// half-open intervals. Several connections fill one file out of order, so
// "how far it got" is no longer one number.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/outcome.h"

namespace ky::connections {

struct ByteRange {
  std::uint64_t first = 0;  // first byte
  std::uint64_t end = 0;    // one past the last byte
  std::uint64_t size() const { return end - first; }
  bool operator==(const ByteRange&) const = default;
};

class RangeSet {
 public:
  void add(ByteRange range);
  void clear() { ranges_.clear(); }
  const std::vector<ByteRange>& ranges() const { return ranges_; }
  std::uint64_t total() const;
  // The bytes from 0 on without a gap.
  std::uint64_t prefix() const;
  bool covers(std::uint64_t size) const { return prefix() >= size; }
  // The gaps below `size`, in order.
  std::vector<ByteRange> missing(std::uint64_t size) const;

 private:
  std::vector<ByteRange> ranges_;
};

// The partial file's record: the package size it belongs to, the server's
// validator of that file (its ETag, else Last-Modified; may be empty) and
// the complete ranges.
struct PartialRecord {
  std::uint64_t size = 0;
  std::string validator;
  RangeSet complete;
};

inline constexpr std::string_view partial_record_format = "ky-ranges-1";

std::string record_to_json(const PartialRecord& record);
// nullopt for anything that is not a record of this format (an older
// design's file among them); a failure for one of this format that does
// not hold together (ranges past the size, overlapping, unsorted).
Outcome<std::optional<PartialRecord>> record_from_json(std::string_view text);

}  // namespace ky::connections
