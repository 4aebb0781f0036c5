#pragma once
// The write side of a download connection: received bytes collect in a
// buffer reserved once per attempt until a block is worth a write; the
// threshold starts in the middle and is calibrated to the line's speed.
#include <cstddef>

namespace ky::transfer {

inline constexpr std::size_t initial_flush_threshold = 524'288;
inline constexpr std::size_t slow_flush_threshold = 65'536;
inline constexpr std::size_t fast_flush_threshold = 2'097'152;
inline constexpr std::size_t write_buffer_capacity = 3'145'728;

}  // namespace ky::transfer
