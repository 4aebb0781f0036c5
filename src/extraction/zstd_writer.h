#pragma once
// Zstandard compression of a stream into a file, for building packages:
// the level's default window (so the installer's decoder limit of 2^27 bytes
// always holds), a content checksum, and as many compression threads as the
// machine has cores.
#include <filesystem>
#include <memory>
#include <vector>

#include "extraction/byte_source.h"
#include "platform/file.h"

namespace ky::extraction {

class ZstdWriter final : public OutputStream {
 public:
  static constexpr int default_level = 19;

  // Creates (or empties) `path`. Errors: the system's text, or the library's
  // error name for a level it refuses.
  static Outcome<std::unique_ptr<ZstdWriter>> create(const std::filesystem::path& path, int level);

  ~ZstdWriter() override;
  ZstdWriter(const ZstdWriter&) = delete;
  ZstdWriter& operator=(const ZstdWriter&) = delete;

  Outcome<void> write(std::span<const std::byte> data) override;
  // Ends the frame and writes everything out.
  Outcome<void> finish();

 private:
  struct Context;
  ZstdWriter(platform::File file, std::unique_ptr<Context> context);
  Outcome<void> compress(std::span<const std::byte> data, bool last);

  platform::File file_;
  std::unique_ptr<Context> context_;
  std::vector<std::byte> out_;
};

}  // namespace ky::extraction
