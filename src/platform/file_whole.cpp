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

}  // namespace ky::platform
