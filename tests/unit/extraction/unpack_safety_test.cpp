// Hostile packages: entries and links that try to reach outside the
// installation folder, alone or in sequence.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <random>

#include <fmt/format.h>

#include "extraction/byte_source.h"
#include "extraction/safe_unpack.h"
#include "extraction_fixture.h"
#include "support/host_only.h"

namespace ky::extraction {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::TarBuilder;
using Files = std::vector<std::string>;

// The name is random because /tmp is shared: a file left there by another run must not be taken
// for an escape.
std::string unique_name() { return "ky-escape-" + std::to_string(std::random_device{}()) + ".txt"; }

TEST_F(ExtractionTest, LongNamesAndExtendedPathsWithParentComponentsAreRefused) {
  // These 137 characters do not fit the 100-byte name field of a tar header, so the name has to
  // travel in a long-name record before the entry.
  const std::string long_escape = std::string(120, 'a') + "/../../escape.txt";
  const struct {
    TarBuilder tar;
    std::string named;
  } cases[] = {
      {TarBuilder().gnu_long_name(long_escape).file("harmless.txt", "x"), long_escape},
      {TarBuilder().pax({{"path", "ok/../../escape.txt"}}).file("harmless.txt", "x"), "ok/../../escape.txt"},
      {TarBuilder().entry({.name = "escape.txt", .data = "x", .prefix = "a/../.."}), "a/../../escape.txt"},
  };
  for (const auto& c : cases) {
    const auto files = extract(c.tar);
    ASSERT_FALSE(files);
    EXPECT_EQ(files.error(), "El paquete contiene una ruta insegura: " + c.named);
  }
  // Would exist if the extraction had fallen back to the short name in the header.
  EXPECT_FALSE(fs::exists(target() / "harmless.txt"));
  EXPECT_TRUE(stray_files().empty());
}

TEST_F(ExtractionTest, NamesWindowsReadsAsSomethingElseAreRefusedBeforeAnythingIsWritten) {
  // The names cover device names with and without an extension, a trailing dot or space, which
  // Windows drops, a colon, which opens an alternate stream, and characters it forbids. They are
  // refused on each system, not just on Windows.
  for (const std::string name : {"Data/CON.txt", "Data/lpt1", "Data/partida.", "Data/nota ", "Data/a.txt:oculto",
                                 "Data/a?b", "Data/CLIENTE~1|x"}) {
    const auto files = extract(TarBuilder().file(name, "x"));
    ASSERT_FALSE(files) << name;
    EXPECT_EQ(files.error(), "El paquete contiene una ruta insegura: " + name);
    // Even the parent folder must be absent: the whole path is checked before its first component
    // is created.
    EXPECT_FALSE(fs::exists(target() / "Data")) << name;
  }
}

TEST_F(ExtractionTest, LinkToTmpFollowedByAFileThroughItIsRefusedAtTheLink) {
  const std::string name = unique_name();
  TarBuilder tar;
  // Refusing the link itself means the second entry is not reached. Were the link made, the file
  // would go to /tmp through a path that looks harmless.
  tar.symlink("tmp-link", "/tmp").file("tmp-link/" + name, "escaped");
  const auto files = extract(tar);
  ASSERT_FALSE(files);
  EXPECT_EQ(files.error(), "El paquete contiene una ruta insegura: tmp-link");
  EXPECT_FALSE(fs::exists(fs::path("/tmp") / name));
  EXPECT_FALSE(fs::exists(target() / "tmp-link"));
}

TEST_F(ExtractionTest, LinksLeavingTheirFolderAreRefusedWhateverTheyChainTo) {
  KY_HOST_ONLY("it needs a link made before the refusal it expects; under Wine the run stops at that link instead");
  // named is the link's own path, which the message shows, not the target it points to. The
  // long-link case also proves that the 123-character target from the record counts and not
  // "short" from the header, which would stay inside.
  const struct {
    TarBuilder tar;
    std::string named;
  } cases[] = {
      {TarBuilder().symlink("up", ".."), "up"},
      {TarBuilder().symlink("deep/up", "../../.."), "deep/up"},
      {TarBuilder().symlink("abs", outside().string()), "abs"},
      {TarBuilder().symlink("drive", "C:\\Windows"), "drive"},
      // A link to its own folder, then one that climbs from it: taken
      // lexically the second stays inside, on disk it would not.
      {TarBuilder().symlink("self", ".").symlink("self/climb", ".."), "self/climb"},
      {TarBuilder().gnu_long_link("../" + std::string(120, 'o')).symlink("long", "short"), "long"},
  };
  for (const auto& c : cases) {
    const auto files = extract(c.tar);
    ASSERT_FALSE(files);
    EXPECT_EQ(files.error(), "El paquete contiene una ruta insegura: " + c.named);
  }
  EXPECT_TRUE(stray_files().empty());
}

TEST_F(ExtractionTest, NoWriteGoesThroughALinkEvenOneThatStaysInside) {
  KY_HOST_ONLY("it makes links with std::filesystem, which Wine cannot (the Win32 tests use planted links instead)");
  TarBuilder tar;
  // The link is allowed, since "real" lies beside it in data/. The refusal comes with the file
  // that uses the link as a folder, although it would have landed inside the installation folder.
  tar.dir("data/real/").symlink("data/alias", "real").file("data/alias/through.txt", "inside");
  const auto files = extract(tar);
  ASSERT_FALSE(files);
  EXPECT_EQ(files.error(), fmt::format("No se extrae data/alias/through.txt: {} no es una carpeta real: "
                                       "Not a directory (os error 20)",
                                       (target() / "data/alias").string()));
  EXPECT_EQ(fs::read_symlink(target() / "data/alias"), "real");
  EXPECT_FALSE(fs::exists(target() / "data/real/through.txt"));
}

TEST_F(ExtractionTest, HardLinksNameFilesOfThisRunInAnyFolder) {
  TarBuilder tar;
  tar.file("base.txt", "b").file("deep/er/inner.txt", "i").hard_link("deep/copy.txt", "base.txt");
  // self.txt points to itself, and at that moment no such file has been unpacked. It comes last so
  // that the two links before it are already made when the run stops.
  tar.hard_link("other/copy.txt", "deep/er/inner.txt").hard_link("self.txt", "self.txt");
  const auto files = extract(tar);
  ASSERT_FALSE(files);  // the last hard link names a file this run did not write
  EXPECT_EQ(files.error(), "El paquete contiene una ruta insegura: self.txt");
  // Equal contents would also fit a copy; equivalent() is true only if both names lead to the same
  // file.
  EXPECT_TRUE(fs::equivalent(target() / "deep/copy.txt", target() / "base.txt"));
  EXPECT_TRUE(fs::equivalent(target() / "other/copy.txt", target() / "deep/er/inner.txt"));
}

// The system's file system for the extraction, with a hook that runs before
// each file is created in a folder: the test changes the disk there, as
// another program could while a long extraction runs.
class SwappingFileSystem final : public platform::UnpackFileSystem {
 public:
  // Must be set before the first file is created, since calling an empty std::function throws. It
  // gets the path of the folder as it was opened, and the name inside it.
  std::function<void(const fs::path& folder, const fs::path& name)> before_file;

