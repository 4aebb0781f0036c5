#include "content/chunk_pipeline.h"

#include <fmt/format.h>
#include <zstd.h>

#include "content/content_install.h"
#include "platform/sha256.h"

namespace ky::content {
namespace {

class VectorSink final : public RangeSink {
 public:
  explicit VectorSink(std::vector<std::byte>& bytes) : bytes_(bytes) {}
  Outcome<void> take(std::span<const std::byte> bytes) override {
    bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
    return {};
  }

 private:
  std::vector<std::byte>& bytes_;
};

}  // namespace

ChunkPipeline::ChunkPipeline(const ContentManifest& manifest, const LocalChunks& local, ChunkFetcher& fetcher,
                             std::string manifest_url, std::function<void(std::string_view)> log,
                             std::vector<std::size_t> needed, ChunkCounters& counters)
    : manifest_(manifest),
      local_(local),
      fetcher_(fetcher),
      manifest_url_(std::move(manifest_url)),
      log_(std::move(log)),
      needed_(std::move(needed)),
      counters_(counters) {
  getter_ = std::thread([this] { get_chunks(); });
  checker_ = std::thread([this] { check_chunks(); });
}

ChunkPipeline::~ChunkPipeline() {
  stop_ = true;
  got_.drop();
  ready_.drop();
  if (getter_.joinable()) getter_.join();
  if (checker_.joinable()) checker_.join();
}

void ChunkPipeline::failed(Failure failure) {
  {
    const std::lock_guard lock(failure_mutex_);
    if (!failure_) failure_ = std::move(failure);
  }
  stop_ = true;
}

void ChunkPipeline::get_chunks() {
  auto hasher = platform::make_sha256();
  if (!hasher) {
    failed(hasher.error());
    got_.close();
    return;
  }
  for (const auto index : needed_) {
    if (stop_) break;
    const ChunkRecord& chunk = manifest_.chunks[index];
    if (local_.has(chunk)) {
      if (auto found = local_.read(chunk, **hasher)) {
        counters_.reused += chunk.size;
        if (!got_.push({index, std::move(*found), false})) break;
        continue;
      }
      // It changed since it was looked at: it comes from the server after all.
      counters_.to_download += chunk.stored_size;
    }
    std::vector<std::byte> stored;
    stored.reserve(chunk.stored_size);
    VectorSink sink(stored);
    const FetchRequest request{chunk_url(manifest_url_, chunk.sha256), {0, chunk.stored_size}, chunk.stored_size,
                               &sink};
    if (auto fetched = fetcher_.fetch(std::span(&request, 1)); !fetched) {
      failed(fetched.error());
      break;
    }
    counters_.downloaded += chunk.stored_size;
    if (!got_.push({index, std::move(stored), true})) break;
  }
  got_.close();
}

void ChunkPipeline::check_chunks() {
  ZSTD_DCtx* decoder = ZSTD_createDCtx();
  auto hasher = platform::make_sha256();
  if (decoder == nullptr || !hasher) {
    failed(Failure(hasher ? std::string("No se pudo preparar el descompresor Zstandard.") : hasher.error().text()));
  }
  while (!stop_) {
    auto got = got_.pop();
    if (!got) break;
    const ChunkRecord& chunk = manifest_.chunks[got->index];
    if (!got->stored) {
      if (!ready_.push({got->index, std::move(got->bytes)})) break;
      continue;
    }
    const std::string hex = platform::sha256_hex(chunk.sha256);
    std::vector<std::byte> bytes(chunk.size);
    const std::size_t size = ZSTD_decompressDCtx(decoder, bytes.data(), bytes.size(), got->bytes.data(), got->bytes.size());
    bool intact = !ZSTD_isError(size) && size == chunk.size;
    if (intact) {
      (*hasher)->update(bytes);
      auto digest = (*hasher)->finish();
      intact = digest && *digest == chunk.sha256;
    }
    if (!intact) {
      log_(fmt::format("Fragmento dañado en el servidor: {}", hex));
      failed(Failure(fmt::format("El fragmento {} del contenido que envió el servidor está dañado. Inténtalo de nuevo "
                                 "más tarde.",
                                 hex),
                     FailureKind::damaged_package));
      break;
    }
    if (!ready_.push({got->index, std::move(bytes)})) break;
  }
  if (decoder != nullptr) ZSTD_freeDCtx(decoder);
  // What the getter still pushes goes nowhere once this stage is done.
  got_.drop();
  ready_.close();
}

Outcome<std::optional<ReadyChunk>> ChunkPipeline::next() {
  auto ready = ready_.pop();
  if (ready) return std::optional<ReadyChunk>(std::move(*ready));
  const std::lock_guard lock(failure_mutex_);
  if (failure_) return fail(*failure_);
  return std::optional<ReadyChunk>();
}

}  // namespace ky::content
