#pragma once
// Unpacks tar entries inside one folder and nowhere else. Every entry's path
// goes through the destination rules (entry_path.h); every folder an entry is
// written into is opened through the installation folder, one name at a
// time, each through the folder held open before it and never through a
// link, so no link, old or new, planted before the run or during it, can
// carry a write outside. A write whose way passes a link is refused.
//
// Entry kinds: folders are created and regular files written (replacing a
// non-folder of the same name, keeping execute bits, with the archive's
// modification time). A symbolic link is made only when its target points at
// its own folder or below (link_target_stays_below); a hard link only when
// it names a file this run has already unpacked. Devices, FIFOs and any
// other kind are skipped: nothing is written for them. Two paths that differ
// only in case, or by an 8.3 alias, end the run (name_collisions.h).
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <memory>
#include <utility>
#include <unordered_set>
#include <vector>

#include "extraction/file_closer.h"
#include "extraction/name_collisions.h"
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
  // The first file that could not be closed, once its close has run.
  std::optional<Failure> close_failure() { return closer_.failure(); }
  // Every file written is closed; the first failure, if any.
  Outcome<void> finish() { return closer_.drain(); }

 private:
  // The open folder `components` name below the target, created where
  // missing.
  Outcome<platform::UnpackFolder*> folder_at(std::span<const std::string_view> components, std::string_view path_text);

  platform::UnpackFileSystem& file_system_;
  std::filesystem::path target_;
  std::unique_ptr<platform::UnpackFolder> target_folder_;
  // The folders of the last way taken, each open through the one before:
  // entries of one folder mostly follow each other, so they share them.
  std::vector<std::pair<std::string, std::unique_ptr<platform::UnpackFolder>>> way_;
  // Files this run wrote, the only ones a hard link may name.
  std::unordered_set<std::string> unpacked_files_;
  // Every path of the run, to refuse names one file system takes as one.
  NameCollisions names_;
  // Last: destroyed first, so every close is done before the folders go.
  FileCloser closer_;
};

}  // namespace ky::extraction
