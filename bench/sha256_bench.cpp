// The package digest's hashing throughput: the system's SHA-256 through the
// port, fed the write-sized blocks the download hands it, directly and
// through the hashing thread the transfer uses.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <vector>

#include "platform/sha256.h"
#include "transfer/partial_writer.h"
#include "transfer/pipelined_sha256.h"

namespace {

constexpr std::size_t block_size = ky::transfer::fast_flush_threshold;  // 2 MiB, a fast line's write

std::vector<std::byte> sample_block() {
  std::vector<std::byte> block(block_size);
  std::uint32_t state = 0x2545F491;
  for (auto& b : block) {
    state = state * 1664525u + 1013904223u;
    b = static_cast<std::byte>(state >> 24);
  }
  return block;
}

void sha256_port(benchmark::State& state) {
  const auto block = sample_block();
  auto hasher = ky::platform::make_sha256();
  if (!hasher) std::abort();
  for (auto _ : state) (*hasher)->update(block);
  benchmark::DoNotOptimize((*hasher)->finish());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * block_size));
}

// What the download loop pays per block when hashing goes to the thread:
// the hand-over, plus a wait whenever the hash falls behind.
void sha256_pipelined(benchmark::State& state) {
  const auto source = sample_block();
  auto hasher = ky::transfer::PipelinedSha256::make(ky::transfer::write_buffer_capacity);
  if (!hasher) std::abort();
  std::vector<std::byte> block;
  block.reserve(ky::transfer::write_buffer_capacity);
  for (auto _ : state) {
    block.assign(source.begin(), source.end());
    (*hasher)->take(block);
  }
  benchmark::DoNotOptimize((*hasher)->finish());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * block_size));
}

}  // namespace

BENCHMARK(sha256_port)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(sha256_pipelined)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_MAIN();
