// The content manifest's strict reader: what it accepts round-trips, and
// every manifest that names an unsafe path or an impossible size is refused.
#include <gtest/gtest.h>

#include <functional>

#include "content/chunker.h"
#include "content/manifest.h"

namespace ky::content {
namespace {

// Repeats one byte through the whole digest, so different fill values give digests that cannot be
// mistaken for each other.
platform::Sha256Digest digest(std::uint8_t fill) {
  platform::Sha256Digest d{};
  d.fill(std::byte{fill});
  return d;
}

// The totals must agree for this to be accepted: the chunks hold 300,000 + 100 = 300,100 bytes and
// the files 299,990 + 110 + 0, the same. Changing any size here also changes the offsets expected
// below and what the refusal cases prove.
ContentManifest sample() {
  ContentManifest manifest;
  manifest.chunks = {{digest(1), 300'000, 200'000}, {digest(2), 100, 90}};
  manifest.files = {{"Data/a.bin", 299'990, false, digest(3)},
                    {"Launcher.exe", 110, true, digest(4)},
                    {"empty.txt", 0, false, digest(5)}};
  return manifest;
}

Outcome<ContentManifest> read(const std::string& bytes) { return parse_manifest(std::as_bytes(std::span(bytes))); }

TEST(ContentManifest, WhatIsWrittenReadsBackAndLaysTheFilesOutInStreamOrder) {
  const auto parsed = read(serialize_manifest(sample()));
  ASSERT_TRUE(parsed) << parsed.error();
  EXPECT_EQ(parsed->files.size(), 3u);
  EXPECT_EQ(parsed->files[1].path, "Launcher.exe");
  EXPECT_TRUE(parsed->files[1].executable);
  EXPECT_EQ(parsed->chunks[1].stored_size, 90u);
  const Layout layout = layout_of(*parsed);
  // Both lists carry one entry more than there are items, the last being the end of the stream.
  // The empty file starts and ends at 300,100. Launcher.exe starts at 299,990, so its first 10
  // bytes come from the first chunk and the other 100 from the second.
  EXPECT_EQ(layout.file_offsets, (std::vector<std::uint64_t>{0, 299'990, 300'100, 300'100}));
  EXPECT_EQ(layout.chunk_offsets, (std::vector<std::uint64_t>{0, 300'000, 300'100}));
}

TEST(ContentManifest, RefusesUnsafePathsAndImpossibleSizes) {
  // Each change spoils one field of a valid sample. The NUL case gives its length, 11, because a
  // plain literal would end at the NUL. In the last case an unchecked 64-bit sum of the file sizes
  // would wrap round to 299,099.
  const std::vector<std::pair<std::string, std::function<void(ContentManifest&)>>> cases = {
      {"parent component", [](auto& m) { m.files[0].path = "../a.bin"; }},
      {"absolute path", [](auto& m) { m.files[0].path = "/Data/a.bin"; }},
      {"drive prefix", [](auto& m) { m.files[0].path = "C:/Data/a.bin"; }},
      {"backslash spelling", [](auto& m) { m.files[0].path = "Data\\a.bin"; }},
      {"dot component", [](auto& m) { m.files[0].path = "./Data/a.bin"; }},
      {"device name", [](auto& m) { m.files[0].path = "Data/CON"; }},
      {"data stream", [](auto& m) { m.files[0].path = "Data/a.bin:hidden"; }},
      {"NUL byte", [](auto& m) { m.files[0].path = std::string("Data/a\0.bin", 11); }},
      {"case collision", [](auto& m) { m.files[2].path = "data/A.BIN"; }},
      {"file and folder", [](auto& m) { m.files[2].path = "Data/a.bin/x"; }},
      {"path twice", [](auto& m) { m.files[2].path = "Launcher.exe"; }},
      {"installer's manifest", [](auto& m) { m.files[2].path = "KY_ARVENDEL_VERSION.JSON"; }},
      {"installer's journal", [](auto& m) { m.files[2].path = "ky_arvendel_contenido.part"; }},
      {"name being written", [](auto& m) { m.files[2].path = "Data/b.KyPart"; }},
      {"empty path", [](auto& m) { m.files[2].path = ""; }},
      {"empty chunk", [](auto& m) { m.chunks[1].size = 0; }},
      {"chunk above the maximum", [](auto& m) { m.chunks[0].size = max_chunk_size + 1; }},
      {"stored far above the chunk", [](auto& m) { m.chunks[1].stored_size = 100'000; }},
      {"files longer than the chunks", [](auto& m) { m.files[2].size = 1; }},
      {"files shorter than the chunks", [](auto& m) { m.files[1].size = 109; }},
      {"file beyond any release", [](auto& m) { m.files[2].size = ~std::uint64_t{0} - 1000; }},
  };
  for (const auto& [name, change] : cases) {
    // A fresh sample for each case keeps one change from hiding behind another.
    auto manifest = sample();
    change(manifest);
    const auto parsed = read(serialize_manifest(manifest));
    ASSERT_FALSE(parsed) << name;
    // The kind and the opening words are checked too, so a failure of some other sort does not
    // pass for a refusal.
    EXPECT_EQ(parsed.error().kind(), FailureKind::refused) << name;
    EXPECT_TRUE(parsed.error().text().starts_with("El manifiesto del contenido no es válido: ")) << name;
  }
}

TEST(ContentManifest, RefusesTruncatedPaddedAndForeignBytes) {
  const std::string good = serialize_manifest(sample());
  // Tries each proper prefix, the empty one included, so no field can be cut short unnoticed.
  for (std::size_t cut = 0; cut < good.size(); ++cut) EXPECT_FALSE(read(good.substr(0, cut))) << cut;
  // One byte left over after a complete manifest is enough to refuse it.
  EXPECT_FALSE(read(good + '\0'));
  std::string foreign = good;
  foreign[7] = '2';
  EXPECT_FALSE(read(foreign));
  // Counts far beyond the bytes present reserve nothing.
  std::string counts = good.substr(0, 8) + std::string("\xff\xff\xff\xff\xff\xff\xff\xff", 8);
  // The first eight bytes are those of the good manifest, so the refusal has to come from the
  // eight 0xff bytes after them.
  EXPECT_FALSE(read(counts));
}

}  // namespace
}  // namespace ky::content
