// The files of a release written with their digests worked out on other
// threads: each file's digest is of its own bytes in order, however its
// pieces were spread over chunks and threads, and a file whose bytes are
// not the published ones never reaches its name.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "content/file_digests.h"
#include "content/release_writer.h"
#include "platform/unpack_file_system.h"
#include "support/temp_dir.h"

namespace ky::content {
namespace {

namespace fs = std::filesystem;

SharedBytes bytes_of(std::string_view text) {
  const auto* data = reinterpret_cast<const std::byte*>(text.data());
  return std::make_shared<const std::vector<std::byte>>(data, data + text.size());
}

platform::Sha256Digest digest_of(std::string_view text) {
  auto hasher = platform::make_sha256();
  EXPECT_TRUE(hasher.has_value());
  (*hasher)->update(*bytes_of(text));
  return *(*hasher)->finish();
}

TEST(FileDigests, EachFileGetsTheDigestOfItsOwnPiecesInOrder) {
  // Two chunks holding pieces of three files, fed in turns as the writer
  // does, with a bound smaller than one piece so that every add waits for
  // the threads.
  const std::string first = "alpha-one|beta-one|gamma-one|";
  const std::string second = "alpha-two|beta-two|gamma-two|";
  const SharedBytes chunks[] = {bytes_of(first), bytes_of(second)};
  auto digests = FileDigests::make(3, 4);
  ASSERT_TRUE(digests.has_value()) << digests.error().text();
  std::vector<FileDigests::Job> jobs;
  for (int i = 0; i < 3; ++i) jobs.push_back((*digests)->start());
  const FileDigests::Job empty = (*digests)->start();
  for (const auto& chunk : chunks) {
    const std::span<const std::byte> all(*chunk);
    (*digests)->add(jobs[0], chunk, all.subspan(0, 10));
    (*digests)->add(jobs[1], chunk, all.subspan(10, 9));
    (*digests)->add(jobs[2], chunk, all.subspan(19));
  }
  for (const auto job : jobs) (*digests)->close(job);
  (*digests)->close(empty);
  const std::string expected[] = {"alpha-one|alpha-two|", "beta-one|beta-two|", "gamma-one|gamma-two|"};
  for (int i = 0; i < 3; ++i) {
    auto digest = (*digests)->wait(jobs[i]);
    ASSERT_TRUE(digest.has_value());
    EXPECT_EQ(*digest, digest_of(expected[i])) << expected[i];
  }
  auto nothing = (*digests)->wait(empty);
  ASSERT_TRUE(nothing.has_value());
  EXPECT_EQ(*nothing, digest_of(""));
}

TEST(FileDigests, WhatRunsAfterTheDigestHasItsFailureReportedForTheFile) {
  auto digests = FileDigests::make(2, 1 << 20);
  ASSERT_TRUE(digests.has_value());
  const SharedBytes bytes = bytes_of("contenido");
  const FileDigests::Job closed = (*digests)->start();
  const FileDigests::Job refused = (*digests)->start();
  int ran = 0;
  (*digests)->add(closed, bytes, std::span<const std::byte>(*bytes));
  (*digests)->close(closed, [&ran]() -> Outcome<void> {
    ++ran;
    return {};
  });
  (*digests)->add(refused, bytes, std::span<const std::byte>(*bytes));
  (*digests)->close(refused, []() -> Outcome<void> { return fail("disco lleno", FailureKind::disk); });
  auto good = (*digests)->wait(closed);
  ASSERT_TRUE(good.has_value());
  EXPECT_EQ(*good, digest_of("contenido"));
  EXPECT_EQ(ran, 1);
  auto bad = (*digests)->wait(refused);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().text(), "disco lleno");
  EXPECT_EQ(bad.error().kind(), FailureKind::disk);
}

struct Written {
  std::string path;
  std::string bytes;      // what is written
  std::string published;  // what the manifest says the file holds
};

// Writes the files one after the other, each in two pieces; the first
// failure of any step, or of the completion.
Outcome<void> write_all(ReleaseWriter& writer, const std::vector<Written>& files, std::vector<FileRecord>& records) {
  for (const auto& file : files) {
    records.push_back({file.path, file.published.size(), false, digest_of(file.published)});
  }
  for (std::size_t i = 0; i < files.size(); ++i) {
    if (auto begun = writer.begin(records[i]); !begun) return begun;
    const SharedBytes chunk = bytes_of(files[i].bytes);
    const std::span<const std::byte> all(*chunk);
    const std::size_t half = all.size() / 2;
    for (const auto piece : {all.first(half), all.subspan(half)}) {
      if (auto written = writer.write(piece, chunk); !written) return written;
    }
    if (auto finished = writer.finish(i); !finished) return finished;
  }
  return writer.complete();
}

TEST(ReleaseWriter, FilesReachTheirNamesOnlyOnceTheirDigestsMatch) {
  test::TempDir target;
  {
    ReleaseWriter writer(platform::system_unpack_file_system(), target.path(), "manifiesto", false);
    std::vector<FileRecord> records;
    const std::vector<Written> files = {{"a.txt", "primero", "primero"},
                                        {"datos/b.bin", std::string(3000, 'b'), std::string(3000, 'b')},
                                        {"datos/c.bin", "tercero", "tercero"}};
    ASSERT_TRUE(write_all(writer, files, records).has_value());
    for (const auto& file : files) EXPECT_EQ(test::read_file(target / file.path), file.bytes) << file.path;
    EXPECT_EQ(test::read_file(target / std::string(journal_file_name)), "manifiesto\n0\n1\n2\n");
  }

  test::TempDir other;
  ReleaseWriter writer(platform::system_unpack_file_system(), other.path(), "manifiesto", false);
  std::vector<FileRecord> records;
  // Same size, other bytes: only the digest tells.
  const std::vector<Written> files = {{"a.txt", "primero", "primero"},
                                      {"datos/b.bin", "cambiado", "original"},
                                      {"datos/c.bin", "tercero", "tercero"}};
  auto written = write_all(writer, files, records);
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error().kind(), FailureKind::damaged_package);
  EXPECT_NE(written.error().text().find("datos/b.bin"), std::string::npos) << written.error().text();
  EXPECT_FALSE(fs::exists(other / "datos/b.bin"));
  EXPECT_FALSE(fs::exists(other / "datos/c.bin"));
  EXPECT_EQ(test::read_file(other / std::string(journal_file_name)), "manifiesto\n0\n");
}

}  // namespace
}  // namespace ky::content
