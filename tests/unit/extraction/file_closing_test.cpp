// Extracted files are closed on threads of their own: several at once, a
// failure named for its own file, a name written twice or linked to only
// once its earlier file is closed.
#include <atomic>
#include <condition_variable>
#include <mutex>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "extraction/byte_source.h"
#include "extraction_fixture.h"
#include "fakes/closing_file_system.h"
#include "support/host_only.h"

namespace ky::extraction {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::TarBuilder;

class FileClosing : public ExtractionTest {
 protected:
  // Feeds the bare tar to extract_entries() without compression, which lets a test pass its own
  // file system. The stream only views bytes_, so the archive is kept in a member and must not
  // change during the call.
  Outcome<std::vector<std::string>> unpack(const TarBuilder& tar, platform::UnpackFileSystem& file_system) {
    bytes_ = tar.finish();
    MemoryStream stream(std::as_bytes(std::span(bytes_)));
    return extract_entries(stream, file_system, emitter_, target(), control_);
  }
  std::string bytes_;
};

TEST_F(FileClosing, SeveralFilesAreClosedAtOnceWhileTheNextAreWritten) {
  // Each close waits until four are waiting together: only closes that run
  // side by side get past it (a serial close would give up after 10 s).
  std::mutex mutex;
  std::condition_variable together;
  int waiting = 0;
  bool met = false;
  test::ClosingFileSystem file_system([&](const fs::path&) -> Outcome<void> {
    std::unique_lock lock(mutex);
    ++waiting;
    // met stays true once four closes have been inside together, so the remaining ones pass
    // without waiting. If closes ran one by one, each of the 40 would wait its full 10 seconds.
    if (waiting >= 4) met = true;
    together.notify_all();
    together.wait_for(lock, std::chrono::seconds(10), [&] { return met; });
    --waiting;
    return {};
  });
  TarBuilder tar;
  // The files are spread over three folders and have lengths from 100 to 139, so contents that
  // ended up in the wrong file would show in the comparison.
  for (int i = 0; i < 40; ++i) tar.file(fmt::format("d{}/f{}.dat", i % 3, i), std::string(100 + i, 'x'));
  const auto files = unpack(tar, file_system);
  ASSERT_TRUE(files) << files.error();
  EXPECT_TRUE(met);
  EXPECT_EQ(files->size(), 40u);
  for (int i = 0; i < 40; ++i) {
    EXPECT_EQ(read_file(target() / fmt::format("d{}/f{}.dat", i % 3, i)), std::string(100 + i, 'x')) << i;
  }
}

TEST_F(FileClosing, AFailedCloseIsReportedForItsOwnFile) {
  test::ClosingFileSystem file_system([&](const fs::path& file) -> Outcome<void> {
    if (file.filename() == "broken.dat") return fail("Input/output error (os error 5)");
    return {};
  });
  TarBuilder tar;
  tar.file("a.dat", "a").file("Data/broken.dat", "b");
  // These 30 entries keep the run busy after broken.dat, so its close may fail while a later file
  // is being written. The message must still name Data/broken.dat and not the entry in hand.
  for (int i = 0; i < 30; ++i) tar.file(fmt::format("Data/after{}.dat", i), "c");
  const auto files = unpack(tar, file_system);
  ASSERT_FALSE(files);
  EXPECT_EQ(files.error().kind(), FailureKind::disk);
  EXPECT_EQ(files.error().text(), fmt::format("No se pudo extraer Data/broken.dat en {}: Input/output error (os error 5)",
                                              (target() / "Data" / "broken.dat").string()));
}

TEST_F(FileClosing, ANameWrittenAgainOrLinkedToWaitsForItsFirstClose) {
  KY_HOST_ONLY("hard links of the host's file system");
  std::atomic<int> closing{0};
  std::atomic<bool> overlapped{false};
  test::ClosingFileSystem file_system([&](const fs::path& file) -> Outcome<void> {
    if (file.filename() == "same.dat") {
      // fetch_add returns the count before adding, so a value above 0 means another close of
      // same.dat is still running. The sleep of 30 ms widens the window in which a missing wait
      // would be seen.
      if (closing.fetch_add(1) > 0) overlapped = true;
      std::this_thread::sleep_for(std::chrono::milliseconds(30));
      closing.fetch_sub(1);
    }
    return {};
  });
  TarBuilder tar;
  tar.file("same.dat", "first").file("same.dat", "second");
  // The link comes after both writes, so it must share the second file: reading "first" or failing
  // here would mean it was made too early.
  tar.hard_link("linked.dat", "same.dat");
  const auto files = unpack(tar, file_system);
  ASSERT_TRUE(files) << files.error();
  EXPECT_FALSE(overlapped);
  EXPECT_EQ(read_file(target() / "same.dat"), "second");
  EXPECT_EQ(read_file(target() / "linked.dat"), "second");
}

}  // namespace
}  // namespace ky::extraction
