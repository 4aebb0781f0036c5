#include "securelog/secure_log.h"

#include <algorithm>
#include <array>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "common/text.h"
#include "ky/build_settings.h"
#include "platform/file.h"

namespace ky::securelog {
namespace {

// Appends from different threads take turns, so the attribute word is read
// and written back by one append at a time and records keep their order.
// Records from another process cannot land inside one of ours: each record
// (length and data) goes out in a single write on a file opened for
// appending.
std::mutex& append_mutex() {
  static std::mutex mutex;
  return mutex;
}

enum class Header { needed, present };

Outcome<Header> check_header(const std::filesystem::path& path) {
  std::error_code error;
  const auto size = std::filesystem::file_size(path, error);
  if (error || size == 0) return Header::needed;
  auto file = platform::File::open(path, platform::OpenMode::read);
  if (!file) return fail(file.error());
  std::array<std::byte, log_header.size()> found{};
  if (auto read = file->read_exact_at(0, found); !read) return fail(read.error());
  if (!std::ranges::equal(found, platform::as_bytes(log_header))) return fail(std::string(invalid_header_text));
  return Header::present;
}

void append_u32_le(std::vector<std::byte>& out, std::uint32_t value) {
  for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<std::byte>((value >> shift) & 0xFFu));
}

// Lines end at each line feed, one carriage return before it dropped; text
// after the last line feed is a line only when there is some.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const auto end = text.find('\n');
    if (end == std::string_view::npos) {
      lines.push_back(text);
      break;
    }
    auto line = text.substr(0, end);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    text.remove_prefix(end + 1);
  }
  return lines;
}

Outcome<std::string> read_to_end(platform::File& file) {
  std::string bytes;
  std::vector<std::byte> chunk(64 * 1024);
  for (;;) {
    auto got = file.read_some(chunk);
    if (!got) return fail(got.error());
    if (*got == 0) return bytes;
    bytes.append(reinterpret_cast<const char*>(chunk.data()), *got);
  }
}

}  // namespace

std::uint64_t seconds_since_1970(std::chrono::system_clock::time_point time) {
  const auto since = time.time_since_epoch();
  if (since < decltype(since)::zero()) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

SecureLog::SecureLog(platform::DataProtection& protection, platform::FileAttributes& attributes,
                     Clock clock)
    : protection_(protection), attributes_(attributes), clock_(std::move(clock)) {}

Outcome<void> SecureLog::append(const std::filesystem::path& folder, std::string_view text) {
  if (text.size() >= (std::uint64_t{1} << 32)) return fail("El registro de diagnóstico es demasiado grande.");
  auto blob = protection_.protect(platform::as_bytes(text), platform::as_bytes(build::log_entropy));
  if (!blob) return fail(fmt::format("Windows no pudo cifrar el registro: {}", blob.error()));
  if (blob->empty()) return fail("Windows devolvió un registro cifrado vacío.");
  if (blob->size() > max_record_size) return fail("El registro cifrado excede el tamaño permitido.");

  const auto path = folder / log_file_name;
  const std::lock_guard lock(append_mutex());
  auto header = check_header(path);
  if (!header) return fail(header.error());
  if (*header == Header::needed) {
    // Written in place rather than appended: a writer in another process
    // that finds the same new file puts the same 8 bytes at the same spot,
    // so the file still gets exactly one header.
    auto file = platform::File::open(path, platform::OpenMode::read_write_create);
    if (!file) return fail(file.error());
    if (auto seek = file->seek(0); !seek) return fail(seek.error());
    if (auto written = file->write_all(platform::as_bytes(log_header)); !written) return fail(written.error());
  }
  {
    auto file = platform::File::open(path, platform::OpenMode::append);
    if (!file) return fail(file.error());
    std::vector<std::byte> record;
    record.reserve(4 + blob->size());
    append_u32_le(record, static_cast<std::uint32_t>(blob->size()));
    record.insert(record.end(), blob->begin(), blob->end());
    if (auto written = file->write_all(record); !written) return fail(written.error());
  }

  auto current = attributes_.get(path);
  if (!current) {
    return fail(fmt::format("Windows no pudo consultar los atributos del registro seguro: {}", current.error()));
  }
  const auto hidden = *current | platform::file_attribute::hidden | platform::file_attribute::not_content_indexed;
  if (auto set = attributes_.set(path, hidden); !set) {
    return fail(fmt::format("Windows no pudo ocultar el registro seguro: {}", set.error()));
  }
  return {};
}

void SecureLog::write_line(const std::filesystem::path& folder, std::string_view message) {
  try {
    (void)append(folder, fmt::format("[{}] {}", seconds_since_1970(clock_()), message));
  } catch (...) {
    // A log line is never worth an installation.
  }
}

void SecureLog::migrate_plain_log(const std::filesystem::path& folder) {
  try {
    const auto path = folder / plain_log_file_name;
    std::string bytes;
    {
      auto file = platform::File::open(path, platform::OpenMode::read);
      if (!file) return;
      auto read = read_to_end(*file);
      if (!read) return;
      bytes = std::move(*read);
    }
    const std::string text = utf8_lossy(bytes);
    for (const auto line : split_lines(text)) {
      // The lines before stay in the encrypted log; the next migration
      // appends them again.
      if (!append(folder, line)) return;
    }
    std::error_code ignored;
    std::filesystem::remove(path, ignored);
  } catch (...) {
    // Migration is best-effort like every other log step.
  }
}

SecureLog& system_secure_log() {
  static SecureLog log(platform::system_data_protection(), platform::system_file_attributes());
  return log;
}

Outcome<void> append_secure_log(const std::filesystem::path& folder, std::string_view text) {
  return system_secure_log().append(folder, text);
}

void write_log_line(const std::filesystem::path& folder, std::string_view message) {
  system_secure_log().write_line(folder, message);
}

void migrate_plain_log(const std::filesystem::path& folder) { system_secure_log().migrate_plain_log(folder); }

}  // namespace ky::securelog
