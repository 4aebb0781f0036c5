/*
 * Checks TarWriter by collecting its output in a string and reading that back with TarReader, so
 * the two must agree on names, modes, times and padding. A file is written as begin_file, then
 * write_data until the declared size is reached; finish closes the archive and reports a file left
 * short.
 */
#include "extraction/tar_writer.h"

#include <gtest/gtest.h>

#include <string>

#include "extraction/tar_reader.h"

namespace ky::extraction {
namespace {

class StringOutput final : public OutputStream {
 public:
  Outcome<void> write(std::span<const std::byte> data) override {
    text.append(reinterpret_cast<const char*>(data.data()), data.size());
    return {};
  }
  std::string text;
};

std::span<const std::byte> bytes(std::string_view text) { return std::as_bytes(std::span<const char>(text)); }

TEST(TarWriter, WritesWhatTheReaderReadsBack) {
  // 150 + 1 + 104 = 255 bytes. Split at the slash, the last part is still over the 100 bytes of
  // the ustar name field, so the plain header cannot hold this path.
  const std::string long_path = std::string(150, 'p') + "/" + std::string(100, 'q') + ".dat";
  StringOutput out;
  TarWriter tar(out);
  ASSERT_TRUE(tar.add_directory("models", 1'600'000'000));
  ASSERT_TRUE(tar.begin_file(long_path, 1000, true, -86'400));  // before 1970: base-256
  // Two writes make up the declared 1000 bytes, and the first ends inside a block.
  ASSERT_TRUE(tar.write_data(bytes(std::string(600, 'a'))));
  ASSERT_TRUE(tar.write_data(bytes(std::string(400, 'b'))));
  ASSERT_TRUE(tar.begin_file("empty", 0, false, 0));
  ASSERT_TRUE(tar.finish());
  EXPECT_EQ(out.text.size() % 512, 0u);

  MemoryStream source(bytes(out.text), 333);
  TarReader reader(source);
  auto dir = reader.next_entry();
  // The first test is for a failed read, the second for an archive that ended too soon.
  ASSERT_TRUE(dir && *dir);
  EXPECT_EQ((*dir)->path, "models/");
  EXPECT_EQ((*dir)->kind, EntryKind::directory);
  EXPECT_EQ((*dir)->modified, 1'600'000'000);
  auto file = reader.next_entry();
  ASSERT_TRUE(file && *file);
  EXPECT_EQ((*file)->path, long_path);
  EXPECT_EQ((*file)->mode, 0755u);
  EXPECT_EQ((*file)->modified, -86'400);
  std::string data;
  for (auto piece = reader.read_data(); piece && !piece->empty(); piece = reader.read_data()) {
    data.append(reinterpret_cast<const char*>(piece->data()), piece->size());
  }
  EXPECT_EQ(data, std::string(600, 'a') + std::string(400, 'b'));
  auto empty = reader.next_entry();
  ASSERT_TRUE(empty && *empty);
  EXPECT_EQ((*empty)->mode, 0644u);
  auto end = reader.next_entry();
  ASSERT_TRUE(end);
  EXPECT_FALSE(end->has_value());
}

TEST(TarWriter, FileDataMustMatchItsDeclaredSize) {
  StringOutput out;
  TarWriter tar(out);
  ASSERT_TRUE(tar.begin_file("a", 3, false, 0));
  const auto longer = tar.write_data(bytes("abcd"));
  ASSERT_FALSE(longer);
  EXPECT_EQ(longer.error(), "file data longer than its declared size");
  // The refused write counted for nothing: 2 of 3 bytes still fit here, and finish then finds one
  // missing.
  ASSERT_TRUE(tar.write_data(bytes("ab")));
  const auto shorter = tar.finish();
  ASSERT_FALSE(shorter);
  EXPECT_EQ(shorter.error(), "file data shorter than its declared size");
}

}  // namespace
}  // namespace ky::extraction
