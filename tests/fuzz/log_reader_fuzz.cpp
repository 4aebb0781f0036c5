// The secure log reader on arbitrary file contents (a file on disk that
// anything may have changed), with a stand-in for the system's data
// protection: it reads the records back or refuses the file with a text,
// and a record it cannot read is marked with why, its text left empty.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include <unistd.h>

#include "fakes/fake_log_ports.h"
#include "securelog/log_reader.h"
#include "securelog/secure_log.h"

namespace {

const std::filesystem::path& folder() {
  static const std::filesystem::path made = [] {
    auto path = std::filesystem::temp_directory_path() / ("ky-log-fuzz-" + std::to_string(::getpid()));
    std::filesystem::create_directories(path);
    return path;
  }();
  return made;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  {
    std::ofstream out(folder() / std::string(ky::securelog::log_file_name), std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  ky::test::FakeDataProtection protection;
  const auto entries = ky::securelog::read_secure_log(folder(), protection);
  if (!entries) {
    if (entries.error().text().empty()) __builtin_trap();
    return 0;
  }
  for (const auto& entry : *entries) {
    if (entry.damage && (entry.damage->empty() || !entry.text.empty())) __builtin_trap();
  }
  return 0;
}
