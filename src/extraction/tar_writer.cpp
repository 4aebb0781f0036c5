#include "extraction/tar_writer.h"

#include <array>
#include <string>

#include <fmt/format.h>

namespace ky::extraction {
namespace {

constexpr std::size_t block_size = 512;
using Block = std::array<char, block_size>;

std::uint64_t padding_of(std::uint64_t size) { return (block_size - size % block_size) % block_size; }

void put_text(Block& block, std::size_t offset, std::size_t length, std::string_view text) {
  text.copy(block.data() + offset, std::min(length, text.size()));
}

// Octal digits and a NUL when they fit the field, else GNU base-256 (a
// negative time in two's complement behind a 0xFF marker).
void put_number(Block& block, std::size_t offset, std::size_t length, std::int64_t value) {
  const std::size_t digits = length - 1;
  if (value >= 0 && static_cast<std::uint64_t>(value) < (std::uint64_t{1} << (3 * digits))) {
    const std::string text = fmt::format("{:0{}o}", value, digits);
    put_text(block, offset, length, text);
    block[offset + digits] = '\0';
    return;
  }
  auto bits = static_cast<std::uint64_t>(value);
  for (std::size_t i = length; i-- > 1;) {
    block[offset + i] = static_cast<char>(bits & 0xFF);
    bits = value < 0 ? (bits >> 8) | (std::uint64_t{0xFF} << 56) : bits >> 8;
  }
  block[offset] = static_cast<char>(value < 0 ? 0xFF : 0x80);
}

std::span<const std::byte> bytes_of(std::string_view text) {
  return std::as_bytes(std::span<const char>(text.data(), text.size()));
}

}  // namespace

Outcome<void> TarWriter::write_header(std::string_view path, char type_flag, std::uint64_t size, std::uint32_t mode,
                                      std::int64_t modified) {
  if (path.size() > 100) {
    // The full name travels as the data of a long-name entry, NUL included.
    const std::string name = std::string(path) + '\0';
    if (auto written = write_header("././@LongLink", 'L', name.size(), 0644, 0); !written) return written;
    if (auto written = out_.write(bytes_of(name)); !written) return written;
    const std::string padding(padding_of(name.size()), '\0');
    if (auto written = out_.write(bytes_of(padding)); !written) return written;
  }
  Block block{};
  put_text(block, 0, 100, path);
  put_number(block, 100, 8, mode);
  put_number(block, 108, 8, 0);
  put_number(block, 116, 8, 0);
  put_number(block, 124, 12, static_cast<std::int64_t>(size));
  put_number(block, 136, 12, modified);
  block[156] = type_flag;
  put_text(block, 257, 8, std::string_view("ustar  \0", 8));
  std::fill(block.begin() + 148, block.begin() + 156, ' ');
  unsigned sum = 0;
  for (const char ch : block) sum += static_cast<unsigned char>(ch);
  put_text(block, 148, 8, fmt::format("{:06o}", sum));
  block[154] = '\0';
  return out_.write(bytes_of(std::string_view(block.data(), block.size())));
}

Outcome<void> TarWriter::add_directory(std::string_view path, std::int64_t modified) {
  if (auto ended = end_file(); !ended) return ended;
  return write_header(std::string(path) + '/', '5', 0, 0755, modified);
}

Outcome<void> TarWriter::begin_file(std::string_view path, std::uint64_t size, bool executable,
                                    std::int64_t modified) {
  if (auto ended = end_file(); !ended) return ended;
  if (auto written = write_header(path, '0', size, executable ? 0755 : 0644, modified); !written) return written;
  data_left_ = size;
  padding_ = padding_of(size);
  return {};
}

Outcome<void> TarWriter::write_data(std::span<const std::byte> data) {
  if (data.size() > data_left_) return fail("file data longer than its declared size");
  data_left_ -= data.size();
  return out_.write(data);
}

Outcome<void> TarWriter::end_file() {
  if (data_left_ > 0) return fail("file data shorter than its declared size");
  const std::string padding(padding_, '\0');
  padding_ = 0;
  return out_.write(bytes_of(padding));
}

Outcome<void> TarWriter::finish() {
  if (auto ended = end_file(); !ended) return ended;
  const std::string marker(2 * block_size, '\0');
  return out_.write(bytes_of(marker));
}

}  // namespace ky::extraction
