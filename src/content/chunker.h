#pragma once
// Content-defined chunk boundaries (a gear-hash rolling fingerprint with
// normalised cut masks): a boundary depends only on the bytes just before
// it, so a byte inserted near the start of a file moves no boundary further
// on, and equal content cuts into equal chunks in every file and version.
#include <cstddef>
#include <cstdint>
#include <span>

namespace ky::content {

inline constexpr std::size_t min_chunk_size = 256 * 1024;
inline constexpr std::size_t average_chunk_size = 1024 * 1024;
inline constexpr std::size_t max_chunk_size = 4 * 1024 * 1024;

// The length of the next chunk at the start of `data`, which holds the rest
// of the stream or at least max_chunk_size bytes of it. With `at_end` false
// and no boundary found before the bytes run out, answers 0: give it more.
std::size_t next_chunk_length(std::span<const std::byte> data, bool at_end);

}  // namespace ky::content
