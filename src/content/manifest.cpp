/*
 * Writes a release manifest as bytes and reads it back, with the checks on the reading side. The
 * form is the magic, two counts, the chunk records and then the file records, and
 * serialize_manifest and parse_manifest must agree on it field by field. Chunks and files describe
 * one stream of bytes cut in two ways, so parse_manifest insists on equal totals and layout_of
 * gives offsets into the same stream for both. A manifest is returned whole or refused.
 */
#include "content/manifest.h"

#include <array>
#include <unordered_set>

#include <fmt/format.h>

#include "common/path_key.h"
#include "common/text.h"
#include "content/chunker.h"
#include "extraction/entry_path.h"
#include "extraction/name_collisions.h"

namespace ky::content {
namespace {

// Names the installer keeps in the folder's top level for itself.
constexpr std::array<std::string_view, 6> reserved_names = {
    "ky_arvendel_version.json", "ky_installer_log.kyalog", "ky_installer_log.txt",
    "ky_arvendel_contenido.part", "cliente.tar.zst", "cliente.tar.zst.part"};

constexpr std::size_t chunk_record_size = 32 + 4 + 4;
// A chunk record takes 40 bytes and a file record at least 44, its path having one byte or more.
// With 100 bytes left, a chunk count above 2 is refused.
constexpr std::size_t min_file_record_size = 2 + 1 + 8 + 1 + 32;

// Each read checks the remaining length first and moves at_ only on success, so at_ stays within
// the bytes and left can't wrap.
class Reader {
 public:
  explicit Reader(std::span<const std::byte> bytes) : bytes_(bytes) {}
  std::size_t left() const { return bytes_.size() - at_; }
  bool take(std::span<std::byte> out) {
    if (left() < out.size()) return false;
    for (auto& b : out) b = bytes_[at_++];
    return true;
  }
  template <class T>
  bool number(T& value) {
    if (left() < sizeof(T)) return false;
    value = 0;
    // Lowest byte first, whatever the machine's own order: the bytes 0x34 0x12 read as 0x1234. put
    // writes numbers the same way.
    for (std::size_t i = 0; i < sizeof(T); ++i) value |= static_cast<T>(std::to_integer<T>(bytes_[at_ + i]) << (8 * i));
    at_ += sizeof(T);
    return true;
  }
  bool text(std::size_t size, std::string& out) {
    if (left() < size) return false;
    out.assign(reinterpret_cast<const char*>(bytes_.data()) + at_, size);
    at_ += size;
    return true;
  }

