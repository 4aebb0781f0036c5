// Secure-log appends per second: protect one line, append it as one record,
// hide the file. Runs under a throwaway HOME so the data protection key is
// not the user's.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "ky/build_settings.h"
#include "platform/data_protection.h"
#include "securelog/secure_log.h"

namespace {

namespace fs = std::filesystem;

class ScratchHome {
 public:
  ScratchHome() {
    std::string pattern = (fs::temp_directory_path() / "ky-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    root_ = pattern;
    ::setenv("HOME", root_.c_str(), 1);
    ::setenv("XDG_DATA_HOME", (root_ / "data").c_str(), 1);
    fs::create_directories(folder());
  }
  ~ScratchHome() {
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }
  fs::path folder() const { return root_ / "instalacion"; }

 private:
  fs::path root_;
};

const std::string line = "[1700000000] Descarga reanudada desde 734003200 bytes de 1073741824";

void BM_SecureLogAppend(benchmark::State& state) {
  ScratchHome home;
  for (auto _ : state) {
    if (!ky::securelog::append_secure_log(home.folder(), line)) state.SkipWithError("append failed");
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(line.size()));
}
BENCHMARK(BM_SecureLogAppend);

// The protection alone, to show how much of an append is the file work.
void BM_ProtectLine(benchmark::State& state) {
  ScratchHome home;
  auto& protection = ky::platform::system_data_protection();
  const auto data = std::as_bytes(std::span(line));
  const auto entropy = std::as_bytes(std::span(ky::build::log_entropy));
  for (auto _ : state) {
    auto blob = protection.protect(data, entropy);
    if (!blob) state.SkipWithError("protect failed");
    benchmark::DoNotOptimize(blob);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ProtectLine);

}  // namespace

BENCHMARK_MAIN();
