#include "extraction/pack_folder.h"

#include <algorithm>
#include <chrono>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "common/path_key.h"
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

// Every entry is looked at as itself and each subfolder opened through the
// folder that holds it, by the platform's file calls: on Windows those see a
// symbolic link or junction as the link it is (the standard library there
// reports what it points to) and reach folders past 260 characters.
class Packer {
 public:
  Packer(TarWriter& tar, fs::path output) : tar_(tar), output_(std::move(output)), buffer_(1 << 20) {}

  // `relative` is the archive path of `folder` ("" for the top).
  Outcome<void> add_folder(platform::OpenFolder& folder, const std::string& relative) {
    std::vector<fs::path> names;
    auto listing = folder.list();
    if (!listing) return fail(fmt::format("cannot list `{}`: {}", shown(folder.path()), listing.error()));
    for (;;) {
      auto next = (*listing)->next();
      if (!next) return fail(fmt::format("cannot list `{}`: {}", shown(folder.path()), next.error()));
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

 private:
  Outcome<void> add(platform::OpenFolder& folder, const fs::path& entry, const std::string& name) {
    // A package that Windows would unpack into fewer files than it lists
    // is refused there, so it is not made.
    std::vector<std::string_view> components;
    for (std::size_t start = 0; start <= name.size();) {
      const auto end = std::min(name.find('/', start), name.size());
      components.push_back(std::string_view(name).substr(start, end - start));
      start = end + 1;
    }
    if (auto earlier = names_.add(components)) {
      return fail(fmt::format("`{}` and `{}` would be one file on Windows (names differ only in case, or one is an "
                              "8.3 alias of the other)",
                              *earlier, name));
    }
    const fs::path path = folder.path() / entry;
    const auto word = folder.attributes(entry);
    if (!word) return fail(fmt::format("cannot read `{}`: {}", shown(path), word.error()));
    if (!*word) return fail(fmt::format("`{}` vanished while it was packed", shown(path)));
    if ((**word & (attribute::reparse_point | attribute::device)) != 0) return neither(path);
    std::error_code error;
    const std::int64_t modified = modified_seconds(path, error);
    if (error) return fail(fmt::format("cannot read `{}`: {}", shown(path), platform::error_text(error)));
    if ((**word & attribute::directory) != 0) {
      auto opened = folder.open_folder(entry);
      if (!opened) return fail(fmt::format("cannot list `{}`: {}", shown(path), opened.error()));
      auto* inner = std::get_if<std::unique_ptr<platform::OpenFolder>>(&*opened);
      // Swapped for a link or a file since it was looked at.
      if (inner == nullptr) return neither(path);
      if (auto added = tar_.add_directory(name, modified); !added) return added;
      ++summary_.folders;
      return add_folder(**inner, name);
    }
    if (fs::equivalent(path, output_, error)) return {};
    // Windows starts a program by its name (the library reports the
    // execute bit so); the host by its mode.
    const auto permissions = fs::status(path, error).permissions();
    if (error) return fail(fmt::format("cannot read `{}`: {}", shown(path), platform::error_text(error)));
    return add_file(path, name, modified, (permissions & fs::perms::owner_exec) != fs::perms::none);
  }

  static Outcome<void> neither(const fs::path& path) {
    return fail(fmt::format("`{}` is neither a folder nor a regular file", shown(path)));
  }

  Outcome<void> add_file(const fs::path& path, const std::string& name, std::int64_t modified, bool executable) {
    // A link put in its place since it was looked at is not read through.
    auto file = platform::File::open(path, platform::OpenMode::read, platform::LinkAtPath::refuse);
    if (!file) return fail(fmt::format("cannot read `{}`: {}", path_to_utf8_lossy(path), file.error()));
    auto size = file->size();
    if (!size) return fail(fmt::format("cannot read `{}`: {}", path_to_utf8_lossy(path), size.error()));
    if (auto begun = tar_.begin_file(name, *size, executable, modified); !begun) return begun;
    std::uint64_t done = 0;
    while (done < *size) {
      const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(buffer_.size(), *size - done));
      auto got = file->read_some(std::span<std::byte>(buffer_.data(), want));
      if (!got) return fail(fmt::format("cannot read `{}`: {}", path_to_utf8_lossy(path), got.error()));
      if (*got == 0) return fail(fmt::format("`{}` shrank while it was packed", path_to_utf8_lossy(path)));
      if (auto written = tar_.write_data(std::span<const std::byte>(buffer_.data(), *got)); !written) return written;
      done += *got;
    }
    ++summary_.files;
    summary_.bytes += *size;
    return {};
  }

  TarWriter& tar_;
  fs::path output_;
  std::vector<std::byte> buffer_;
  PackSummary summary_;
  NameCollisions names_;
};

}  // namespace

Outcome<PackSummary> pack_folder(const fs::path& folder, const fs::path& output, int level) {
  // The folder itself may be reached through a link, as its path says.
  auto top = platform::system_file_removal().open_folder(folder);
  if (!top) return fail(fmt::format("`{}` is not a folder", path_to_utf8_lossy(folder)));
  auto writer = ZstdWriter::create(output, level);
  if (!writer) return fail(fmt::format("cannot create `{}`: {}", path_to_utf8_lossy(output), writer.error()));
  TarWriter tar(**writer);
  Packer packer(tar, output);
  if (auto added = packer.add_folder(**top, ""); !added) return fail(added.error());
  if (auto finished = tar.finish(); !finished) return fail(finished.error());
  if (auto finished = (*writer)->finish(); !finished) return fail(finished.error());
  return packer.summary();
}

}  // namespace ky::extraction
