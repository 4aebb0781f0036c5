// The cost of a slow close, as Windows' real-time scanner makes it: 12,000
// files (the extraction benchmark's count, sizes log-uniform from 256 B to
// 64 KiB, in 300 folders) unpacked from a tar stream in memory into a real
// folder, through a file system whose every close waits 10 ms. Closed one
// after the other that is 120 s of waiting; the target is at most an eighth
// of it (15 s). The figure "serial_seconds" is that 120 s, for the ratio.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "extraction/byte_source.h"
#include "extraction/extract_package.h"
#include "extraction/tar_writer.h"
#include "fakes/closing_file_system.h"

namespace {

namespace fs = std::filesystem;
constexpr int file_count = 12'000;
constexpr auto close_delay = std::chrono::milliseconds(10);

class Collect final : public ky::extraction::OutputStream {
 public:
  ky::Outcome<void> write(std::span<const std::byte> data) override {
    bytes.insert(bytes.end(), data.begin(), data.end());
    return {};
  }
  std::vector<std::byte> bytes;
};

std::vector<std::byte> bench_tree() {
  Collect out;
  ky::extraction::TarWriter tar(out);
  std::mt19937 random(1);
  std::vector<std::byte> data(64 * 1024);
  for (auto& b : data) b = static_cast<std::byte>(random());
  for (int folder = 0; folder < 300; ++folder) (void)tar.add_directory(fmt::format("Data/d{}", folder), 1'700'000'000);
  std::uniform_real_distribution<double> exponent(8.0, 16.0);
  for (int i = 0; i < file_count; ++i) {
    const auto size = static_cast<std::size_t>(std::exp2(exponent(random)));
    (void)tar.begin_file(fmt::format("Data/d{}/f{}.dat", i % 300, i), size, false, 1'700'000'000);
    (void)tar.write_data(std::span(data).first(size));
  }
  (void)tar.finish();
  return out.bytes;
}

class Quiet final : public ky::EventEmitter {
 public:
  void emit(std::string_view, const ky::Json&) noexcept override {}
};

void unpack_with_slow_closes(benchmark::State& state) {
  const auto tree = bench_tree();
  const fs::path target = fs::temp_directory_path() / fmt::format("ky-close-bench-{}", std::random_device{}());
  ky::test::ClosingFileSystem file_system([](const fs::path&) -> ky::Outcome<void> {
    std::this_thread::sleep_for(close_delay);
    return {};
  });
  Quiet quiet;
  ky::RunControl control;
  for (auto _ : state) {
    fs::remove_all(target);
    fs::create_directories(target);
    ky::extraction::MemoryStream stream(tree);
    const auto files = ky::extraction::extract_entries(stream, file_system, quiet, target, control);
    if (!files || files->size() != file_count) {
      state.SkipWithError(files ? "files missing" : files.error().c_str());
      break;
    }
  }
  fs::remove_all(target);
  const double serial = std::chrono::duration<double>(close_delay).count() * file_count;
  state.counters["serial_seconds"] = serial;
  state.counters["target_seconds"] = serial / 8.0;
}
BENCHMARK(unpack_with_slow_closes)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
