#include "extraction/pack_folder.h"

#include <algorithm>
#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "common/path_key.h"
#include "extraction/name_collisions.h"
#include "extraction/tar_writer.h"
#include "extraction/zstd_writer.h"
#include "platform/error_text.h"
#include "platform/file.h"

namespace ky::extraction {
namespace {

namespace fs = std::filesystem;

std::int64_t modified_seconds(const fs::path& path, std::error_code& error) {
  const auto time = fs::last_write_time(path, error);
  if (error) return 0;
  const auto system = std::chrono::file_clock::to_sys(time);
  return std::chrono::duration_cast<std::chrono::seconds>(system.time_since_epoch()).count();
}

class Packer {
 public:
  Packer(TarWriter& tar, fs::path output) : tar_(tar), output_(std::move(output)), buffer_(1 << 20) {}

  // `relative` is the archive path of `folder` ("" for the top).
  Outcome<void> add_folder(const fs::path& folder, const std::string& relative) {
    std::error_code error;
    std::vector<fs::path> children;
    for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
      children.push_back(it->path());
    }
    if (error) return fail(fmt::format("cannot list `{}`: {}", path_to_utf8_lossy(folder), platform::error_text(error)));
    std::sort(children.begin(), children.end(),
              [](const fs::path& a, const fs::path& b) { return a.filename().native() < b.filename().native(); });
    for (const auto& child : children) {
      const std::string name = relative.empty() ? path_to_utf8_lossy(child.filename())
                                                : relative + '/' + path_to_utf8_lossy(child.filename());
      if (auto added = add(child, name); !added) return added;
    }
    return {};
  }

  PackSummary summary() const { return summary_; }

 private:
  Outcome<void> add(const fs::path& path, const std::string& name) {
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
    std::error_code error;
    const auto status = fs::symlink_status(path, error);
    if (error) return fail(fmt::format("cannot read `{}`: {}", path_to_utf8_lossy(path), platform::error_text(error)));
    const std::int64_t modified = modified_seconds(path, error);
    if (error) return fail(fmt::format("cannot read `{}`: {}", path_to_utf8_lossy(path), platform::error_text(error)));
    if (status.type() == fs::file_type::directory) {
      if (auto added = tar_.add_directory(name, modified); !added) return added;
      ++summary_.folders;
      return add_folder(path, name);
    }
    if (status.type() != fs::file_type::regular) {
      return fail(fmt::format("`{}` is neither a folder nor a regular file", path_to_utf8_lossy(path)));
    }
    if (fs::equivalent(path, output_, error)) return {};
    return add_file(path, name, modified, (status.permissions() & fs::perms::owner_exec) != fs::perms::none);
  }

  Outcome<void> add_file(const fs::path& path, const std::string& name, std::int64_t modified, bool executable) {
    auto file = platform::File::open(path, platform::OpenMode::read);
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
  std::error_code error;
  if (!fs::is_directory(folder, error)) return fail(fmt::format("`{}` is not a folder", path_to_utf8_lossy(folder)));
  auto writer = ZstdWriter::create(output, level);
  if (!writer) return fail(fmt::format("cannot create `{}`: {}", path_to_utf8_lossy(output), writer.error()));
  TarWriter tar(**writer);
  Packer packer(tar, output);
  if (auto added = packer.add_folder(folder, ""); !added) return fail(added.error());
  if (auto finished = tar.finish(); !finished) return fail(finished.error());
  if (auto finished = (*writer)->finish(); !finished) return fail(finished.error());
  return packer.summary();
}

}  // namespace ky::extraction
