#pragma once
// Tables generated at build time from the Unicode character database.
#include <cstddef>
#include <cstdint>

namespace ky::unicode_tables {

struct CodePair {
  std::uint32_t first;
  std::uint32_t second;
};

// Simple lower-case mapping: {code point, lower-case code point}, sorted.
extern const CodePair lower_mapping[];
extern const std::size_t lower_mapping_size;
// Inclusive ranges of the derived properties, sorted.
extern const CodePair cased_ranges[];
extern const std::size_t cased_ranges_size;
extern const CodePair case_ignorable_ranges[];
extern const std::size_t case_ignorable_ranges_size;
// Assigned code points that are neither controls, surrogates, private use
// nor separators.
extern const CodePair graphic_ranges[];
extern const std::size_t graphic_ranges_size;

}  // namespace ky::unicode_tables
