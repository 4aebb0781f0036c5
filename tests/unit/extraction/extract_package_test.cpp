/*
 * Runs whole packages through the extraction and checks the files on disk, the returned list, the
 * events and the kind of failure. The simpler tests build a tar with TarBuilder and pass it to
 * extract(), which gives back the list of unpacked files or an error. Tests that need a damaged,
 * cut or specially framed package compress it themselves, store it with write_package() and call
 * extract() without arguments. The pause tests call extract_package() on a second thread and share
 * control_ with it, so that thread is joined before its result is read.
 */
#include <gtest/gtest.h>
#include <zstd.h>
#include <zstd_errors.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "extraction/zstd_stream.h"
#include "extraction_fixture.h"
#include "support/host_only.h"

namespace ky::extraction {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::TarBuilder;
using Files = std::vector<std::string>;

// Each entry stores its name in another style: a leading slash, backslashes, a drive letter, a
// server and share, "." components. All of these must reduce to a plain path below the folder. The
// entry models/ is missing from the expected list because folders are created but not listed.
TEST_F(ExtractionTest, UnpacksFoldersAndFilesAndListsEachFileRelativeToTheFolder) {
  TarBuilder tar;
  tar.dir("models/")
      .file("/Launcher.exe", "MZ launcher", 0755)
      .file("models\\tree\\bark.dat", "bark")
      .entry({.name = "C:\\Juegos\\drive.txt", .data = "drive"})
      .entry({.name = "\\\\server\\share\\unc.txt", .data = "unc"})
      .file("./nested/./deep/file.txt", "deep");
  const auto files = extract(tar);
  ASSERT_TRUE(files) << files.error();
  // The file list holds where each file landed, whatever tool made the
  // package: the manifest and the uninstaller read it as paths below the
  // folder. The progress event still shows the name as stored.
  EXPECT_EQ(*files, (Files{"Launcher.exe", "models/tree/bark.dat", "Juegos/drive.txt", "unc.txt", "nested/deep/file.txt"}));
  EXPECT_EQ(read_file(target() / "Launcher.exe"), "MZ launcher");
  EXPECT_EQ(read_file(target() / "models/tree/bark.dat"), "bark");
  EXPECT_EQ(read_file(target() / "Juegos/drive.txt"), "drive");
  EXPECT_EQ(read_file(target() / "unc.txt"), "unc");
  EXPECT_EQ(read_file(target() / "nested/deep/file.txt"), "deep");
  // The client's programs keep their execute bits; data files get none.
  EXPECT_NE(fs::status(target() / "Launcher.exe").permissions() & fs::perms::owner_exec, fs::perms::none);
  EXPECT_EQ(fs::status(target() / "unc.txt").permissions() & fs::perms::owner_exec, fs::perms::none);
  EXPECT_TRUE(stray_files().empty());
  EXPECT_TRUE(fs::exists(package()));  // the package is left for the driver
}

TEST_F(ExtractionTest, ReplacesExistingFilesAndAppliesModificationTimes) {
  KY_HOST_ONLY("it makes links with std::filesystem, which Wine cannot (the Win32 tests use planted links instead)");
  // The old text has 28 bytes and the new one 3, so writing over the file without truncating it
  // would leave a tail that the comparison below catches.
  test::write_file(target() / "config.ini", "old contents that are longer");
  fs::create_symlink(outside() / "victim.txt", target() / "linked.txt");
  TarBuilder tar;
  tar.entry({.name = "config.ini", .data = "new", .mtime = 1'500'000'000})
      .entry({.name = "linked.txt", .data = "replaces the link, not its target"})
      .entry({.name = "dated/", .type = '5', .mtime = 1'400'000'000});
  ASSERT_TRUE(extract(tar));
  EXPECT_EQ(read_file(target() / "config.ini"), "new");
  // The file clock may count from another epoch than the system clock, so the time is converted
  // first; only then can it be compared with the Unix seconds stored in the tar.
  const auto seconds = [](const fs::path& path) {
    const auto system = std::chrono::file_clock::to_sys(fs::last_write_time(path));
    return std::chrono::duration_cast<std::chrono::seconds>(system.time_since_epoch()).count();
  };
  EXPECT_EQ(seconds(target() / "config.ini"), 1'500'000'000);
  EXPECT_EQ(seconds(target() / "dated"), 1'400'000'000);
  EXPECT_FALSE(fs::is_symlink(target() / "linked.txt"));
  EXPECT_TRUE(stray_files().empty());
}

// Entries are checked as they are reached, not in a pass beforehand: f1.txt to f6.txt stay on disk
// after the failure, while after.txt, behind the bad entry, is not written.
TEST_F(ExtractionTest, SeventhEntryLeavingTheFolderStopsTheRunAfterSixWrites) {
  TarBuilder tar;
  for (int i = 1; i <= 6; ++i) tar.file("f" + std::to_string(i) + ".txt", "ok");
  tar.file("../x.txt", "escape").file("after.txt", "never");
  const auto files = extract(tar);
  ASSERT_FALSE(files);
  EXPECT_EQ(files.error(), "El paquete contiene una ruta insegura: ../x.txt");
  for (int i = 1; i <= 6; ++i) EXPECT_TRUE(fs::exists(target() / ("f" + std::to_string(i) + ".txt")));
  EXPECT_FALSE(fs::exists(target() / "after.txt"));
  EXPECT_FALSE(fs::exists(dir_.path() / "x.txt"));
}

TEST_F(ExtractionTest, EventsGoOutEveryFiftyEntries) {
  TarBuilder tar;
  int files = 0;
  for (int i = 1; i <= 120; ++i) {
    // Every sixth entry is a folder: 120 entries hold 20 folders and 100 files. Counting files
    // instead of entries would put the first event at another name than file50.
    if (i % 6 == 0) {
      tar.dir("dir" + std::to_string(i) + "/");
    } else {
      // i - i % 6 gives the latest folder entry, so entry 50 goes to dir48 and entry 100 to dir96.
      // Entries 1 to 5 go to dir0, which has no entry of its own and must be created for them.
      tar.file("dir" + std::to_string(i - i % 6) + "/file" + std::to_string(i) + ".dat", "x");
      ++files;
    }
  }
  ASSERT_EQ(files, 100);
  const auto listed = extract(tar);
  ASSERT_TRUE(listed) << listed.error();
  EXPECT_EQ(listed->size(), 100u);

  const auto events = emitter_.events();
  // Entries 50 and 100 each send two events, first the file's name and then the progress row, so
  // names are at indexes 0 and 2 and progress at 1 and 3.
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[0].name, "fichero-extrayendo");
  EXPECT_EQ(events[0].payload, Json("dir48/file50.dat"));
  EXPECT_EQ(events[2].payload, Json("dir96/file100.dat"));
  const auto progress = emitter_.progress();
  ASSERT_EQ(progress.size(), 2u);
  // The whole small package went to the decoder in its first read.
  EXPECT_EQ(events[1].payload.dump(),
            R"x({"progress":98.0,"status":"DESCOMPRIMIENDO CLIENTE... POR FAVOR ESPERE",)x"
            R"x("speed":"DESCOMPRESIÓN ZSTANDARD ACTIVADA (MÁXIMA VELOCIDAD)"})x");
}

TEST_F(ExtractionTest, ProgressFollowsThePackagesBytesNotItsEntryCount) {
  // 100 incompressible files of 256 KiB: half the entries are half the
  // package. Counting entries against 15,000 would have shown 70.09.
  TarBuilder tar;
  // The fixed seed makes the same package on each run, and the state carries on from file to file
  // so that no two repeat. Only the top byte is used: the low bits of such a generator repeat
  // after a few steps, which would let the data compress.
  std::uint32_t state = 7;
  for (int i = 0; i < 100; ++i) {
    std::string data(256 * 1024, '\0');
    for (auto& byte : data) byte = static_cast<char>((state = state * 1664525u + 1013904223u) >> 24);
    tar.file("big" + std::to_string(i) + ".bin", data);
  }
  ASSERT_TRUE(extract(tar));
  const auto progress = emitter_.progress();
  ASSERT_EQ(progress.size(), 2u);
  // At the 50th entry: half the package, plus what the decoder reads ahead
  // (a few MiB of 25).
  EXPECT_GE(progress[0].progress, 70.0 + 0.5 * 28.0);
  // The bounds are 84.0 and 89.6: progress runs from 70 to 98 over the package's bytes, and the
  // read-ahead may add up to a fifth of the package to the half already unpacked.
  EXPECT_LE(progress[0].progress, 70.0 + 0.7 * 28.0);
  EXPECT_EQ(progress[1].progress, 98.0);
}

TEST_F(ExtractionTest, StartEventIsTheDriversRowBeforeTheFirstEntry) {
  emit_extraction_started(emitter_);
  const auto progress = emitter_.progress();
  ASSERT_EQ(progress.size(), 1u);
  EXPECT_EQ(progress[0].status, "DESCOMPRIMIENDO CLIENTE... POR FAVOR ESPERE");
  EXPECT_EQ(progress[0].speed, "INICIANDO MOTOR ZSTANDARD EXTREMO");
  EXPECT_EQ(progress[0].progress, 72.0);
}

// Raises the pause flag from the extraction's own thread at the 50th entry and
// lets the test wait for that moment.
class PausingEmitter final : public EventEmitter {
 public:
  explicit PausingEmitter(RunControl& control) : control_(control) {}
  // Runs on the extraction's thread. The pause flag is raised before paused_ is set, so a test
  // that has returned from wait_until_paused() can clear the flag without it being raised again by
  // the same event. A package of 100 entries would send a second event and pause again with nobody
  // to resume it.
  void emit(std::string_view event, const Json&) noexcept override {
    if (event != extracting_file_event) return;
    control_.pause = true;
    const std::lock_guard lock(mutex_);
    paused_ = true;
    changed_.notify_all();
  }
  void wait_until_paused() {
    std::unique_lock lock(mutex_);
    // The predicate covers an event sent before the test starts to wait; a bare wait would miss
    // that notification and hang.
    changed_.wait(lock, [&] { return paused_; });
  }

 private:
  RunControl& control_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool paused_ = false;
};

TEST_F(ExtractionTest, PauseHoldsBeforeTheNextEntryAndResumeFinishes) {
  TarBuilder tar;
  // 60 entries give exactly one file event, at the 50th, and leave ten entries to show whether the
  // run stopped and later went on.
  for (int i = 1; i <= 60; ++i) tar.file("f" + std::to_string(i), "x");
  write_package(test::zstd_compress(tar.finish()));
  PausingEmitter emitter(control_);
  Outcome<Files> result;
  std::thread worker([&] {
    result = extract_package(emitter, target(), package(), control_, ExtractTiming{std::chrono::milliseconds(1)});
  });
  emitter.wait_until_paused();
  // These are EXPECT and not ASSERT because returning here would destroy a thread that is still
  // joinable, which ends the whole test program.
  EXPECT_TRUE(fs::exists(target() / "f50"));
  EXPECT_FALSE(fs::exists(target() / "f51"));
  control_.pause = false;
  // The worker writes result without a lock; joining first is what makes reading it below free of
  // a race.
  worker.join();
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->size(), 60u);
}

TEST_F(ExtractionTest, AbortWhilePausedReturnsAbortedAndWritesNothingMore) {
  TarBuilder tar;
  for (int i = 1; i <= 60; ++i) tar.file("f" + std::to_string(i), "x");
  write_package(test::zstd_compress(tar.finish()));
  PausingEmitter emitter(control_);
  Outcome<Files> result;
  std::thread worker([&] {
    result = extract_package(emitter, target(), package(), control_, ExtractTiming{std::chrono::milliseconds(1)});
  });
  emitter.wait_until_paused();
  // The pause flag stays raised, so the abort has to be noticed inside the pause itself. If only
  // the pause flag were looked at there, join() would not return.
  control_.abort = true;
  worker.join();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind(), FailureKind::aborted);
  EXPECT_FALSE(fs::exists(target() / "f51"));
}

TEST_F(ExtractionTest, AbortWinsOverADamagedHeader) {
  control_.abort = true;
  // One full tar block of 'x' has no valid checksum and would be reported as damage. With the
  // abort flag already set, the result must be the abort instead.
  write_package(test::zstd_compress(std::string(512, 'x')));
  const auto files = extract();
  ASSERT_FALSE(files);
  EXPECT_EQ(files.error().kind(), FailureKind::aborted);
}

TEST_F(ExtractionTest, DamagedPackagesAreToldApartWithTheDecoderTextAndStayInPlace) {
  TarBuilder tar;
  for (int i = 0; i < 40; ++i) tar.file("f" + std::to_string(i), std::string(10'000, static_cast<char>('a' + i % 26)));
  const std::string good = test::zstd_compress(tar.finish());
  std::string bad_magic = good;
  // Changes the second byte of the frame's magic number, so the decoder rejects the data before
  // any tar header is seen. The first case loses its last 10 bytes instead, and the third is a
  // sound frame around 628 bytes of text, enough for one full 512-byte header to be checked.
  bad_magic[1] = '\0';
  const struct {
    std::string package;
    std::string error;
  } cases[] = {
      {good.substr(0, good.size() - 10), std::string(ZstdStream::incomplete_frame_text)},
      {bad_magic, ZSTD_getErrorString(ZSTD_error_prefix_unknown)},
      {test::zstd_compress("not a tar archive, just text" + std::string(600, ' ')),
       "archive header checksum mismatch at byte 0"},
  };
  for (const auto& c : cases) {
    write_package(c.package);
    const auto files = extract();
    ASSERT_FALSE(files);
    // error() compares with the full message, while detail() holds the decoder's or tar reader's
    // text without the Spanish prefix.
    EXPECT_EQ(files.error(), "El paquete está dañado: " + c.error);
    EXPECT_EQ(files.error().kind(), FailureKind::damaged_package);
    EXPECT_EQ(files.error().detail(), c.error);
    EXPECT_EQ(read_file(package()), c.package);
  }
}

// A frame asking for a window above the decoder's default limit is no
// damage: every copy fails alike, so the failure says the release is broken.
TEST_F(ExtractionTest, AWindowAboveTheDecodersLimitIsABrokenRelease) {
  TarBuilder tar;
  tar.file("Launcher.exe", "MZ");
  // The 28 asks for a window of 2^28 bytes (256 MiB), twice the limit, although the archive itself
  // is tiny: the frame's declared window decides, not its content.
  const std::string compressed = test::zstd_compress(tar.finish(), 3, 28);
  write_package(compressed);
  const auto files = extract();
  ASSERT_FALSE(files);
  EXPECT_EQ(files.error(), ZSTD_getErrorString(ZSTD_error_frameParameter_windowTooLarge));
  EXPECT_EQ(files.error().kind(), FailureKind::broken_release);
  EXPECT_EQ(read_file(package()), compressed);
  // The limit itself (2^27, what kyctl pack's levels stay within) decodes.
  write_package(test::zstd_compress(tar.finish(), 3, 27));
  EXPECT_TRUE(extract());
}

TEST_F(ExtractionTest, MissingPackageSaysSoThenGivesTheSystemText) {
  KY_HOST_ONLY("it expects the host's error text");
  // No package was written before this call, so opening it fails with error 2.
  const auto files = extract();
  ASSERT_FALSE(files);
  EXPECT_EQ(files.error(), "No se pudo abrir el paquete descargado: No such file or directory (os error 2)");
  EXPECT_EQ(files.error().kind(), FailureKind::disk);
}

TEST_F(ExtractionTest, WhateverFollowsTheEndMarkerIsNeverRead) {
  TarBuilder tar;
  tar.file("a.txt", "a");
  // Both additions would fail if they were parsed: the 0x7f blocks as tar headers with a wrong
  // checksum, and the plain text after the frame as a Zstandard frame without its magic number.
  const std::string after_marker = tar.finish() + std::string(2048, '\x7f');
  write_package(test::zstd_compress(after_marker) + "trailing bytes that are no Zstandard frame");
  const auto files = extract();
  ASSERT_TRUE(files) << files.error();
  EXPECT_EQ(*files, Files{"a.txt"});
}

TEST_F(ExtractionTest, ConcatenatedFramesAreOneArchive) {
  TarBuilder tar;
  // Each file takes a 512-byte header and 5000 bytes padded to 5120, so the second header starts
  // at 5632. The cut at 700 is 188 bytes into the first file's data, and the one at 5700 is 68
  // bytes into the second header.
  tar.file("one.txt", std::string(5000, '1')).file("two.txt", std::string(5000, '2'));
  const std::string archive = tar.finish();
  // Cut inside the first file's data and inside a header.
  write_package(test::zstd_compress(archive.substr(0, 700)) + test::zstd_compress(archive.substr(700, 5000)) +
                test::zstd_compress(archive.substr(5700)));
  const auto files = extract();
  ASSERT_TRUE(files) << files.error();
  EXPECT_EQ(*files, (Files{"one.txt", "two.txt"}));
  EXPECT_EQ(read_file(target() / "two.txt"), std::string(5000, '2'));
}

}  // namespace
}  // namespace ky::extraction
