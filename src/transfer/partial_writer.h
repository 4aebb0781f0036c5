#pragma once
// The write side of one download attempt: the partial file and the buffer
// that collects received bytes until a block is worth a write.
#include <cstddef>
#include <filesystem>
#include <vector>

#include "common/outcome.h"
#include "platform/file.h"
#include "transfer/pipelined_sha256.h"

namespace ky::transfer {

inline constexpr std::size_t initial_flush_threshold = 524'288;
inline constexpr std::size_t slow_flush_threshold = 65'536;
inline constexpr std::size_t fast_flush_threshold = 2'097'152;
inline constexpr std::size_t write_buffer_capacity = 3'145'728;

class PartialWriter {
 public:
  // Opens the partial file for appending, or emptied when `restart`. Errors
  // are the system's text. Every byte written is also given to `hasher`
  // (when there is one), so it sees exactly what the file holds.
  static Outcome<PartialWriter> open(const std::filesystem::path& path, bool restart,
                                     PipelinedSha256* hasher = nullptr);

  // Received bytes are appended here directly by the client.
  std::vector<std::byte>& buffer() { return buffer_; }
  std::size_t buffered() const { return buffer_.size(); }
  bool flush_due() const { return buffer_.size() >= flush_threshold_; }
  void set_flush_threshold(std::size_t bytes) { flush_threshold_ = bytes; }
  // Writes the whole buffer in one go and empties it. Errors are the
  // system's text; the buffer is then left as it was.
  Outcome<void> flush();

 private:
  PartialWriter(platform::File file, PipelinedSha256* hasher);
  platform::File file_;
  PipelinedSha256* hasher_;
  std::vector<std::byte> buffer_;
  std::size_t flush_threshold_ = initial_flush_threshold;
};

}  // namespace ky::transfer
