// The extraction on arbitrary bytes, unpacked into a folder held in memory
// (tests/fakes/memory_unpack_file_system.h) so that it runs at the speed of
// the parsers; extraction_disk_fuzz runs the same inputs on a real folder.
// Input: byte 0 bit 0 chooses a raw tar stream or Zstandard-compressed input;
// byte 1 is the piece size the input arrives in (0: all at once); the rest is
// the stream.
//
// Whatever the archive holds: every name the extraction hands the file system
// is one plain component inside the installation folder, no link is entered,
// no symbolic link it made leads outside the folder however links chain, and
// on success every path it lists is a file or link in the folder.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "extraction/extract_package.h"
#include "extraction/zstd_stream.h"
#include "fakes/memory_unpack_file_system.h"

namespace {

using namespace ky;
using Node = test::MemoryUnpackFileSystem::Node;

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

const Node* find(const Node& root, std::string_view relative) {
  const Node* node = &root;
  std::size_t pos = 0;
  while (pos <= relative.size()) {
    const std::size_t end = std::min(relative.find('/', pos), relative.size());
    if (node->kind != Node::Kind::folder) return nullptr;
    const auto child = node->children.find(std::string(relative.substr(pos, end - pos)));
    if (child == node->children.end()) return nullptr;
    node = child->second.get();
    pos = end + 1;
  }
  return node;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const bool compressed = (data[0] & 1) != 0;
  const std::size_t piece = data[1] == 0 ? static_cast<std::size_t>(-1) : data[1];
  const auto input = std::as_bytes(std::span<const std::uint8_t>(data + 2, size - 2));

  extraction::MemoryStream memory(input, piece);
  std::unique_ptr<extraction::ZstdStream> zstd;
  extraction::ByteSource* source = &memory;
  if (compressed) {
    auto opened = extraction::ZstdStream::open(memory);
    if (!opened) return 0;
    zstd = std::move(*opened);
    source = zstd.get();
  }
  const std::filesystem::path target = "/juegos/Ky Arvendel";
  test::MemoryUnpackFileSystem folder(target, decoded_limit);
  LimitedSource limited(*source);
  NullEmitter emitter;
  RunControl control;
  const auto files = extraction::extract_entries(limited, folder, emitter, target, control);

  if (!folder.violations().empty() || !folder.links_escaping().empty()) __builtin_trap();
  if (files) {
    for (const auto& file : *files) {
      const Node* node = find(folder.root(), file);
      if (node == nullptr || node->kind == Node::Kind::folder) __builtin_trap();
    }
  }
  return 0;
}