  Outcome<std::unique_ptr<platform::UnpackFolder>> open_target(const fs::path& folder) override {
    auto real = platform::system_unpack_file_system().open_target(folder);
    if (!real) return fail(real.error());
    // The extraction sees only wrapped folders, from the top one down. A real folder handed out
    // here or by open_folder() would create its files without running the hook.
    return std::unique_ptr<platform::UnpackFolder>(std::make_unique<Folder>(*this, std::move(*real)));
  }

 private:
  class Folder final : public platform::UnpackFolder {
   public:
    Folder(SwappingFileSystem& owner, std::unique_ptr<platform::UnpackFolder> real)
        : owner_(owner), real_(std::move(real)) {}
    const fs::path& path() const override { return real_->path(); }
    Outcome<void> create_directory(const fs::path& name) override { return real_->create_directory(name); }
    Outcome<std::unique_ptr<platform::UnpackFolder>> open_folder(const fs::path& name) override {
      auto real = real_->open_folder(name);
      if (!real) return fail(real.error());
      return std::unique_ptr<platform::UnpackFolder>(std::make_unique<Folder>(owner_, std::move(*real)));
    }
    Outcome<std::unique_ptr<platform::UnpackedFile>> create_file(const fs::path& name, bool executable) override {
      // The hook runs while the real folder is already open and before the file exists, the moment
      // at which a swap on disk could redirect a write that goes by path.
      owner_.before_file(path(), name);
      return real_->create_file(name, executable);
    }
    Outcome<void> create_symlink(const fs::path& name, std::string_view target) override {
      return real_->create_symlink(name, target);
    }
    Outcome<void> create_hard_link(platform::UnpackFolder& source, const fs::path& existing,
                                   const fs::path& name) override {
      // The real file system must get its own folder object, not the wrapper, so source is
      // unwrapped. The cast holds because each folder that comes from this file system is a
      // Folder.
      return real_->create_hard_link(*static_cast<Folder&>(source).real_, existing, name);
    }
    Outcome<void> rename_file(const fs::path& from, const fs::path& to) override {
      return real_->rename_file(from, to);
    }
    Outcome<void> set_modified_time(const fs::path& name, std::int64_t seconds) override {
      return real_->set_modified_time(name, seconds);
    }

