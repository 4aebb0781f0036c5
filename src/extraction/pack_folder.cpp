#include "extraction/pack_folder.h"

#include <algorithm>
#include <chrono>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "common/path_key.h"
#include "extraction/entry_path.h"
#include "extraction/name_collisions.h"
#include "extraction/tar_writer.h"
#include "extraction/zstd_writer.h"
#include "platform/error_text.h"
#include "platform/file.h"
#include "platform/file_removal.h"

namespace ky::extraction {
namespace {

namespace fs = std::filesystem;
namespace attribute = platform::file_attribute;

std::int64_t modified_seconds(const fs::path& path, std::error_code& error) {
  const auto time = fs::last_write_time(path, error);
  if (error) return 0;
  const auto system = std::chrono::file_clock::to_sys(time);
  return std::chrono::duration_cast<std::chrono::seconds>(system.time_since_epoch()).count();
}

std::string shown(const fs::path& path) { return path_to_utf8_lossy(path); }

// Packing runs twice over the folder: a first pass that writes nothing and
// gathers every problem, so the engineer sees them all at once and nothing
// is written for a folder that cannot become a package; then the pass that
// writes, which stops at the first problem (the folder may change between
// them). Both apply the installer's own rules: the names it refuses, the
// names one Windows folder takes for one, and no links.
//
// Every entry is looked at as itself and each subfolder opened through the
// folder that holds it, by the platform's file calls: on Windows those see a
// symbolic link or junction as the link it is (the standard library there
// reports what it points to) and reach folders past 260 characters.
class Packer {
 public:
  // Without a writer the packer only looks, and gathers problems.
  Packer(TarWriter* tar, std::vector<fs::path> skipped)
      : tar_(tar), skipped_(std::move(skipped)), buffer_(tar != nullptr ? 1 << 20 : 0) {}

  // `relative` is the archive path of `folder` ("" for the top).
  Outcome<void> add_folder(platform::OpenFolder& folder, const std::string& relative) {
    std::vector<fs::path> names;
    auto listing = folder.list();
    if (!listing) return problem(fmt::format("cannot list `{}`: {}", shown(folder.path()), listing.error()));
    for (;;) {
      auto next = (*listing)->next();
      if (!next) return problem(fmt::format("cannot list `{}`: {}", shown(folder.path()), next.error()));
      if (!*next) break;
      names.push_back(std::move(**next));
    }
    std::sort(names.begin(), names.end(), [](const fs::path& a, const fs::path& b) { return a.native() < b.native(); });
    for (const auto& name : names) {
      const std::string archive_name = relative.empty() ? shown(name) : relative + '/' + shown(name);
      if (auto added = add(folder, name, archive_name); !added) return added;
    }
    return {};
  }

  PackSummary summary() const { return summary_; }
  const std::vector<std::string>& problems() const { return problems_; }

  // What the installer checks once the package is unpacked, so that a
  // package without a client to start is never made.
  Outcome<void> check_launcher() {
    // A Launcher.exe refused for what it is (a link, say) was named already.
    if (!launcher_size_ && launcher_named_) return {};
    if (!launcher_size_) return problem(fmt::format("no `{}` at the top of the folder: the installer refuses a "
                                                   "package without it",
                                                   launcher_name));
    if (*launcher_size_ == 0) return problem(fmt::format("`{}` is empty: the installer refuses it", launcher_name));
    return {};
  }

 private:
  static constexpr std::string_view launcher_name = "Launcher.exe";

  // A problem ends the writing pass and is gathered by the looking one.
  Outcome<void> problem(std::string text) {
    if (tar_ != nullptr) return fail(std::move(text));
    problems_.push_back(std::move(text));
    return {};
  }

  Outcome<void> add(platform::OpenFolder& folder, const fs::path& entry, const std::string& name) {
    // A package that Windows would unpack into fewer files than it lists
    // is refused there, so it is not made.
    std::vector<std::string_view> components;
    for (std::size_t start = 0; start <= name.size();) {
      const auto end = std::min(name.find('/', start), name.size());
      components.push_back(std::string_view(name).substr(start, end - start));
      start = end + 1;
    }
    const fs::path path = folder.path() / entry;
    if (name == launcher_name) launcher_named_ = true;
    for (const auto& skipped : skipped_) {
      std::error_code error;
      if (fs::equivalent(path, skipped, error)) return {};
    }
    if (auto reason = refused_path_reason(name)) {
      return problem(fmt::format("`{}`: the installer refuses this name ({}); rename it", name, *reason));
    }
    if (auto earlier = names_.add(components)) {
      return problem(fmt::format("`{}` and `{}` would be one file on Windows (names differ only in case, or one is "
                                 "an 8.3 alias of the other)",
                                 *earlier, name));
    }
    const auto word = folder.attributes(entry);
    if (!word) return problem(fmt::format("cannot read `{}`: {}", shown(path), word.error()));
    if (!*word) return problem(fmt::format("`{}` vanished while it was packed", shown(path)));
    if ((**word & (attribute::reparse_point | attribute::device)) != 0) return neither(path);
    std::error_code error;
    const std::int64_t modified = modified_seconds(path, error);
    if (error) return problem(fmt::format("cannot read `{}`: {}", shown(path), platform::error_text(error)));
    if ((**word & attribute::directory) != 0) {
      auto opened = folder.open_folder(entry);
      if (!opened) return problem(fmt::format("cannot list `{}`: {}", shown(path), opened.error()));
      auto* inner = std::get_if<std::unique_ptr<platform::OpenFolder>>(&*opened);
      // Swapped for a link or a file since it was looked at.
      if (inner == nullptr) return neither(path);
      if (tar_ != nullptr) {
        if (auto added = tar_->add_directory(name, modified); !added) return added;
      }
      ++summary_.folders;
      return add_folder(**inner, name);
    }
    // Windows starts a program by its name (the library reports the
    // execute bit so); the host by its mode.
    const auto permissions = fs::status(path, error).permissions();
    if (error) return problem(fmt::format("cannot read `{}`: {}", shown(path), platform::error_text(error)));
    return add_file(path, name, modified, (permissions & fs::perms::owner_exec) != fs::perms::none);
  }

