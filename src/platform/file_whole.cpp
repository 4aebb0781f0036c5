#include <system_error>

#include <fmt/format.h>

#include "platform/file.h"

namespace ky::platform {

Outcome<std::string> read_whole_file(const std::filesystem::path& path, std::uint64_t limit) {
  auto file = File::open(path, OpenMode::read);
  if (!file) return fail(file.error());
  auto size = file->size();
  if (!size) return fail(size.error());
  if (*size > limit) return fail(fmt::format("file larger than {} bytes", limit));
  std::string text(static_cast<std::size_t>(*size), '\0');
  auto read = file->read_exact_at(0, std::as_writable_bytes(std::span<char>(text)));
  if (!read) return fail(read.error());
  return text;
}

Outcome<void> write_whole_file(const std::filesystem::path& path, std::span<const std::byte> data) {
  auto file = File::open(path, OpenMode::create_truncate);
  if (!file) return fail(file.error());
  return file->write_all(data);
}

Outcome<void> replace_whole_file(const std::filesystem::path& path, std::span<const std::byte> data) {
  std::filesystem::path fresh = path;
  fresh += ".nuevo";
  const auto written = [&]() -> Outcome<void> {
    auto file = File::open(fresh, OpenMode::create_truncate);
    if (!file) return fail(file.error());
    if (auto put = file->write_all(data); !put) return put;
    if (auto flushed = file->flush_to_disk(); !flushed) return flushed;
    file->close();
    return rename_replacing(fresh, path);
  }();
  if (!written) {
    std::error_code ignored;
    std::filesystem::remove(fresh, ignored);
  }
  return written;
}

}  // namespace ky::platform
