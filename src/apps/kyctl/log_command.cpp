// kyctl log read FOLDER
//   Decrypts the folder's secure log (as the current user) and prints one
//   line per record. A record that cannot be read back prints as
//   "[registro dañado: REASON]". Exit status: 0 every record read, 3 some
//   record damaged (the others are still printed), 1 the log cannot be read
//   at all (missing, foreign header), 2 usage.
//
// kyctl log write FOLDER TEXT [COUNT]
//   Not in the usage text: appends TEXT through the installer's own log
//   writer, or COUNT lines "TEXT 1" ... "TEXT COUNT". Lets tests append from
//   a second process. Like the installer, it never reports a failed line.
#include <charconv>
#include <cstdint>
#include <filesystem>
#include <string>

#include <fmt/format.h>

#include "apps/kyctl/commands.h"
#include "apps/kyctl/output.h"
#include "common/path_key.h"
#include "securelog/log_reader.h"
#include "securelog/secure_log.h"

namespace ky::kyctl {
namespace {

constexpr int damaged_status = 3;

int usage() { return print_error("usage: kyctl log read FOLDER", 2); }

int read_log(std::string_view folder) {
  auto entries = securelog::read_secure_log(path_from_utf8(folder));
  if (!entries) return print_error(entries.error());
  bool damaged = false;
  for (const auto& entry : *entries) {
    if (entry.damage) {
      damaged = true;
      print_line(fmt::format("[registro dañado: {}]", *entry.damage));
    } else {
      print_line(entry.text);
    }
  }
  return damaged ? damaged_status : 0;
}

int write_log(std::string_view folder, std::string_view text, std::string_view count_text) {
  std::uint64_t count = 0;
  if (!count_text.empty()) {
    const auto* end = count_text.data() + count_text.size();
    if (auto [stop, error] = std::from_chars(count_text.data(), end, count); error != std::errc() || stop != end) {
      return usage();
    }
  }
  const std::filesystem::path path = path_from_utf8(folder);
  if (count_text.empty()) {
    securelog::write_log_line(path, text);
    return 0;
  }
  for (std::uint64_t i = 1; i <= count; ++i) securelog::write_log_line(path, fmt::format("{} {}", text, i));
  return 0;
}

}  // namespace

int log_command(Args args) {
  if (args.size() == 2 && args[0] == "read") return read_log(args[1]);
  if ((args.size() == 3 || args.size() == 4) && args[0] == "write") {
    return write_log(args[1], args[2], args.size() == 4 ? args[3] : std::string_view{});
  }
  return usage();
}

}  // namespace ky::kyctl
