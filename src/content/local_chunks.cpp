/*
 * Builds a map from chunk digests to the places on disk where those bytes may lie, and reads
 * chunks back from it. check_release_folder fills it from the manifest's own offsets without
 * hashing chunks; add_folder_chunks fills it by cutting a folder's files, joined into one stream,
 * and hashing each chunk. Both only append, so a digest may have several places. Files can be
 * damaged or change after either pass, so read hashes what it gets before handing it out.
 */
#include "content/local_chunks.h"

#include <algorithm>
#include <deque>
#include <system_error>

#include "common/path_key.h"
#include "content/chunker.h"
#include "platform/file.h"

namespace ky::content {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t read_size = 1 << 20;

// The installer's own files in a client folder: never part of a release.
bool is_installer_file(const fs::path& name) {
  static const std::unordered_set<std::string> own = {
      installer_path_key(path_from_utf8("ky_arvendel_version.json")),
      installer_path_key(path_from_utf8("ky_installer_log.kyalog")),
      installer_path_key(path_from_utf8("ky_installer_log.txt")),
      installer_path_key(path_from_utf8("ky_arvendel_contenido.part")),
      installer_path_key(path_from_utf8("cliente.tar.zst")),
      installer_path_key(path_from_utf8("cliente.tar.zst.part"))};
  return own.contains(installer_path_key(name));
}

// Files and folders sort together, and a folder's contents stand at its own place: a.txt, a folder
// b holding x, and c.txt give a.txt, b/x, c.txt. The order matters to add_folder_chunks, whose
// chunks may run from one file into the next. A folder that can't be listed to its end gives the
// entries read before the error.
void list_below(const fs::path& folder, bool top, std::vector<fs::path>& out) {
  std::error_code error;
  std::vector<fs::directory_entry> entries;
  for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) entries.push_back(*it);
  std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
    return a.path().filename().native() < b.path().filename().native();
  });
  for (const auto& entry : entries) {
    const auto status = entry.symlink_status(error);
    if (error) continue;
    if (fs::is_directory(status)) {
      list_below(entry.path(), false, out);
    } else if (fs::is_regular_file(status) && !(top && is_installer_file(entry.path().filename()))) {
      out.push_back(entry.path());
    }
  }
}

Outcome<void> aborted() { return fail("Instalación abortada.", FailureKind::aborted); }

}  // namespace

DigestKey digest_key(const platform::Sha256Digest& digest) {
  // The size is passed because a digest may hold zero bytes.
  return DigestKey(reinterpret_cast<const char*>(digest.data()), digest.size());
}

std::vector<fs::path> release_order_files(const fs::path& folder) {
  std::vector<fs::path> files;
  list_below(folder, true, files);
  return files;
}

// The first loop hashes files, the second maps chunks onto them. skip needs one entry for each
// manifest file, and layout must come from the same manifest, with its closing offset after the
// last record.
Outcome<FolderCheck> LocalChunks::check_release_folder(const fs::path& folder, const ContentManifest& manifest,
                                                       const Layout& layout, const std::vector<bool>& skip,
                                                       RunControl& control, const ReadProgress& progress) {
  auto hasher = platform::make_sha256();
  if (!hasher) return fail(hasher.error());
  const std::size_t count = manifest.files.size();
  FolderCheck check{std::vector<bool>(count, false)};
  // Files of the release's size at their place: the bytes of chunks that
  // lie in such files only may still be there, even where a file fails its
  // digest for damage elsewhere. They are checked when read.
  std::vector<bool> in_place(count, false);
  std::vector<std::byte> buffer(read_size);
  for (std::size_t i = 0; i < count; ++i) {
    if (control.abort.load()) return fail(aborted().error());
    const FileRecord& record = manifest.files[i];
    const fs::path path = folder / path_from_utf8(record.path);
    std::error_code error;
    if (skip[i] || !fs::is_regular_file(fs::symlink_status(path, error)) || error ||
        fs::file_size(path, error) != record.size || error) {
      continue;
    }
    auto file = platform::File::open(path, platform::OpenMode::read, platform::LinkAtPath::refuse);
    if (!file) continue;
    in_place[i] = true;
    std::uint64_t done = 0;
    while (done < record.size) {
      if (control.abort.load()) return fail(aborted().error());
      const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), record.size - done));
      auto got = file->read_some(std::span<std::byte>(buffer.data(), want));
      // A file that ends early or can't be read leaves done below its size, so it fails
      // verification yet stays in in_place for its good chunks.
      if (!got || *got == 0) break;
      (*hasher)->update(std::span<const std::byte>(buffer.data(), *got));
      done += *got;
      if (progress) progress(*got);
    }
    // finish is called after a broken read too, so that the next file starts from an empty hash.
    auto digest = (*hasher)->finish();
    check.file_verified[i] = done == record.size && digest && *digest == record.sha256;
  }
  std::size_t cursor = 0;
  for (std::size_t c = 0; c < manifest.chunks.size(); ++c) {
    const std::uint64_t start = layout.chunk_offsets[c];
    const std::uint64_t end = layout.chunk_offsets[c + 1];
    while (cursor < count && layout.file_offsets[cursor + 1] <= start) ++cursor;
    // Files of 10, 0 and 30 bytes start at 0, 10 and 10. A chunk covering 5 to 25 takes 5 bytes
    // from offset 5 of the first and 15 from offset 0 of the third. Chunk starts only grow, so
    // cursor needn't go back.
    std::vector<FilePart> parts;
    bool whole = true;
    for (std::size_t i = cursor; i < count && layout.file_offsets[i] < end; ++i) {
      // An empty file holds no bytes of the chunk, so its absence must not spoil the place.
      if (manifest.files[i].size == 0) continue;
      if (!in_place[i]) {
        whole = false;
        break;
      }
      const std::uint64_t from = std::max(layout.file_offsets[i], start);
      const std::uint64_t to = std::min(layout.file_offsets[i + 1], end);
      parts.push_back({folder / path_from_utf8(manifest.files[i].path), from - layout.file_offsets[i], to - from});
    }
    if (whole) places_[digest_key(manifest.chunks[c].sha256)].push_back(std::move(parts));
  }
  return check;
}

