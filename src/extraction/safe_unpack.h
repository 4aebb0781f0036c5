#pragma once
// Unpacks tar entries inside one folder and nowhere else. Every entry's path
// goes through the destination rules (entry_path.h); every folder an entry is
// written into is resolved to its real location and must lie inside the real
// location of the installation folder, checked before anything is created in
// it, so no link, old or new, can carry a write outside.
//
// Entry kinds: folders are created and regular files written (replacing a
// non-folder of the same name, keeping execute bits, with the archive's
// modification time). A symbolic link is made only when its target points at
// its own folder or below (link_target_stays_below); a hard link only when
// it names a file this run has already unpacked. Devices, FIFOs and any
// other kind are skipped: nothing is written for them.
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "extraction/tar_reader.h"
#include "platform/unpack_file_system.h"

namespace ky::extraction {

enum class UnpackStatus {
  unpacked,  // written, or the entry names the installation folder itself
  skipped,   // a kind that is not unpacked
  refused,   // the entry's path or link would leave the folder
};

class SafeUnpacker {
 public:
  SafeUnpacker(platform::UnpackFileSystem& file_system, std::filesystem::path target);

  // `path_text` is the entry path as text, for messages. The entry's data is
  // read from `reader` (a file's data is written as it arrives). Errors are
  // the reader's or the file system's, naming the entry.
  Outcome<UnpackStatus> unpack(const TarEntry& entry, std::string_view path_text, TarReader& reader);

 private:
  Outcome<std::filesystem::path> real_folder(std::span<const std::string_view> components,
                                             std::string_view path_text);
  void forget(const std::string& key);

  platform::UnpackFileSystem& file_system_;
  std::filesystem::path target_;
  std::optional<std::filesystem::path> target_real_;
  // Folders ("a/b") known to be real folders inside the target, with their
  // real location. A folder reached through a link is never kept here.
  std::unordered_map<std::string, std::filesystem::path> real_folders_;
  // Files this run wrote, the only ones a hard link may name.
  std::unordered_set<std::string> unpacked_files_;
};

}  // namespace ky::extraction
