/*
 * Turns a list of paths and contents into tar bytes, then reads those bytes back through the
 * extraction code, which writes to the given folder. The archive is complete before extraction
 * starts, and progress events are dropped. Errors while building it are recorded as test failures
 * without stopping, whereas the outcome of extraction goes back to the caller to check.
 */
#pragma once
// An archive made in memory and unpacked by the system's own unpacking into
// a real folder: what the Win32 tests look at on the disk afterwards.
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "extraction/byte_source.h"
#include "extraction/extract_package.h"
#include "extraction/tar_writer.h"
#include "platform/unpack_file_system.h"

namespace ky::test {

struct TarFile {
  std::string path;
  std::string data;
};

inline std::string tar_of(const std::vector<TarFile>& files) {
  class StringOutput final : public extraction::OutputStream {
   public:
    Outcome<void> write(std::span<const std::byte> data) override {
      text.append(reinterpret_cast<const char*>(data.data()), data.size());
      return {};
    }
    std::string text;
  } out;
  extraction::TarWriter tar(out);
  // Each header announces the size of the data that follows, so begin_file comes before write_data
  // and both use the same string.
  for (const auto& file : files) {
    EXPECT_TRUE(tar.begin_file(file.path, file.data.size(), false, 1'600'000'000));
    EXPECT_TRUE(tar.write_data(std::as_bytes(std::span(file.data))));
  }
  EXPECT_TRUE(tar.finish());
  return out.text;
}

class NoEvents final : public EventEmitter {
 public:
  void emit(std::string_view, const Json&) noexcept override {}
};

inline Outcome<std::vector<std::string>> unpack_into(const std::filesystem::path& folder,
                                                     const std::vector<TarFile>& files) {
  // The stream is given a view of these bytes, so the string stays a named local until extraction
  // returns.
  const std::string tar = tar_of(files);
  extraction::MemoryStream stream(std::as_bytes(std::span(tar)));
  NoEvents events;
  RunControl control;
  return extraction::extract_entries(stream, platform::system_unpack_file_system(), events, folder, control);
}

}  // namespace ky::test
