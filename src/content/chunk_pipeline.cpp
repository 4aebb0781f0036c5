#include "content/chunk_pipeline.h"

#include <algorithm>

#include <fmt/format.h>
#include <zstd.h>

#include "content/content_install.h"
#include "transfer/download_engine.h"
#include "platform/sha256.h"

namespace ky::content {
namespace {

// Stored bytes asked for at once (four chunks of the usual mebibyte, or
// more smaller ones): with the chunks waiting between the stages, the
// memory stays under the installation's bound of 64 MiB. A batch never
// splits a chunk, so one larger than this goes alone.
constexpr std::uint64_t batch_bytes = 4u << 20;
constexpr std::size_t batch_chunks = 16;

// A chunk's stored bytes, counted as they arrive (the progress follows every
// connection, not the end of a batch).
class VectorSink final : public RangeSink {
 public:
  VectorSink(std::vector<std::byte>& bytes, std::uint64_t size, std::atomic<std::uint64_t>& counted)
      : bytes_(bytes), size_(size), counted_(counted) {}
  Outcome<void> take(std::span<const std::byte> bytes) override {
    // Memory is taken once the chunk is under way, not for the whole batch.
    if (bytes_.capacity() == 0) bytes_.reserve(static_cast<std::size_t>(size_));
    bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
    counted_ += bytes.size();
    return {};
  }

 private:
  std::vector<std::byte>& bytes_;
  std::uint64_t size_;
  std::atomic<std::uint64_t>& counted_;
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
  std::size_t sequence = 0;
  while (sequence < needed_.size() && !stop_) {
    const ChunkRecord& chunk = manifest_.chunks[needed_[sequence]];
    if (local_.has(chunk)) {
      if (auto found = local_.read(chunk, **hasher)) {
        counters_.reused += chunk.size;
        if (!got_.push({sequence, needed_[sequence], std::move(*found), false})) break;
        ++sequence;
        continue;
      }
      // It changed since it was looked at: it comes from the server after all.
      counters_.to_download += chunk.stored_size;
    }
    // This chunk and the ones after it that are not on disk, fetched at
    // once (over as many connections as the fetcher finds worth it), then
    // handed on in stream order.
    std::size_t count = 1;
    std::uint64_t bytes = chunk.stored_size;
    while (sequence + count < needed_.size() && count < batch_chunks) {
      const ChunkRecord& more = manifest_.chunks[needed_[sequence + count]];
      if (local_.has(more) || bytes + more.stored_size > batch_bytes) break;
      bytes += more.stored_size;
      ++count;
    }
    // Each chunk goes on as soon as it and the ones before it are in, so
    // the writing follows the download.
    std::vector<std::vector<std::byte>> stored(count);
    std::vector<bool> complete(count, false);
    std::size_t handed_on = 0;
    std::mutex order;
    std::vector<VectorSink> sinks;
    std::vector<FetchRequest> requests;
    sinks.reserve(count);
    requests.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
      const ChunkRecord& wanted = manifest_.chunks[needed_[sequence + i]];
      sinks.emplace_back(stored[i], wanted.stored_size, counters_.downloaded);
      FetchRequest request{chunk_url(manifest_url_, wanted.sha256), {0, wanted.stored_size}, wanted.stored_size,
                           &sinks.back()};
      request.done = [&, i, first = sequence]() -> Outcome<void> {
        const std::lock_guard lock(order);
        complete[i] = true;
        for (; handed_on < count && complete[handed_on]; ++handed_on) {
          const std::size_t at = first + handed_on;
          if (!got_.push({at, needed_[at], std::move(stored[handed_on]), true})) {
            return fail(std::string(transfer::transfer_aborted_text), FailureKind::aborted);
          }
        }
        return {};
      };
      requests.push_back(std::move(request));
    }
    if (auto fetched = fetcher_.fetch(requests); !fetched) {
      // A stop asked for by the caller is no failure of the download.
      if (!stop_) failed(fetched.error());
      break;
    }
    sequence += count;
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
      auto shared = std::make_shared<const std::vector<std::byte>>(std::move(got->bytes));
      if (!ready_.put(got->sequence, {got->index, std::move(shared)})) break;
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
    auto shared = std::make_shared<const std::vector<std::byte>>(std::move(bytes));
    if (!ready_.put(got->sequence, {got->index, std::move(shared)})) break;
  }
  if (decoder != nullptr) ZSTD_freeDCtx(decoder);
  // A failed stage stops the others: what is still queued goes nowhere.
  if (stop_) got_.drop();
  ready_.producer_done();
}

Outcome<std::optional<ReadyChunk>> ChunkPipeline::next(const std::function<void()>& waiting) {
  std::optional<ReadyChunk> ready;
  for (;;) {
    bool timed_out = false;
    ready = ready_.take(std::chrono::milliseconds(100), timed_out);
    if (ready || !timed_out) break;
    waiting();
  }
  if (ready) return std::optional<ReadyChunk>(std::move(*ready));
  const std::lock_guard lock(failure_mutex_);
  if (failure_) return fail(*failure_);
  return std::optional<ReadyChunk>();
}

}  // namespace ky::content
