#pragma once
// A folder for a secure log under an isolated HOME (so the data protection
// key is a throwaway one), with helpers to look at what was written.
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "securelog/log_reader.h"
#include "securelog/secure_log.h"
#include "support/temp_dir.h"

namespace ky::test {

class LogFolderTest : public ::testing::Test {
 protected:
  std::filesystem::path folder() const { return folder_.path(); }
  std::filesystem::path log_path() const { return folder_.path() / "ky_installer_log.kyalog"; }
  std::string log_bytes() const { return read_file(log_path()); }

  // The record texts, a damaged record shown as "<dañado: REASON>".
  std::vector<std::string> texts(platform::DataProtection& protection = platform::system_data_protection()) const {
    std::vector<std::string> out;
    auto entries = securelog::read_secure_log(folder(), protection);
    if (!entries) {
      ADD_FAILURE() << entries.error();
      return out;
    }
    for (const auto& entry : *entries) out.push_back(entry.damage ? "<dañado: " + *entry.damage + ">" : entry.text);
    return out;
  }

  static std::uint32_t u32_at(const std::string& bytes, std::size_t offset) {
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < 4; ++i) value |= std::uint32_t{static_cast<unsigned char>(bytes.at(offset + i))} << (8 * i);
    return value;
  }

  static constexpr std::string_view header{"KYALOG4\0", 8};

  IsolatedHome home_;
  TempDir folder_;
};

}  // namespace ky::test
