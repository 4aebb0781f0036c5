#include "securelog/secure_log.h"

#include <algorithm>
#include <array>
#include <functional>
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

// The log is only ever opened as the file at its own path: a link put there
// in its place is refused, never followed.
constexpr auto own_file = platform::LinkAtPath::refuse;

// Opens the log, creating it when absent, and gives a new (empty) file its
// header. Opening and creating are one step, so a writer in another process
// starting the same file at the same moment never finds it missing and then
// present. The header is written in place rather than appended: writers that
// find the same empty file put the same 8 bytes at the same spot, so the file
// still gets exactly one header.
Outcome<void> start_or_check_header(const std::filesystem::path& path) {
  auto file = platform::File::open(path, platform::OpenMode::read_write_create, own_file);
  if (!file) return fail(file.error());
  auto size = file->size();
  if (!size) return fail(size.error());
  if (*size == 0) {
    if (auto seek = file->seek(0); !seek) return fail(seek.error());
    return file->write_all(platform::as_bytes(log_header));
  }
  std::array<std::byte, log_header.size()> found{};
  if (auto read = file->read_exact_at(0, found); !read) return fail(read.error());
  if (!std::ranges::equal(found, platform::as_bytes(log_header))) return fail(std::string(invalid_header_text));
  return {};
}

void append_u32_le(std::vector<std::byte>& out, std::uint32_t value) {
  for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<std::byte>((value >> shift) & 0xFFu));
}

// The plain log is read a piece at a time and passed on line by line, so
// its size costs no memory: a line longer than this goes in pieces of it.
constexpr std::size_t longest_migrated_line = 64 * 1024;

// Hands every line of `file` to `take`, in order, and stops when `take`
// refuses one. Lines end at each line feed, one carriage return before it
// dropped; text after the last line feed is a line only when there is some.
// Answers whether every line was taken.
bool for_each_line(platform::File& file, const std::function<bool(std::string_view)>& take) {
  // A line goes in pieces of the longest length, an empty line as itself.
  const auto take_line = [&](std::string_view line) {
    do {
      const auto piece = line.substr(0, longest_migrated_line);
      if (!take(piece)) return false;
      line.remove_prefix(piece.size());
    } while (!line.empty());
    return true;
  };
  std::string pending;
  std::vector<std::byte> chunk(64 * 1024);
  for (;;) {
    auto got = file.read_some(chunk);
    if (!got) return false;
    if (*got == 0) break;
    pending.append(reinterpret_cast<const char*>(chunk.data()), *got);
    std::size_t start = 0;
    for (;;) {
      const auto end = pending.find('\n', start);
      if (end == std::string::npos) break;
      std::string_view line(pending.data() + start, end - start);
      if (line.ends_with('\r')) line.remove_suffix(1);
      if (!take_line(line)) return false;
      start = end + 1;
    }
    pending.erase(0, start);
    // Whole pieces of a line still unfinished go now, if a byte follows
    // them (it may be the carriage return its end drops); the rest waits.
    const std::size_t ready =
        pending.empty() ? 0 : (pending.size() - 1) / longest_migrated_line * longest_migrated_line;
    if (ready > 0) {
      if (!take_line(std::string_view(pending).substr(0, ready))) return false;
      pending.erase(0, ready);
    }
  }
  return pending.empty() || take_line(pending);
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
  if (auto header = start_or_check_header(path); !header) return fail(header.error());
  {
    auto file = platform::File::open(path, platform::OpenMode::append, own_file);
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
    bool all_taken = false;
    {
      auto file = platform::File::open(path, platform::OpenMode::read, own_file);
      if (!file) return;
      auto size = file->size();
      if (!size) return;
      const auto carry = [&](std::string_view text) {
        return append(folder, std::string(carried_over_prefix) + utf8_lossy(text)).has_value();
      };
      // A larger file gives its last bytes, from the first whole line in
      // them; what is left out is said once.
      bool skip_cut_line = false;
      if (*size > plain_log_migration_limit) {
        if (!file->seek(*size - plain_log_migration_limit)) return;
        if (!carry(fmt::format("Se omitieron los primeros {} bytes del registro de texto anterior.",
                               *size - plain_log_migration_limit))) {
          return;
        }
        skip_cut_line = true;
      }
      // The lines before a failure stay in the encrypted log; the next
      // migration appends them again.
      all_taken = for_each_line(*file, [&](std::string_view line) {
        if (skip_cut_line) {
          skip_cut_line = line.size() == longest_migrated_line;  // the cut line may come in pieces
          return true;
        }
        return carry(line);
      });
    }
    if (!all_taken) return;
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