   private:
    // A reference, so the SwappingFileSystem must outlive the folders it opened.
    SwappingFileSystem& owner_;
    std::unique_ptr<platform::UnpackFolder> real_;
  };
};

TEST_F(ExtractionTest, AFolderSwappedForALinkDuringTheRunCarriesNothingOutside) {
  KY_HOST_ONLY("it renames a folder the extraction holds open, which Windows refuses");
  TarBuilder tar;
  // The order matters. one.dat makes the run open Data, the swap happens at two.dat, and
  // Sub/three.dat is still reached through the open folder. after.txt leaves Data, so four.dat has
  // to walk from the installation folder again and meets the link.
  tar.file("Data/one.dat", "1").file("Data/two.dat", "2").file("Data/Sub/three.dat", "3").file("after.txt", "a");
  tar.file("Data/four.dat", "4");
  const std::string tar_bytes = tar.finish();
  // The stream views tar_bytes without copying them, so the string has to live until the
  // extraction is over.
  MemoryStream stream(std::as_bytes(std::span(tar_bytes)));
  SwappingFileSystem file_system;
  bool swapped = false;
  file_system.before_file = [&](const fs::path& folder, const fs::path& name) {
    // Lets the swap happen once, at the chosen file. A second rename would throw, because
    // Data-movida would already be there as a non-empty folder.
    if (swapped || folder != target() / "Data" || name != "two.dat") return;
    // Between two files of one folder, the folder goes elsewhere and a link
    // to the sibling folder takes its place.
    fs::rename(target() / "Data", target() / "Data-movida");
    fs::create_directory_symlink(outside(), target() / "Data");
    swapped = true;
  };
  const auto files = extract_entries(stream, file_system, emitter_, target(), control_);
  // Without the swap the checks below would say nothing about it, so the test stops here if the
  // hook never matched.
  ASSERT_TRUE(swapped);
  // The files of that folder went on into the folder that was opened and
  // checked, wherever it is now; once the way is taken again from the
  // installation folder, the link is refused.
  EXPECT_EQ(read_file(target() / "Data-movida/two.dat"), "2");
  EXPECT_EQ(read_file(target() / "Data-movida/Sub/three.dat"), "3");
  EXPECT_EQ(read_file(target() / "after.txt"), "a");
  ASSERT_FALSE(files);
  EXPECT_EQ(files.error(), fmt::format("No se extrae Data/four.dat: {} no es una carpeta real: "
                                       "Not a directory (os error 20)",
                                       (target() / "Data").string()));
  EXPECT_TRUE(stray_files().empty());
}

TEST_F(ExtractionTest, HardLinksOnlyNameFilesThisRunUnpacked) {
  test::write_file(target() / "preexisting.txt", "not from the package");
  test::write_file(outside() / "secret.txt", "secret");
  const std::string outside_path = (outside() / "secret.txt").string();
  const struct {
    std::string target;
  } cases[] = {{outside_path}, {"../outside/secret.txt"}, {"preexisting.txt"}, {"missing.txt"}, {"/"}};
  for (const auto& c : cases) {
    const auto files = extract(TarBuilder().file("real.txt", "r").hard_link("stolen.txt", c.target));
    ASSERT_FALSE(files) << c.target;
    EXPECT_EQ(files.error(), "El paquete contiene una ruta insegura: stolen.txt");
    EXPECT_FALSE(fs::exists(target() / "stolen.txt"));
  }
  EXPECT_EQ(read_file(outside() / "secret.txt"), "secret");

  // An absolute name is read inside the folder, like an entry path.
  const auto files = extract(TarBuilder().file("dir/real.txt", "r").hard_link("linked.txt", "/dir/real.txt"));
  ASSERT_TRUE(files) << files.error();
  EXPECT_EQ(*files, (Files{"dir/real.txt", "linked.txt"}));
  EXPECT_TRUE(fs::equivalent(target() / "linked.txt", target() / "dir/real.txt"));
}

TEST_F(ExtractionTest, ExistingLinkInTheFolderCannotCarryWritesOutside) {
  KY_HOST_ONLY("it makes links with std::filesystem, which Wine cannot (the Win32 tests use planted links instead)");
  fs::create_directory_symlink(outside(), target() / "planted");
  // The message names planted, the first component that is no real folder, and not the deeper one.
  // The kind is refused, not disk, since the system did not fail: the extraction declined to go
  // through the link.
  const auto files = extract(TarBuilder().file("planted/deeper/escape.txt", "x"));
  ASSERT_FALSE(files);
  EXPECT_EQ(files.error(), fmt::format("No se extrae planted/deeper/escape.txt: {} no es una carpeta real: "
                                       "Not a directory (os error 20)",
                                       (target() / "planted").string()));
  EXPECT_EQ(files.error().kind(), FailureKind::refused);
  EXPECT_TRUE(stray_files().empty());
}

TEST_F(ExtractionTest, DevicesAndFifosAreSkippedAndNotListed) {
  TarBuilder tar;
  // The last entry would be skipped for its kind, yet its path leaves the folder, so the run must
  // fail on it. That is why a second package without it is needed to see devices and FIFOs
  // skipped.
  tar.special("dev/char", '3').special("dev/block", '4').special("fifo", '6').special("../not-even-read", 'V');
  tar.file("kept.txt", "k");
  const auto files = extract(tar);
  ASSERT_FALSE(files);  // the path rules come first, whatever the kind
  EXPECT_EQ(files.error(), "El paquete contiene una ruta insegura: ../not-even-read");

  const auto clean = extract(TarBuilder().special("dev/char", '3').special("fifo", '6').file("kept.txt", "k"));
  ASSERT_TRUE(clean) << clean.error();
  EXPECT_EQ(*clean, Files{"kept.txt"});
  // The parent folder dev must be missing too: skipping happens before any folder is made for the
  // entry.
  EXPECT_FALSE(fs::exists(target() / "dev"));
  EXPECT_FALSE(fs::exists(target() / "fifo"));
}

TEST_F(ExtractionTest, EntriesNamingTheFolderItselfWriteNothing) {
  // All three names reduce to nothing once the dot, slash or drive is dropped. The link is the
  // risky one: taken literally, it would put a link to /etc in place of the installation folder.
  const auto files = extract(TarBuilder().file(".", "ignored").symlink("/", "/etc").dir("C:\\"));
  ASSERT_TRUE(files) << files.error();
  EXPECT_EQ(*files, Files{});  // nothing was written, so nothing is listed
  EXPECT_TRUE(fs::is_directory(target()));
  EXPECT_FALSE(fs::is_symlink(target()));
}

TEST_F(ExtractionTest, WriteFailuresNameTheEntryAndTheSystemError) {
  KY_HOST_ONLY("it expects the host's error texts and '/' in the paths");
  // data is a file when data/inner.txt needs it as a folder, so creating the folder fails with
  // error 17. The second package below is the reverse case, a file whose name a folder already
  // holds.
  const auto files = extract(TarBuilder().file("data", "a file").file("data/inner.txt", "x"));
  ASSERT_FALSE(files);
  EXPECT_EQ(files.error(), fmt::format("No se pudo crear la carpeta {} para data/inner.txt: File exists (os error 17)",
                                       (target() / "data").string()));
  EXPECT_EQ(files.error().kind(), FailureKind::disk);  // the player reads why first, the system's words after

  const auto over_folder = extract(TarBuilder().dir("folder/").file("folder", "x"));
  ASSERT_FALSE(over_folder);
  EXPECT_EQ(over_folder.error(), fmt::format("No se pudo extraer folder en {}: File exists (os error 17)",
                                             (target() / "folder").string()));
}

}  // namespace
}  // namespace ky::extraction
