#include "transfer/package_digest.h"

#include <algorithm>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "platform/error_text.h"
#include "platform/file.h"
#include "securelog/secure_log.h"

namespace ky::transfer {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t read_block = 1 << 20;

}  // namespace

Outcome<void> hash_file_prefix(const fs::path& path, std::uint64_t length, platform::Sha256& hasher) {
  auto file = platform::File::open(path, platform::OpenMode::read);
  if (!file) return fail(file.error());
  std::vector<std::byte> block(static_cast<std::size_t>(std::min<std::uint64_t>(length, read_block)));
  for (std::uint64_t offset = 0; offset < length;) {
    const auto piece = static_cast<std::size_t>(std::min<std::uint64_t>(length - offset, block.size()));
    const std::span<std::byte> into(block.data(), piece);
    if (auto read = file->read_exact_at(offset, into); !read) return fail(read.error());
    hasher.update(into);
    offset += piece;
  }
  return {};
}

Outcome<std::string> open_file_sha256_hex(platform::File& file) {
  auto size = file.size();
  if (!size) return fail(size.error());
  auto hasher = platform::make_sha256();
  if (!hasher) return fail(hasher.error());
  std::vector<std::byte> piece(1 << 20);
  for (std::uint64_t offset = 0; offset < *size;) {
    const auto length = static_cast<std::size_t>(std::min<std::uint64_t>(piece.size(), *size - offset));
    const std::span<std::byte> into(piece.data(), length);
    if (auto read = file.read_exact_at(offset, into); !read) return fail(read.error());
    (*hasher)->update(into);
    offset += length;
  }
  auto digest = (*hasher)->finish();
  if (!digest) return fail(digest.error());
  return platform::sha256_hex(*digest);
}

Outcome<std::string> file_sha256_hex(const fs::path& path) {
  std::error_code error;
  const auto size = fs::file_size(path, error);
  if (error) return fail(platform::error_text(error));
  auto hasher = platform::make_sha256();
  if (!hasher) return fail(hasher.error());
  if (auto hashed = hash_file_prefix(path, size, **hasher); !hashed) return fail(hashed.error());
  auto digest = (*hasher)->finish();
  if (!digest) return fail(digest.error());
  return platform::sha256_hex(*digest);
}

void discard_package(const TransferPaths& paths) {
  for (const fs::path* path : {&paths.package, &paths.partial, &paths.obsolete_state}) {
    std::error_code ignored;
    fs::remove(*path, ignored);
  }
}

Outcome<void> check_package_digest(const TransferPaths& paths, std::string_view actual, std::string_view expected) {
  if (actual == expected) return {};
  securelog::write_log_line(
      paths.folder, fmt::format("Paquete rechazado: su SHA-256 es {} y el instalador espera {}.", actual, expected));
  discard_package(paths);
  return fail(std::string(package_mismatch_text));
}

}  // namespace ky::transfer
