// How the two extraction targets turn an input into the archive stream they
// unpack. Byte 0 bit 0 chooses a raw tar stream or Zstandard-compressed
// input; byte 1 is the piece size the input arrives in (0: all at once); the
// rest is the stream. At most decoded_limit bytes are decoded: a few
// kilobytes of Zstandard can describe gigabytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "common/progress.h"
#include "extraction/byte_source.h"
#include "extraction/read_ahead.h"
#include "extraction/zstd_stream.h"

namespace ky::fuzz {

inline constexpr std::size_t decoded_limit = 1 << 20;

}  // namespace ky::fuzz

// Each compressed input opens a decoder whose window may be as large as the
// library allows (128 MiB), freed at the end of the input. With AddressSanitizer's
// default 256 MiB quarantine nearly all the time went to recycling those
// windows (about 800 runs/s against 3,700 with 1 MiB). One megabyte still
// holds back the many small blocks a single input frees, which is where a
// use after free would be. Each target binary includes this header once.
extern "C" const char* __asan_default_options() { return "quarantine_size_mb=1"; }

namespace ky::fuzz {

class NullEmitter final : public EventEmitter {
 public:
  void emit(std::string_view, const Json&) noexcept override {}
};

class ArchiveInput {
 public:
  // Null when the input is too short to choose, or its Zstandard frame does
  // not open. A read_ahead above 0 puts the decompression on a thread of its
  // own with that buffer, as the installer does.
  static std::unique_ptr<ArchiveInput> open(const std::uint8_t* data, std::size_t size, std::size_t read_ahead = 0) {
    if (size < 2) return nullptr;
    const std::size_t piece = data[1] == 0 ? static_cast<std::size_t>(-1) : data[1];
    std::unique_ptr<ArchiveInput> made(
        new ArchiveInput(std::as_bytes(std::span<const std::uint8_t>(data + 2, size - 2)), piece));
    made->source_ = &made->memory_;
    if ((data[0] & 1) != 0) {
      auto opened = extraction::ZstdStream::open(made->memory_);
      if (!opened) return nullptr;
      made->zstd_ = std::move(*opened);
      made->source_ = made->zstd_.get();
      if (read_ahead > 0) made->source_ = &made->ahead_.emplace(*made->zstd_, read_ahead);
    }
    return made;
  }

  ArchiveInput(const ArchiveInput&) = delete;
  ArchiveInput& operator=(const ArchiveInput&) = delete;

  // The decoded stream, failing once it passes decoded_limit.
  extraction::ByteSource& source() { return limited_; }

 private:
  class Limited final : public extraction::ByteSource {
   public:
    explicit Limited(ArchiveInput& owner) : owner_(owner) {}
    Outcome<std::span<const std::byte>> next_chunk() override {
      auto chunk = owner_.source_->next_chunk();
      if (chunk && (total_ += chunk->size()) > decoded_limit) return fail("decoded limit");
      return chunk;
    }

   private:
    ArchiveInput& owner_;
    std::size_t total_ = 0;
  };

  ArchiveInput(std::span<const std::byte> bytes, std::size_t piece) : memory_(bytes, piece), limited_(*this) {}

  extraction::MemoryStream memory_;
  std::unique_ptr<extraction::ZstdStream> zstd_;
  std::optional<extraction::ReadAhead> ahead_;
  extraction::ByteSource* source_ = nullptr;
  Limited limited_;
};

}  // namespace ky::fuzz
