#include "securelog/log_reader.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <string_view>

#include <fmt/format.h>

#include "common/text.h"
#include "ky/build_settings.h"
#include "platform/file.h"
#include "securelog/secure_log.h"

namespace ky::securelog {
namespace {

LogEntry damaged(std::string reason) { return LogEntry{{}, std::move(reason)}; }

std::string read_error(const std::string& system_text) {
  return fmt::format("No se pudo leer el registro seguro: {}", system_text);
}

std::uint32_t u32_le(std::span<const std::byte, 4> bytes) {
  std::uint32_t value = 0;
  for (std::size_t i = 0; i < bytes.size(); ++i) value |= std::to_integer<std::uint32_t>(bytes[i]) << (8 * i);
  return value;
}

}  // namespace

Outcome<std::vector<LogEntry>> read_secure_log(const std::filesystem::path& folder,
                                               platform::DataProtection& protection) {
  auto file = platform::File::open(folder / log_file_name, platform::OpenMode::read);
  if (!file) return fail(fmt::format("No se pudo abrir el registro seguro: {}", file.error()));
  // Only what is there now is read; a writer appending meanwhile is not followed.
  const auto size = file->size();
  if (!size) return fail(read_error(size.error()));
  const std::uint64_t end = *size;
  std::vector<LogEntry> entries;
  if (end == 0) return entries;

  std::array<std::byte, log_header.size()> header{};
  const auto header_length = static_cast<std::size_t>(std::min<std::uint64_t>(end, header.size()));
  const auto found = std::span(header).first(header_length);
  if (auto read = file->read_exact_at(0, found); !read) return fail(read_error(read.error()));
  if (!std::ranges::equal(found, platform::as_bytes(log_header).first(header_length))) {
    return fail(std::string(invalid_header_text));
  }
  if (header_length < header.size()) {
    entries.push_back(damaged(fmt::format("encabezado incompleto ({} de {} bytes)", header_length, header.size())));
    return entries;
  }

  std::uint64_t offset = header.size();
  std::vector<std::byte> blob;
  while (offset < end) {
    std::array<std::byte, 4> length_bytes{};
    if (end - offset < length_bytes.size()) {
      entries.push_back(damaged(fmt::format("longitud incompleta ({} de 4 bytes)", end - offset)));
      break;
    }
    if (auto read = file->read_exact_at(offset, length_bytes); !read) return fail(read_error(read.error()));
    offset += length_bytes.size();
    const std::uint32_t length = u32_le(length_bytes);
    // No writer stores more than this; a larger length is damage, never an
    // allocation.
    if (length > max_record_size) {
      entries.push_back(damaged(fmt::format("longitud imposible ({} bytes)", length)));
      break;
    }
    if (end - offset < length) {
      entries.push_back(damaged(fmt::format("registro incompleto ({} de {} bytes)", end - offset, length)));
      break;
    }
    blob.resize(length);
    if (auto read = file->read_exact_at(offset, blob); !read) return fail(read_error(read.error()));
    offset += length;
    auto text = protection.unprotect(blob, platform::as_bytes(build::log_entropy));
    if (!text) {
      entries.push_back(damaged(fmt::format("no se pudo descifrar: {}", text.error())));
      continue;
    }
    entries.push_back(LogEntry{utf8_lossy(std::string_view(reinterpret_cast<const char*>(text->data()), text->size())),
                               std::nullopt});
  }
  return entries;
}

Outcome<std::vector<LogEntry>> read_secure_log(const std::filesystem::path& folder) {
  return read_secure_log(folder, platform::system_data_protection());
}

}  // namespace ky::securelog
