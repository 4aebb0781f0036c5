#include "extraction/tar_reader.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <limits>
#include <string_view>

#include <fmt/format.h>

namespace ky::extraction {
namespace {

constexpr std::size_t block_size = 512;
using Block = std::array<std::byte, block_size>;

std::uint64_t padding_of(std::uint64_t size) { return (block_size - size % block_size) % block_size; }

std::string_view field(const Block& block, std::size_t offset, std::size_t length) {
  return {reinterpret_cast<const char*>(block.data()) + offset, length};
}

// A text field ends at its first NUL (or fills the whole field).
std::string_view until_nul(std::string_view text) { return text.substr(0, text.find('\0')); }

// Octal ASCII (leading spaces, ended by NUL or space), or GNU base-256 when
// the first byte has its high bit set.
std::optional<std::int64_t> parse_number(std::string_view text) {
  constexpr std::int64_t max = std::numeric_limits<std::int64_t>::max();
  const auto first = static_cast<unsigned char>(text.empty() ? 0 : text[0]);
  if ((first & 0x80) != 0) {
    const bool negative = first == 0xFF;
    std::int64_t value = negative ? 0 : (first & 0x7F);
    for (const char ch : text.substr(1)) {
      auto byte = static_cast<unsigned char>(ch);
      if (negative) byte = static_cast<unsigned char>(~byte);
      if (value > (max >> 8)) return std::nullopt;
      value = (value << 8) | byte;
    }
    return negative ? -value - 1 : value;
  }
  std::size_t pos = 0;
  while (pos < text.size() && text[pos] == ' ') ++pos;
  std::int64_t value = 0;
  for (; pos < text.size() && text[pos] != '\0' && text[pos] != ' '; ++pos) {
    if (text[pos] < '0' || text[pos] > '7' || value > (max >> 3)) return std::nullopt;
    value = (value << 3) | (text[pos] - '0');
  }
  return value;
}

bool all_zero(const Block& block) {
  return std::all_of(block.begin(), block.end(), [](std::byte b) { return b == std::byte{0}; });
}

// The stored sum must match the header's bytes summed with the checksum
// field taken as spaces, unsigned (the standard) or signed (old writers).
bool checksum_matches(const Block& block) {
  const auto stored = parse_number(field(block, 148, 8));
  if (!stored) return false;
  std::int64_t unsigned_sum = 0;
  std::int64_t signed_sum = 0;
  for (std::size_t i = 0; i < block_size; ++i) {
    const bool in_field = i >= 148 && i < 156;
    const auto byte = in_field ? static_cast<unsigned char>(' ') : static_cast<unsigned char>(block[i]);
    unsigned_sum += byte;
    signed_sum += static_cast<signed char>(byte);
  }
  return *stored == unsigned_sum || *stored == signed_sum;
}

template <class Int>
std::optional<Int> parse_decimal(std::string_view text) {
  Int value{};
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

EntryKind kind_of(char type_flag, std::string_view path) {
  switch (type_flag) {
    case '0':
    case '\0':
    case '7':
      // Old archives mark a directory only by the slash that ends its name.
      return path.ends_with('/') ? EntryKind::directory : EntryKind::file;
    case '1': return EntryKind::hard_link;
    case '2': return EntryKind::symlink;
    case '5': return EntryKind::directory;
    default: return EntryKind::other;
  }
}

}  // namespace

// Names and values carried by the metadata entries in front of an entry.
struct TarReader::Pending {
  std::optional<std::string> long_name;
  std::optional<std::string> long_link;
  std::optional<std::string> pax_path;
  std::optional<std::string> pax_link;
  std::optional<std::uint64_t> pax_size;
  std::optional<std::int64_t> pax_modified;

  // Records "LENGTH KEY=VALUE\n"; an empty value withdraws the key.
  bool apply_pax(std::string_view data) {
    std::size_t pos = 0;
    while (pos < data.size() && data[pos] != '\0') {
      const std::size_t space = data.find(' ', pos);
      if (space == std::string_view::npos) return false;
      const auto length = parse_decimal<std::size_t>(data.substr(pos, space - pos));
      if (!length || *length <= space - pos + 1 || *length > data.size() - pos) return false;
      const std::string_view record = data.substr(pos, *length);
      if (!record.ends_with('\n')) return false;
      const std::string_view pair = record.substr(space - pos + 1, record.size() - (space - pos + 1) - 1);
      const std::size_t equals = pair.find('=');
      if (equals == std::string_view::npos) return false;
      const std::string_view key = pair.substr(0, equals);
      const std::string_view value = pair.substr(equals + 1);
      if (!apply_record(key, value)) return false;
      pos += *length;
    }
    return true;
  }

