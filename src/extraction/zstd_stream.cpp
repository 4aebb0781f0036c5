#include "extraction/zstd_stream.h"

#include <string>

#include <zstd.h>
#include <zstd_errors.h>

namespace ky::extraction {

struct ZstdStream::Context {
  ZSTD_DCtx* dctx = nullptr;
  ~Context() { ZSTD_freeDCtx(dctx); }
};

ZstdStream::ZstdStream(InputStream& input, std::unique_ptr<Context> context)
    : input_(input),
      context_(std::move(context)),
      in_(std::make_unique_for_overwrite<std::byte[]>(input_buffer_size)) {}

ZstdStream::~ZstdStream() = default;

Outcome<std::unique_ptr<ZstdStream>> ZstdStream::open(InputStream& input) {
  auto context = std::make_unique<Context>();
  context->dctx = ZSTD_createDCtx();
  if (context->dctx == nullptr) return fail(ZSTD_getErrorString(ZSTD_error_memory_allocation));
  if (const std::size_t ret = ZSTD_DCtx_reset(context->dctx, ZSTD_reset_session_and_parameters); ZSTD_isError(ret)) {
    return fail(ZSTD_getErrorName(ret));
  }
  if (const std::size_t ret = ZSTD_DCtx_loadDictionary(context->dctx, nullptr, 0); ZSTD_isError(ret)) {
    return fail(ZSTD_getErrorName(ret));
  }
  return std::unique_ptr<ZstdStream>(new ZstdStream(input, std::move(context)));
}

Outcome<std::size_t> ZstdStream::read_some(std::span<std::byte> buffer) {
  for (;;) {
    if (in_pos_ == in_size_ && !input_ended_) {
      auto got = input_.read_some(std::span<std::byte>(in_.get(), input_buffer_size));
      if (!got) return fail(got.error());
      in_pos_ = 0;
      in_size_ = *got;
      input_ended_ = *got == 0;
    }
    // Once the input has ended the decoder is still called: it may hold
    // decoded bytes that did not fit the last output buffer.
    ZSTD_inBuffer in{in_.get(), in_size_, in_pos_};
    ZSTD_outBuffer out{buffer.data(), buffer.size(), 0};
    const std::size_t ret = ZSTD_decompressStream(context_->dctx, &out, &in);
    if (ZSTD_isError(ret)) {
      // A frame asking for a larger window than the default limit is no
      // damage: every copy of that package fails the same way.
      const bool window_too_large = ZSTD_getErrorCode(ret) == ZSTD_error_frameParameter_windowTooLarge;
      return fail(ZSTD_getErrorName(ret), window_too_large ? FailureKind::broken_release : FailureKind::other);
    }
    if (in.pos != in_pos_ || out.pos > 0) inside_frame_ = ret != 0;
    in_pos_ = in.pos;
    if (out.pos > 0) return out.pos;
    if (input_ended_ && in_pos_ == in_size_) {
      if (inside_frame_) return fail(std::string(incomplete_frame_text));
      return 0;
    }
  }
}

Outcome<std::span<const std::byte>> ZstdStream::next_chunk() {
  if (!out_) out_ = std::make_unique_for_overwrite<std::byte[]>(output_buffer_size);
  auto got = read_some(std::span<std::byte>(out_.get(), output_buffer_size));
  if (!got) return fail(got.error());
  return std::span<const std::byte>(out_.get(), *got);
}

}  // namespace ky::extraction
