// Reading the configuration block costs the same however large the
// executable is: only the trailer and the JSON text are read.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "config/runtime_config.h"
#include "platform/file.h"

namespace {

std::filesystem::path make_stamped(std::uint64_t size) {
  const auto path = std::filesystem::temp_directory_path() / ("ky-bench-" + std::to_string(size) + ".exe");
  const std::string block = ky::config::make_config_block(
      R"({"schemaVersion":1,"clientVersion":"5.2","downloadUrl":"https://cdn.example.com/c.tar.zst",)"
      R"("displayName":"Ky Arvendel - Episodio 5.2","defaultInstallFolder":"Ky Arvendel - Cliente 5.2",)"
      R"("publisher":"Comunidad Arvendel"})");
  auto file = ky::platform::File::open(path, ky::platform::OpenMode::create_truncate);
  // A sparse file: the size is real, the disk blocks are not.
  if (!file || !file->truncate(size - block.size()) || !file->seek(size - block.size()) ||
      !file->write_all(ky::platform::as_bytes(block))) {
    std::abort();
  }
  return path;
}

void read_config(benchmark::State& state) {
  const auto size = static_cast<std::uint64_t>(state.range(0)) << 20;
  const auto path = make_stamped(size);
  for (auto _ : state) {
    auto config = ky::config::read_embedded_config(path);
    if (!config || !*config) state.SkipWithError("block not read");
    benchmark::DoNotOptimize(config);
  }
  state.counters["file_MiB"] = static_cast<double>(state.range(0));
  std::filesystem::remove(path);
}

}  // namespace

BENCHMARK(read_config)->Arg(1)->Arg(4096)->Unit(benchmark::kMicrosecond);
BENCHMARK_MAIN();
