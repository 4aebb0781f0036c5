/*
 * Checks TarReader against archives made by TarBuilder, some of them patched by hand at byte
 * level. read_all drives the reader in the order it needs, an entry and then its data up to an
 * empty chunk, and gathers the result in a Read. The tests compare that with the expected names,
 * sizes and data, or with the exact error text for a damaged stream.
 */
#include "extraction/tar_reader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/tar_builder.h"

namespace ky::extraction {
namespace {

using test::TarBuilder;
using test::TarHeader;

// Both vectors run in step: data[i] belongs to entries[i]. An entry whose data fails to read is in
// neither, as both are filled after its last chunk.
struct Read {
  std::vector<TarEntry> entries;
  std::vector<std::string> data;
  std::string error;  // empty when the archive was read to its end
};

// Reads every entry and its data, with the stream cut in `piece`-byte pieces.
Read read_all(const std::string& tar, std::size_t piece = static_cast<std::size_t>(-1)) {
  MemoryStream source(std::as_bytes(std::span<const char>(tar)), piece);
  TarReader reader(source);
  Read result;
  for (;;) {
    auto entry = reader.next_entry();
    if (!entry) {
      result.error = entry.error();
      return result;
    }
    // A successful result without an entry is the end of the archive, while a failed one was
    // handled above.
    if (!*entry) return result;
    std::string data;
    for (;;) {
      auto chunk = reader.read_data();
      if (!chunk) {
        result.error = chunk.error();
        return result;
      }
      if (chunk->empty()) break;
      data.append(reinterpret_cast<const char*>(chunk->data()), chunk->size());
    }
    result.entries.push_back(**entry);
    result.data.push_back(std::move(data));
  }
}

TEST(TarReader, ReadsEveryNameFormAndTheSameInAnyPieceSize) {
  const std::string long_name = std::string(150, 'n') + "/file.bin";
  const std::string long_link = std::string(130, 'k') + "/target";
  TarBuilder tar;
  // Eleven headers give six entries, because the long-name, long-link and pax records only
  // describe what follows them. A pax path wins even over a GNU long name that comes later, and
  // the fraction of its mtime is dropped.
  tar.dir("models/")
      .entry({.name = "bark.dat", .data = std::string(700, 'b'), .mode = 0755, .mtime = 1234, .prefix = "models/tree"})
      .gnu_long_name(long_name)
      .file("truncated-name", "long")
      .gnu_long_link(long_link)
      .symlink("link", "short")
      .pax({{"comment", "ignored"}}, 'g')
      .pax({{"path", "pax/ruta-ñ.txt"}, {"mtime", "1700000000.25"}, {"linkpath", "ignored-for-files"}})
      .gnu_long_name("gnu-name-loses")
      .file("short", "pax data")
      .entry({.name = "old-dir/", .type = '\0'});
  const std::string archive = tar.finish();

  // One byte at a time splits each header field, 7 never lines up with the 512-byte blocks, 512
  // always does, and the last size gives the archive whole.
  for (const std::size_t piece : {std::size_t{1}, std::size_t{7}, std::size_t{512}, archive.size()}) {
    const Read read = read_all(archive, piece);
    ASSERT_EQ(read.error, "") << piece;
    ASSERT_EQ(read.entries.size(), 6u) << piece;
    EXPECT_EQ(read.entries[0].kind, EntryKind::directory);
    EXPECT_EQ(read.entries[1].path, "models/tree/bark.dat");
    EXPECT_EQ(read.entries[1].mode, 0755u);
    EXPECT_EQ(read.entries[1].modified, 1234);
    EXPECT_EQ(read.data[1], std::string(700, 'b'));
    EXPECT_EQ(read.entries[2].path, long_name);
    EXPECT_EQ(read.data[2], "long");
    EXPECT_EQ(read.entries[3].kind, EntryKind::symlink);
    EXPECT_EQ(read.entries[3].link_target, long_link);
    EXPECT_EQ(read.entries[4].path, "pax/ruta-ñ.txt");
    EXPECT_EQ(read.entries[4].modified, 1700000000);
    EXPECT_EQ(read.data[4], "pax data");
    EXPECT_EQ(read.entries[5].kind, EntryKind::directory);  // a regular entry whose name ends in '/'
  }
}

TEST(TarReader, MetadataAppliesToTheNextEntryOnly) {
  TarBuilder tar;
  // The pax path replaces "ignored". If it were kept any longer, the next entry would be called
  // "first" too.
  tar.pax({{"path", "first"}}).file("ignored").file("second");
  const Read read = read_all(tar.finish());
  ASSERT_EQ(read.entries.size(), 2u);
  EXPECT_EQ(read.entries[0].path, "first");
  EXPECT_EQ(read.entries[1].path, "second");
}

TEST(TarReader, ExtendedSizeAndBase256SizeDecideTheData) {
  TarHeader big{.name = "big", .data = "0123456789"};
  // The header starts with size 0, and the 12-byte size field at offset 124 is then overwritten.
  // The string needs its explicit length because the literal contains zero bytes.
  std::string block = test::tar_header_block(big, 0);
  // A base-256 size of 10 (and the checksum redone for it).
  block.replace(124, 12, std::string("\x80\0\0\0\0\0\0\0\0\0\0\x0a", 12));
  // The checksum covers the size field, so without this the reader would stop at the checksum and
  // never get to the size.
  test::fix_checksum(block);

  TarBuilder tar;
  // Data is padded to whole 512-byte blocks: 10 + 502 here, 3 + 509 below.
  tar.raw(block).raw(std::string("0123456789") + std::string(502, '\0'));
  // The header claims 99 bytes and the pax record 3. Both fit in one block, so it is the length of
  // the data that shows which one was used.
  tar.pax({{"size", "3"}}).raw(test::tar_header_block({.name = "pax-size"}, 99)).raw("abc" + std::string(509, '\0'));
  const Read read = read_all(tar.finish());
  ASSERT_EQ(read.error, "");
  ASSERT_EQ(read.entries.size(), 2u);
  EXPECT_EQ(read.data[0], "0123456789");
  EXPECT_EQ(read.data[1], "abc");
}

TEST(TarReader, StopsAtTheEndMarkerAndIgnoresWhatFollows) {
  TarBuilder tar;
  tar.file("a", "1");
  // These 35 bytes are too few for a header, so reading past the marker would end in an error.
  const Read marked = read_all(tar.finish() + "garbage that is not a header at all");
  EXPECT_EQ(marked.error, "");
  EXPECT_EQ(marked.entries.size(), 1u);
  // A stream that ends cleanly between entries counts as ended too.
  const Read unmarked = read_all(tar.bytes());
  EXPECT_EQ(unmarked.error, "");
  EXPECT_EQ(unmarked.entries.size(), 1u);
}

TEST(TarReader, DamagedStreamsGiveTheReadersText) {
  TarBuilder one;
  one.file("a", std::string(1000, 'x'));
  std::string bad_checksum = one.finish();
  // Changes the name from "a" to "b" and leaves the old checksum in place.
  bad_checksum[0] = 'b';
  std::string bad_size = one.finish();
  bad_size.replace(124, 3, "9z9");
  // With the checksum redone over the bad size, the size field is the one thing wrong in this
  // header.
  std::string size_block = bad_size.substr(0, 512);
  test::fix_checksum(size_block);
  bad_size.replace(0, 512, size_block);
  // The record says it is 99 bytes long but has only 10, newline included.
  std::string bad_pax = TarBuilder().entry({.name = "p", .type = 'x', .data = "99 path=x\n"}).finish();
  // Declares 2 << 20 = 2097152 bytes with none behind it, so the limit must act on the declared
  // size before the data is read.
  std::string huge_name = test::tar_header_block({.name = "././@LongLink", .type = 'L'}, 2 << 20);

  // The cuts at 300 and 812 fall inside the first header and, as 812 = 512 + 300, inside the 1000
  // bytes of data.
  const struct {
    std::string archive;
    std::string error;
  } cases[] = {
      {bad_checksum, "archive header checksum mismatch at byte 0"},
      {bad_size, "invalid size field in the archive header at byte 0"},
      {one.bytes().substr(0, 300), "unexpected end of archive inside a header at byte 300"},
      {one.bytes().substr(0, 812), "unexpected end of archive inside entry data at byte 812"},
      {bad_pax, "malformed extended header at byte 0"},
      {huge_name, "extended header of 2097152 bytes at byte 512 exceeds the 1048576-byte limit"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_all(c.archive, 100).error, c.error);
}

}  // namespace
}  // namespace ky::extraction