 private:
  std::span<const std::byte> bytes_;
  std::size_t at_ = 0;
};

template <class T>
void put(std::string& out, T value) {
  for (std::size_t i = 0; i < sizeof(T); ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}
void put_digest(std::string& out, const platform::Sha256Digest& digest) {
  for (auto b : digest) out.push_back(static_cast<char>(b));
}

Outcome<ContentManifest> refused(std::string_view why) {
  return fail(fmt::format("El manifiesto del contenido no es válido: {}", why), FailureKind::refused);
}

bool is_reserved(std::string_view path) {
  const std::string key = installer_path_key(path_from_utf8(path));
  for (const auto name : reserved_names) {
    if (key == installer_path_key(path_from_utf8(name))) return true;
  }
  return false;
}

}  // namespace

// A chunk of 65536 bytes may take 65536 + 512 + 1024 = 67072 stored. The sum is only 32 bits wide,
// so parse_manifest checks the chunk's size before it calls this.
std::uint32_t max_stored_size(std::uint32_t chunk_size) { return chunk_size + (chunk_size >> 7) + 1024; }

// Each list has one entry more than its records, the last being the total, so record i spans
// entries i to i + 1. Chunks of 5 and 7 bytes give 0, 5, 12.
Layout layout_of(const ContentManifest& manifest) {
  Layout layout;
  std::uint64_t at = 0;
  for (const auto& chunk : manifest.chunks) {
    layout.chunk_offsets.push_back(at);
    at += chunk.size;
  }
  layout.chunk_offsets.push_back(at);
  at = 0;
  for (const auto& file : manifest.files) {
    layout.file_offsets.push_back(at);
    at += file.size;
  }
  layout.file_offsets.push_back(at);
  return layout;
}

// Nothing is checked here: counts must fit 32 bits and path lengths 16, as the casts would cut
// them.
std::string serialize_manifest(const ContentManifest& manifest) {
  std::string out(manifest_magic);
  put<std::uint32_t>(out, static_cast<std::uint32_t>(manifest.chunks.size()));
  put<std::uint32_t>(out, static_cast<std::uint32_t>(manifest.files.size()));
  for (const auto& chunk : manifest.chunks) {
    put_digest(out, chunk.sha256);
    put<std::uint32_t>(out, chunk.size);
    put<std::uint32_t>(out, chunk.stored_size);
  }
  for (const auto& file : manifest.files) {
    put<std::uint16_t>(out, static_cast<std::uint16_t>(file.path.size()));
    out += file.path;
    put<std::uint64_t>(out, file.size);
    out.push_back(file.executable ? 1 : 0);
    put_digest(out, file.sha256);
  }
  return out;
}

Outcome<ContentManifest> parse_manifest(std::span<const std::byte> bytes) {
  if (bytes.size() > max_manifest_bytes) return refused("es demasiado grande");
  Reader in(bytes);
  std::string magic;
  if (!in.text(manifest_magic.size(), magic) || magic != manifest_magic) return refused("no es un manifiesto");
  std::uint32_t chunk_count = 0;
  std::uint32_t file_count = 0;
  if (!in.number(chunk_count) || !in.number(file_count)) return refused("está incompleto");
  // Counts are checked against the bytes that are there before anything is
  // reserved for them.
  if (chunk_count > in.left() / chunk_record_size) return refused("está incompleto");
  ContentManifest manifest;
  manifest.chunks.resize(chunk_count);
  std::uint64_t stream = 0;
  for (auto& chunk : manifest.chunks) {
    if (!in.take(chunk.sha256) || !in.number(chunk.size) || !in.number(chunk.stored_size)) {
      return refused("está incompleto");
    }
    if (chunk.size == 0 || chunk.size > max_chunk_size) return refused("un fragmento tiene un tamaño imposible");
    if (chunk.stored_size == 0 || chunk.stored_size > max_stored_size(chunk.size)) {
      return refused("un fragmento guardado tiene un tamaño imposible");
    }
    stream += chunk.size;
    if (stream > max_release_bytes) return refused("el contenido es demasiado grande");
  }
  if (file_count > in.left() / min_file_record_size) return refused("está incompleto");
  manifest.files.resize(file_count);
  extraction::NameCollisions names;
  // A path given twice, or a file where another path needs a folder.
  std::unordered_set<std::string> file_keys;
  std::unordered_set<std::string> folder_keys;
  std::uint64_t files_total = 0;
  for (auto& file : manifest.files) {
    std::uint16_t length = 0;
    std::uint8_t flags = 0;
    if (!in.number(length) || !in.text(length, file.path) || !in.number(file.size) || !in.number(flags) ||
        !in.take(file.sha256)) {
      return refused("está incompleto");
    }
    if (file.path.empty() || file.path.size() > max_path_bytes) return refused("una ruta tiene una longitud imposible");
    const auto components = extraction::destination_components(file.path);
    if (!components || components->empty()) return refused(fmt::format("ruta insegura {}", file.path));
    std::string canonical;
    for (const auto part : *components) {
      if (!canonical.empty()) canonical += '/';
      canonical += part;
    }
    // The components joined again must give the path byte for byte, so that a path has one
    // accepted spelling.
    if (canonical != file.path) return refused(fmt::format("ruta no canónica {}", file.path));
    // The name a file has while it is written is the installer's.
    if (ascii_lower(components->back()).ends_with(".kypart")) {
      return refused(fmt::format("la ruta {} es del instalador", file.path));
    }
    // The same name inside a subfolder is allowed.
    if (components->size() == 1 && is_reserved(file.path)) {
      return refused(fmt::format("la ruta {} es del instalador", file.path));
    }
    if (auto earlier = names.add(*components)) {
      return refused(fmt::format("{} y {} serían un solo archivo en Windows", *earlier, file.path));
    }
    std::string prefix;
    // For a/b/c.txt this visits a and then a/b. It catches a file a listed before a/b; the
    // folder_keys test below catches the opposite order.
    for (std::size_t i = 0; i + 1 < components->size(); ++i) {
      prefix += (*components)[i];
      folder_keys.insert(installer_path_key(path_from_utf8(prefix)));
      if (file_keys.contains(installer_path_key(path_from_utf8(prefix)))) {
        return refused(fmt::format("{} es a la vez archivo y carpeta", prefix));
      }
      prefix += '/';
    }
    const std::string key = installer_path_key(path_from_utf8(file.path));
    if (folder_keys.contains(key) || !file_keys.insert(key).second) {
      return refused(fmt::format("la ruta {} aparece dos veces", file.path));
    }
    if (flags > 1) return refused("un archivo tiene marcas desconocidas");
    file.executable = flags == 1;
    // file.size can be any 64-bit number, so it is compared with the room left instead of being
    // added first. files_total never passes the limit, so the subtraction can't wrap.
    if (file.size > max_release_bytes - files_total) return refused("el contenido es demasiado grande");
    files_total += file.size;
  }
  if (in.left() != 0) return refused("sobran bytes al final");
  // check_release_folder leans on this: both offset lists end at the same point, so each chunk
  // falls wholly within the files.
  if (files_total != stream) return refused("los archivos no suman lo que suman los fragmentos");
  return manifest;
}

std::string chunk_store_path(const platform::Sha256Digest& digest) {
  return "chunks/" + platform::sha256_hex(digest);
}

}  // namespace ky::content
