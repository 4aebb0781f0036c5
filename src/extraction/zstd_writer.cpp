#include "extraction/zstd_writer.h"

#include <thread>

#include <zstd.h>

namespace ky::extraction {

struct ZstdWriter::Context {
  ZSTD_CCtx* cctx = nullptr;
  ~Context() { ZSTD_freeCCtx(cctx); }
};

ZstdWriter::ZstdWriter(platform::File file, std::unique_ptr<Context> context)
    : file_(std::move(file)), context_(std::move(context)), out_(ZSTD_CStreamOutSize()) {}

ZstdWriter::~ZstdWriter() = default;

Outcome<std::unique_ptr<ZstdWriter>> ZstdWriter::create(const std::filesystem::path& path, int level) {
  auto context = std::make_unique<Context>();
  context->cctx = ZSTD_createCCtx();
  if (context->cctx == nullptr) return fail("cannot create a Zstandard compression context");
  const auto set = [&](ZSTD_cParameter parameter, int value) -> Outcome<void> {
    const std::size_t ret = ZSTD_CCtx_setParameter(context->cctx, parameter, value);
    if (ZSTD_isError(ret)) return fail(ZSTD_getErrorName(ret));
    return {};
  };
  if (auto done = set(ZSTD_c_compressionLevel, level); !done) return fail(done.error());
  if (auto done = set(ZSTD_c_checksumFlag, 1); !done) return fail(done.error());
  // A library built without threads refuses workers; it then compresses on
  // this thread alone.
  const auto cores = static_cast<int>(std::thread::hardware_concurrency());
  if (cores > 1) (void)set(ZSTD_c_nbWorkers, cores);

  auto file = platform::File::open(path, platform::OpenMode::create_truncate);
  if (!file) return fail(file.error());
  return std::unique_ptr<ZstdWriter>(new ZstdWriter(std::move(*file), std::move(context)));
}

Outcome<void> ZstdWriter::compress(std::span<const std::byte> data, bool last) {
  ZSTD_inBuffer in{data.data(), data.size(), 0};
  const ZSTD_EndDirective mode = last ? ZSTD_e_end : ZSTD_e_continue;
  for (;;) {
    ZSTD_outBuffer out{out_.data(), out_.size(), 0};
    const std::size_t left = ZSTD_compressStream2(context_->cctx, &out, &in, mode);
    if (ZSTD_isError(left)) return fail(ZSTD_getErrorName(left));
    if (out.pos > 0) {
      if (auto written = file_.write_all(std::span<const std::byte>(out_.data(), out.pos)); !written) return written;
    }
    const bool done = last ? left == 0 : in.pos == in.size;
    if (done) return {};
  }
}

Outcome<void> ZstdWriter::write(std::span<const std::byte> data) { return compress(data, false); }

Outcome<void> ZstdWriter::finish() {
  if (auto ended = compress({}, true); !ended) return ended;
  file_.close();
  return {};
}

}  // namespace ky::extraction
