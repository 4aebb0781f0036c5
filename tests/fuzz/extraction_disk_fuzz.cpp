// The extraction on arbitrary bytes into a real folder: the system's own
// unpack port, its paths and links checked by the system itself. Slow (a
// scratch folder per input), so it runs with a small budget beside
// extraction_fuzz, which unpacks the same inputs in memory. Input: as
// fuzz/extraction_input.h reads it.
// Every input unpacks into a fresh scratch folder, and nothing may appear
// outside its target.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <random>
#include <string>

#include "extraction/extract_package.h"
#include "fuzz/extraction_input.h"

namespace {

namespace fs = std::filesystem;
using namespace ky;

// A fresh scratch folder for each input, removed after it.
fs::path make_scratch() {
  static std::mt19937_64 names(std::random_device{}());
  const fs::path path = fs::temp_directory_path() / ("ky-extraction-fuzz-" + std::to_string(names()));
  fs::create_directories(path / "a" / "b" / "target");
  return path;
}

// The target sits a few levels down so that an entry climbing out of it
// would land where this check looks.
void check_nothing_outside(const fs::path& box) {
  for (auto it = fs::recursive_directory_iterator(box); it != fs::recursive_directory_iterator(); ++it) {
    const auto relative = it->path().lexically_relative(box).generic_string();
    const bool on_the_way = relative == "a" || relative == "a/b";
    const bool inside = relative == "a/b/target" || relative.starts_with("a/b/target/");
    if (!on_the_way && !inside) __builtin_trap();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto input = fuzz::ArchiveInput::open(data, size, 64 << 10);
  if (!input) return 0;
  const fs::path box = make_scratch();
  const fs::path target = box / "a" / "b" / "target";
  fuzz::NullEmitter emitter;
  RunControl control;
  const auto files = extraction::extract_entries(input->source(), platform::system_unpack_file_system(), emitter,
                                                 target, control,
                                                 extraction::ExtractTiming{std::chrono::milliseconds(1)});
  if (files) {
    for (const auto& file : *files) {
      if (file.find('\\') != std::string::npos) __builtin_trap();
    }
  }
  check_nothing_outside(box);
  fs::remove_all(box);
  return 0;
}