  bool apply_record(std::string_view key, std::string_view value) {
    const auto set_text = [&](std::optional<std::string>& slot) {
      slot = value.empty() ? std::nullopt : std::optional<std::string>(value);
    };
    if (key == "path") {
      set_text(pax_path);
    } else if (key == "linkpath") {
      set_text(pax_link);
    } else if (key == "size") {
      pax_size = value.empty() ? std::nullopt : parse_decimal<std::uint64_t>(value);
      return value.empty() || pax_size.has_value();
    } else if (key == "mtime") {
      // Seconds with an optional fraction; the fraction is dropped.
      const std::string_view whole = value.substr(0, value.find('.'));
      pax_modified = value.empty() ? std::nullopt : parse_decimal<std::int64_t>(whole);
      return value.empty() || pax_modified.has_value();
    }
    return true;
  }
};

Outcome<std::span<const std::byte>> TarReader::take(std::uint64_t limit) {
  if (chunk_.empty()) {
    auto next = source_.next_chunk();
    if (!next) return fail(next.error());
    chunk_ = *next;
  }
  const auto size = static_cast<std::size_t>(std::min<std::uint64_t>(limit, chunk_.size()));
  const auto piece = chunk_.first(size);
  chunk_ = chunk_.subspan(size);
  offset_ += size;
  return piece;
}

Outcome<bool> TarReader::read_block(std::span<std::byte, 512> block) {
  std::size_t filled = 0;
  while (filled < block.size()) {
    auto piece = take(block.size() - filled);
    if (!piece) return fail(piece.error());
    if (piece->empty()) {
      if (filled == 0) return false;
      return fail(fmt::format("unexpected end of archive inside a header at byte {}", offset_));
    }
    std::copy(piece->begin(), piece->end(), block.begin() + static_cast<std::ptrdiff_t>(filled));
    filled += piece->size();
  }
  return true;
}

Outcome<void> TarReader::skip(std::uint64_t count) {
  while (count > 0) {
    auto piece = take(count);
    if (!piece) return fail(piece.error());
    if (piece->empty()) return fail(fmt::format("unexpected end of archive at byte {}", offset_));
    count -= piece->size();
  }
  return {};
}

Outcome<std::string> TarReader::read_metadata(std::uint64_t size) {
  if (size > metadata_limit) {
    return fail(fmt::format("extended header of {} bytes at byte {} exceeds the {}-byte limit", size, offset_,
                            metadata_limit));
  }
  std::string data;
  data.reserve(static_cast<std::size_t>(size));
  while (data.size() < size) {
    auto piece = take(size - data.size());
    if (!piece) return fail(piece.error());
    if (piece->empty()) return fail(fmt::format("unexpected end of archive at byte {}", offset_));
    data.append(reinterpret_cast<const char*>(piece->data()), piece->size());
  }
  if (auto skipped = skip(padding_of(size)); !skipped) return fail(skipped.error());
  return data;
}

Outcome<std::optional<TarEntry>> TarReader::next_entry() {
  if (ended_) return std::nullopt;
  if (auto skipped = skip(data_left_ + padding_left_); !skipped) return fail(skipped.error());
  data_left_ = 0;
  padding_left_ = 0;

  Pending pending;
  Block block{};
  for (;;) {
    const std::uint64_t header_at = offset_;
    auto got = read_block(block);
    if (!got) return fail(got.error());
    if (!*got || all_zero(block)) {
      ended_ = true;
      return std::nullopt;
    }
    if (!checksum_matches(block)) return fail(fmt::format("archive header checksum mismatch at byte {}", header_at));
    const auto invalid = [&](std::string_view name) {
      return fail(fmt::format("invalid {} field in the archive header at byte {}", name, header_at));
    };
    const char type_flag = static_cast<char>(block[156]);
    const auto size = parse_number(field(block, 124, 12));
    if (!size || *size < 0) return invalid("size");
    const auto data_size = static_cast<std::uint64_t>(*size);

    if (type_flag == 'L' || type_flag == 'K' || type_flag == 'x') {
      auto data = read_metadata(data_size);
      if (!data) return fail(data.error());
      if (type_flag == 'x') {
        if (!pending.apply_pax(*data)) return fail(fmt::format("malformed extended header at byte {}", header_at));
      } else {
        (type_flag == 'L' ? pending.long_name : pending.long_link) = std::string(until_nul(*data));
      }
      continue;
    }
    if (type_flag == 'g') {
      if (auto skipped = skip(data_size + padding_of(data_size)); !skipped) return fail(skipped.error());
      continue;
    }

    const auto mode = parse_number(field(block, 100, 8));
    if (!mode) return invalid("mode");
    const auto modified = parse_number(field(block, 136, 12));
    if (!modified) return invalid("mtime");

    TarEntry entry;
    std::string path(until_nul(field(block, 0, 100)));
    const bool ustar = field(block, 257, 6) == std::string_view("ustar\0", 6);
    if (const auto prefix = until_nul(field(block, 345, 155)); ustar && !prefix.empty()) {
      path = fmt::format("{}/{}", prefix, path);
    }
    entry.path = pending.pax_path ? *pending.pax_path : pending.long_name ? *pending.long_name : std::move(path);
    entry.link_target = pending.pax_link    ? *pending.pax_link
                        : pending.long_link ? *pending.long_link
                                            : std::string(until_nul(field(block, 157, 100)));
    entry.type_flag = type_flag;
    entry.kind = kind_of(type_flag, entry.path);
    entry.size = pending.pax_size.value_or(data_size);
    entry.mode = static_cast<std::uint32_t>(*mode & 07777);
    entry.modified = pending.pax_modified.value_or(*modified);
    data_left_ = entry.size;
    padding_left_ = padding_of(entry.size);
    return entry;
  }
}

Outcome<std::span<const std::byte>> TarReader::read_data() {
  if (data_left_ == 0) return std::span<const std::byte>();
  auto piece = take(data_left_);
  if (!piece) return fail(piece.error());
  if (piece->empty()) return fail(fmt::format("unexpected end of archive inside entry data at byte {}", offset_));
  data_left_ -= piece->size();
  return piece;
}

}  // namespace ky::extraction
