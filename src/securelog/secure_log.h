#pragma once
// The encrypted diagnostic log of an installation folder. Every line is
// protected on its own for the current user and appended as one record;
// the file is hidden and kept out of content indexing. Logging is
// best-effort: nothing here may stop or alter an installation.
//
// File layout (integers little-endian): the 8-byte header "KYALOG4\0", then
// records of a u32 length L followed by L bytes of protected data.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string_view>

#include "common/outcome.h"
#include "platform/data_protection.h"
#include "platform/file_attributes.h"

namespace ky::securelog {

inline constexpr std::string_view log_file_name = "ky_installer_log.kyalog";
// Left by older installers; carried into the encrypted log, then deleted.
inline constexpr std::string_view plain_log_file_name = "ky_installer_log.txt";
// Each line carried over from the plain log begins with this, so a reader
// tells them from the installer's own lines.
inline constexpr std::string_view carried_over_prefix = "[registro anterior] ";
// Only this much of the plain log's end is carried over: a file of any size
// left in the folder costs a bounded time and log size, and its newest lines
// are the ones worth keeping.
inline constexpr std::uint64_t plain_log_migration_limit = 1 << 20;
inline constexpr std::string_view log_header{"KYALOG4\0", 8};
inline constexpr std::uint32_t max_record_size = 1'048'576;

inline constexpr std::string_view invalid_header_text = "El encabezado del registro seguro no es válido.";

using Clock = std::function<std::chrono::system_clock::time_point()>;

// A log line's time: whole seconds since 1970-01-01 UTC, 0 before it.
std::uint64_t seconds_since_1970(std::chrono::system_clock::time_point time);

class SecureLog {
 public:
  SecureLog(platform::DataProtection& protection, platform::FileAttributes& attributes,
            Clock clock = std::chrono::system_clock::now);

  // Appends one record holding `text` exactly.
  Outcome<void> append(const std::filesystem::path& folder, std::string_view text);
  // Appends "[{seconds}] {message}"; failures are dropped.
  void write_line(const std::filesystem::path& folder, std::string_view message);
  // Moves the lines of the plain-text log into the encrypted log, then
  // deletes the text file. Stops (keeping the text file) at the first line
  // that cannot be appended.
  void migrate_plain_log(const std::filesystem::path& folder);

 private:
  platform::DataProtection& protection_;
  platform::FileAttributes& attributes_;
  Clock clock_;
};

// The same, with the system's data protection, file attributes and clock.
SecureLog& system_secure_log();
Outcome<void> append_secure_log(const std::filesystem::path& folder, std::string_view text);
void write_log_line(const std::filesystem::path& folder, std::string_view message);
void migrate_plain_log(const std::filesystem::path& folder);

}  // namespace ky::securelog