  Outcome<void> neither(const fs::path& path) {
    return problem(fmt::format("`{}` is neither a folder nor a regular file", shown(path)));
  }

  Outcome<void> add_file(const fs::path& path, const std::string& name, std::int64_t modified, bool executable) {
    // A link put in its place since it was looked at is not read through.
    auto file = platform::File::open(path, platform::OpenMode::read, platform::LinkAtPath::refuse);
    if (!file) return problem(fmt::format("cannot read `{}`: {}", path_to_utf8_lossy(path), file.error()));
    auto size = file->size();
    if (!size) return problem(fmt::format("cannot read `{}`: {}", path_to_utf8_lossy(path), size.error()));
    if (name == launcher_name) launcher_size_ = *size;
    if (tar_ == nullptr) return {};
    if (auto begun = tar_->begin_file(name, *size, executable, modified); !begun) return begun;
    std::uint64_t done = 0;
    while (done < *size) {
      const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(buffer_.size(), *size - done));
      auto got = file->read_some(std::span<std::byte>(buffer_.data(), want));
      if (!got) return fail(fmt::format("cannot read `{}`: {}", path_to_utf8_lossy(path), got.error()));
      if (*got == 0) return fail(fmt::format("`{}` shrank while it was packed", path_to_utf8_lossy(path)));
      if (auto written = tar_->write_data(std::span<const std::byte>(buffer_.data(), *got)); !written) return written;
      done += *got;
    }
    ++summary_.files;
    summary_.bytes += *size;
    return {};
  }

  TarWriter* tar_;
  std::vector<fs::path> skipped_;  // the package being written, if it lies in the folder
  std::vector<std::byte> buffer_;
  PackSummary summary_;
  NameCollisions names_;
  std::vector<std::string> problems_;
  std::optional<std::uint64_t> launcher_size_;
  bool launcher_named_ = false;
};


fs::path temporary_beside(const fs::path& output) {
  std::random_device random;
  fs::path temporary = output;
  temporary += fmt::format(".{:08x}.partial", static_cast<std::uint32_t>(random()));
  return temporary;
}

Outcome<PackSummary> write_package(platform::OpenFolder& top, const fs::path& output, const fs::path& temporary,
                                   int level) {
  auto writer = ZstdWriter::create(temporary, level);
  if (!writer) return fail(fmt::format("cannot create `{}`: {}", path_to_utf8_lossy(temporary), writer.error()));
  TarWriter tar(**writer);
  Packer packer(&tar, {output, temporary});
  if (auto added = packer.add_folder(top, ""); !added) return fail(added.error());
  if (auto checked = packer.check_launcher(); !checked) return fail(checked.error());
  if (auto finished = tar.finish(); !finished) return fail(finished.error());
  if (auto finished = (*writer)->finish(); !finished) return fail(finished.error());
  writer->reset();
  if (auto renamed = platform::rename_replacing(temporary, output); !renamed) {
    return fail(fmt::format("cannot rename `{}` to `{}`: {}", path_to_utf8_lossy(temporary),
                            path_to_utf8_lossy(output), renamed.error()));
  }
  return packer.summary();
}

}  // namespace

Outcome<PackSummary> pack_folder(const fs::path& folder, const fs::path& output, int level) {
  // The folder itself may be reached through a link, as its path says.
  auto top = platform::system_file_removal().open_folder(folder);
  if (!top) return fail(fmt::format("`{}` is not a folder", path_to_utf8_lossy(folder)));
  {
    Packer looking(nullptr, {output});
    (void)looking.add_folder(**top, "");
    (void)looking.check_launcher();
    if (!looking.problems().empty()) {
      std::string all;
      for (const auto& problem : looking.problems()) all += (all.empty() ? "" : "\n") + problem;
      return fail(std::move(all), FailureKind::refused);
    }
  }
  // The package grows beside its place and takes it only once complete: a
  // failure leaves no half package behind and an existing one untouched.
  const fs::path temporary = temporary_beside(output);
  auto top_again = platform::system_file_removal().open_folder(folder);
  if (!top_again) return fail(fmt::format("`{}` is not a folder", path_to_utf8_lossy(folder)));
  auto written = write_package(**top_again, output, temporary, level);
  if (!written) {
    std::error_code ignored;
    fs::remove(temporary, ignored);
  }
  return written;
}

}  // namespace ky::extraction
