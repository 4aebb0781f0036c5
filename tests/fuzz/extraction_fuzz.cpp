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
#include "fakes/memory_unpack_file_system.h"
#include "fuzz/extraction_input.h"

namespace {

using namespace ky;
using Node = test::MemoryUnpackFileSystem::Node;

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
  const auto input = fuzz::ArchiveInput::open(data, size);
  if (!input) return 0;
  const std::filesystem::path target = "/juegos/Ky Arvendel";
  test::MemoryUnpackFileSystem folder(target, fuzz::decoded_limit);
  fuzz::NullEmitter emitter;
  RunControl control;
  const auto files = extraction::extract_entries(input->source(), folder, emitter, target, control);

  if (!folder.violations().empty() || !folder.links_escaping().empty()) __builtin_trap();
  if (files) {
    for (const auto& file : *files) {
      const Node* node = find(folder.root(), file);
      if (node == nullptr || node->kind == Node::Kind::folder) __builtin_trap();
    }
  }
  return 0;
}
