#pragma once
// Streaming Zstandard decoding: compressed input read through a fixed buffer,
// decoded on the fly, concatenated frames read as one stream. Memory stays
// bounded by the frame's window, which the library's default limit (2^27
// bytes) caps.
#include <cstddef>
#include <memory>
#include <span>
#include <string_view>

#include "extraction/byte_source.h"

namespace ky::extraction {

class ZstdStream final : public ByteSource, public InputStream {
 public:
  // The library's recommended input size for streaming decompression: one
  // full block plus its header.
  static constexpr std::size_t input_buffer_size = 131'075;
  static constexpr std::size_t output_buffer_size = 1 << 20;

  // A fresh decompression context, reset, no dictionary, every parameter at
  // its default. The error is the library's error name.
  static Outcome<std::unique_ptr<ZstdStream>> open(InputStream& input);

  ~ZstdStream() override;
  ZstdStream(const ZstdStream&) = delete;
  ZstdStream& operator=(const ZstdStream&) = delete;

  // Decodes into the caller's buffer; 0 at the end of the input. Errors:
  // the input's error, the library's error name for corrupt data (a
  // broken-release failure when a frame needs a window above the limit),
  // or `incomplete_frame_text` when the input ends inside a frame.
  Outcome<std::size_t> read_some(std::span<std::byte> buffer) override;
  // The same through a buffer of the stream's own.
  Outcome<std::span<const std::byte>> next_chunk() override;

  static constexpr std::string_view incomplete_frame_text =
      "incomplete Zstandard frame: the package ends before its compressed data does";

 private:
  struct Context;
  ZstdStream(InputStream& input, std::unique_ptr<Context> context);

  InputStream& input_;
  std::unique_ptr<Context> context_;
  // Filled by the input and the decoder before anything reads them, so never
  // cleared: a stream opened on a small package touches only the pages it uses.
  std::unique_ptr<std::byte[]> in_;
  std::unique_ptr<std::byte[]> out_;
  std::size_t in_pos_ = 0;
  std::size_t in_size_ = 0;
  bool input_ended_ = false;
  bool inside_frame_ = false;
};

}  // namespace ky::extraction
