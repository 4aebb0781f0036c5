#include "support/tar_builder.h"

#include <zstd.h>

#include <algorithm>
#include <cstdio>
#include <stdexcept>

namespace ky::test {
namespace {

void put(std::string& block, std::size_t offset, std::size_t length, std::string_view text) {
  block.replace(offset, std::min(length, text.size()), text.substr(0, length));
}

void put_octal(std::string& block, std::size_t offset, std::size_t length, std::uint64_t value) {
  char text[32];
  std::snprintf(text, sizeof text, "%0*llo", static_cast<int>(length - 1), static_cast<unsigned long long>(value));
  put(block, offset, length - 1, text);
}

std::string padded(std::string data) {
  data.resize((data.size() + 511) / 512 * 512, '\0');
  return data;
}

}  // namespace

std::string tar_header_block(const TarHeader& header, std::uint64_t size) {
  std::string block(512, '\0');
  put(block, 0, 100, header.name);
  put_octal(block, 100, 8, header.mode);
  put_octal(block, 108, 8, 0);
  put_octal(block, 116, 8, 0);
  put_octal(block, 124, 12, size);
  put_octal(block, 136, 12, static_cast<std::uint64_t>(header.mtime));
  block[156] = header.type;
  put(block, 157, 100, header.link);
  put(block, 257, 8, header.gnu_magic ? std::string_view("ustar  \0", 8) : std::string_view("ustar\0" "00", 8));
  put(block, 345, 155, header.prefix);
  fix_checksum(block);
  return block;
}

void fix_checksum(std::string& block) {
  std::fill(block.begin() + 148, block.begin() + 156, ' ');
  unsigned sum = 0;
  for (const char ch : block) sum += static_cast<unsigned char>(ch);
  char text[16];
  std::snprintf(text, sizeof text, "%06o", sum);
  put(block, 148, 6, text);
  block[154] = '\0';
}

std::string pax_record(std::string_view key, std::string_view value) {
  const std::size_t body = 1 + key.size() + 1 + value.size() + 1;
  std::size_t length = body + 1;
  while (std::to_string(length).size() + body != length) ++length;
  return std::to_string(length) + " " + std::string(key) + "=" + std::string(value) + "\n";
}

TarBuilder& TarBuilder::entry(const TarHeader& header) {
  bytes_ += tar_header_block(header, header.data.size());
  bytes_ += padded(header.data);
  return *this;
}

TarBuilder& TarBuilder::file(std::string name, std::string data, std::uint32_t mode) {
  return entry({.name = std::move(name), .type = '0', .data = std::move(data), .mode = mode});
}

TarBuilder& TarBuilder::dir(std::string name) { return entry({.name = std::move(name), .type = '5', .mode = 0755}); }

TarBuilder& TarBuilder::symlink(std::string name, std::string target) {
  return entry({.name = std::move(name), .type = '2', .link = std::move(target)});
}

TarBuilder& TarBuilder::hard_link(std::string name, std::string target) {
  return entry({.name = std::move(name), .type = '1', .link = std::move(target)});
}

TarBuilder& TarBuilder::special(std::string name, char type) { return entry({.name = std::move(name), .type = type}); }

TarBuilder& TarBuilder::gnu_long_name(std::string_view name) {
  return entry({.name = "././@LongLink", .type = 'L', .data = std::string(name) + '\0', .gnu_magic = true});
}

TarBuilder& TarBuilder::gnu_long_link(std::string_view name) {
  return entry({.name = "././@LongLink", .type = 'K', .data = std::string(name) + '\0', .gnu_magic = true});
}

TarBuilder& TarBuilder::pax(const std::vector<std::pair<std::string, std::string>>& records, char type) {
  std::string data;
  for (const auto& [key, value] : records) data += pax_record(key, value);
  return entry({.name = "PaxHeader", .type = type, .data = data});
}

TarBuilder& TarBuilder::raw(std::string_view bytes) {
  bytes_ += bytes;
  return *this;
}

std::string zstd_compress(std::string_view data, int level, int window_log, bool checksum) {
  ZSTD_CCtx* cctx = ZSTD_createCCtx();
  ZSTD_CCtx_setParameter(cctx, ZSTD_c_compressionLevel, level);
  ZSTD_CCtx_setParameter(cctx, ZSTD_c_checksumFlag, checksum ? 1 : 0);
  if (window_log != 0) ZSTD_CCtx_setParameter(cctx, ZSTD_c_windowLog, window_log);
  std::string out(ZSTD_compressBound(data.size()) + 1024, '\0');
  ZSTD_outBuffer output{out.data(), out.size(), 0};
  ZSTD_inBuffer input{data.data(), data.size(), 0};
  // Fed without an end first, so the library does not shrink the declared
  // window to the data's size.
  std::size_t ret = ZSTD_compressStream2(cctx, &output, &input, ZSTD_e_continue);
  while (!ZSTD_isError(ret)) {
    ret = ZSTD_compressStream2(cctx, &output, &input, ZSTD_e_end);
    if (ret == 0) break;
  }
  ZSTD_freeCCtx(cctx);
  if (ZSTD_isError(ret)) throw std::runtime_error(ZSTD_getErrorName(ret));
  out.resize(output.pos);
  return out;
}

}  // namespace ky::test
