// The extraction on arbitrary bytes into a real folder: the system's own
// unpack port, its paths and links checked by the system itself. Slow (a
// scratch folder per input), so it runs with a small budget beside
// extraction_fuzz, which unpacks the same inputs in memory. Input: byte 0
// bit 0 chooses a raw tar stream or Zstandard-compressed input; byte 1 is the
// piece size the input arrives in (0: all at once); the rest is the stream.
// Every input unpacks into a fresh scratch folder, and nothing may appear
// outside its target.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <random>
#include <string>

#include "extraction/extract_package.h"
#include "extraction/read_ahead.h"
#include "extraction/zstd_stream.h"

namespace {

namespace fs = std::filesystem;
using namespace ky;

// Decoded bytes beyond this end the input: a few kilobytes of Zstandard can
// describe gigabytes.
constexpr std::size_t decoded_limit = 1 << 20;

class LimitedSource final : public extraction::ByteSource {
 public:
  explicit LimitedSource(extraction::ByteSource& inner) : inner_(inner) {}
  Outcome<std::span<const std::byte>> next_chunk() override {
    auto chunk = inner_.next_chunk();
    if (chunk && (total_ += chunk->size()) > decoded_limit) return fail("decoded limit");
    return chunk;
  }

 private:
  extraction::ByteSource& inner_;
  std::size_t total_ = 0;
};

class NullEmitter final : public EventEmitter {
 public:
  void emit(std::string_view, const Json&) noexcept override {}
};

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
  if (size < 2) return 0;
  const bool compressed = (data[0] & 1) != 0;
  const std::size_t piece = data[1] == 0 ? static_cast<std::size_t>(-1) : data[1];
  const auto input = std::as_bytes(std::span<const std::uint8_t>(data + 2, size - 2));

  extraction::MemoryStream memory(input, piece);
  std::unique_ptr<extraction::ZstdStream> zstd;
  std::optional<extraction::ReadAhead> ahead;
  extraction::ByteSource* source = &memory;
  if (compressed) {
    auto opened = extraction::ZstdStream::open(memory);
    if (!opened) return 0;
    zstd = std::move(*opened);
    source = &ahead.emplace(*zstd, 64 << 10);
  }
  const fs::path box = make_scratch();
  const fs::path target = box / "a" / "b" / "target";
  LimitedSource limited(*source);
  NullEmitter emitter;
  RunControl control;
  const auto files = extraction::extract_entries(limited, platform::system_unpack_file_system(), emitter, target,
                                                 control, extraction::ExtractTiming{std::chrono::milliseconds(1)});
  if (files) {
    for (const auto& file : *files) {
      if (file.find('\\') != std::string::npos) __builtin_trap();
    }
  }
  check_nothing_outside(box);
  fs::remove_all(box);
  return 0;
}