Outcome<void> LocalChunks::add_folder_chunks(const fs::path& folder, const std::unordered_set<DigestKey>& wanted,
                                             RunControl& control, const ReadProgress& progress) {
  auto hasher = platform::make_sha256();
  if (!hasher) return fail(hasher.error());
  std::vector<std::byte> pending;
  pending.reserve(2 * max_chunk_size + read_size);
  // Where the pending bytes came from, in order.
  std::deque<FilePart> sources;
  // Cuts chunks off the front of pending and takes the same number of bytes off sources, whether
  // the chunk is wanted or not, so the two stay in step. A length of 0 leaves the rest for a later
  // call.
  const auto cut = [&](bool at_end) {
    std::size_t start = 0;
    for (;;) {
      const std::span<const std::byte> rest(pending.data() + start, pending.size() - start);
      if (rest.empty()) break;
      const std::size_t length = next_chunk_length(rest, at_end);
      if (length == 0) break;
      (*hasher)->update(rest.first(length));
      auto digest = (*hasher)->finish();
      std::vector<FilePart> parts;
      std::uint64_t left = length;
      // With 100 bytes of a and 50 of b, a chunk of 120 takes all of a and 20 of b, leaving b at
      // offset 20 with length 30.
      while (left > 0 && !sources.empty()) {
        FilePart& front = sources.front();
        const std::uint64_t take = std::min(left, front.length);
        parts.push_back({front.file, front.offset, take});
        front.offset += take;
        front.length -= take;
        left -= take;
        if (front.length == 0) sources.pop_front();
      }
      if (digest) {
        const auto key = digest_key(*digest);
        if (wanted.contains(key)) places_[key].push_back(std::move(parts));
      }
      start += length;
    }
    pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(start));
  };
  std::vector<std::byte> buffer(read_size);
  for (const auto& path : release_order_files(folder)) {
    if (control.abort.load()) return aborted();
    auto file = platform::File::open(path, platform::OpenMode::read, platform::LinkAtPath::refuse);
    if (!file) continue;  // an unreadable file simply offers nothing
    std::uint64_t offset = 0;
    for (;;) {
      auto got = file->read_some(buffer);
      if (!got || *got == 0) break;
      pending.insert(pending.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(*got));
      // Reads that follow on in one file grow its last range: offset 20 with length 30 meets a
      // read at 50.
      if (!sources.empty() && sources.back().file == path && sources.back().offset + sources.back().length == offset) {
        sources.back().length += *got;
      } else {
        sources.push_back({path, offset, *got});
      }
      offset += *got;
      if (progress) progress(*got);
      if (pending.size() >= 2 * max_chunk_size) cut(false);
    }
  }
  cut(true);
  return {};
}

std::optional<std::vector<std::byte>> LocalChunks::read(const ChunkRecord& chunk, platform::Sha256& hasher) const {
  const auto found = places_.find(digest_key(chunk.sha256));
  if (found == places_.end()) return std::nullopt;
  for (const auto& parts : found->second) {
    std::vector<std::byte> bytes(chunk.size);
    std::size_t at = 0;
    bool whole = true;
    for (const auto& part : parts) {
      auto file = platform::File::open(part.file, platform::OpenMode::read, platform::LinkAtPath::refuse);
      // The size test comes before the read so that a part can't write past the buffer.
      if (!file || at + part.length > bytes.size() ||
          !file->read_exact_at(part.offset, std::span<std::byte>(bytes.data() + at, static_cast<std::size_t>(part.length)))) {
        whole = false;
        break;
      }
      at += static_cast<std::size_t>(part.length);
    }
    if (!whole || at != bytes.size()) continue;
    // Only a complete buffer reaches the caller's hasher, so a place that failed leaves nothing in
    // it.
    hasher.update(bytes);
    auto digest = hasher.finish();
    if (digest && *digest == chunk.sha256) return bytes;
  }
  return std::nullopt;
}

}  // namespace ky::content
