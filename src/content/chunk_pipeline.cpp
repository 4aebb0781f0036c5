#include "content/chunk_pipeline.h"

#include <algorithm>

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
      counters_(counters),
      checkers_count_(std::clamp<std::size_t>(std::thread::hardware_concurrency() / 2, 1, 2)),
      ready_(checkers_count_) {
  getter_ = std::thread([this] { get_chunks(); });
  for (std::size_t i = 0; i < checkers_count_; ++i) checkers_.emplace_back([this] { check_chunks(); });
}

ChunkPipeline::~ChunkPipeline() {
  stop_ = true;
  got_.drop();
  ready_.drop();
  if (getter_.joinable()) getter_.join();
  for (auto& checker : checkers_) {
    if (checker.joinable()) checker.join();
  }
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
  for (std::size_t sequence = 0; sequence < needed_.size(); ++sequence) {
    const std::size_t index = needed_[sequence];
    if (stop_) break;
    const ChunkRecord& chunk = manifest_.chunks[index];
    if (local_.has(chunk)) {
      if (auto found = local_.read(chunk, **hasher)) {
        counters_.reused += chunk.size;
        if (!got_.push({sequence, index, std::move(*found), false})) break;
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
    if (!got_.push({sequence, index, std::move(stored), true})) break;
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
      if (!ready_.put(got->sequence, {got->index, std::move(got->bytes)})) break;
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
    if (!ready_.put(got->sequence, {got->index, std::move(bytes)})) break;
  }
  if (decoder != nullptr) ZSTD_freeDCtx(decoder);
  // A failed stage stops the others: what is still queued goes nowhere.
  if (stop_) got_.drop();
  ready_.producer_done();
}

Outcome<std::optional<ReadyChunk>> ChunkPipeline::next() {
  auto ready = ready_.take();
  if (ready) return std::optional<ReadyChunk>(std::move(*ready));
  const std::lock_guard lock(failure_mutex_);
  if (failure_) return fail(*failure_);
  return std::optional<ReadyChunk>();
}

}  // namespace ky::content
