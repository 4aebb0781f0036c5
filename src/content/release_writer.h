#pragma once
// Writing a release's files into the installation folder as their bytes
// come, and the journal that lets an interrupted run continue. Each file is
// written under a temporary name beside its place, checked against its size
// and SHA-256 once complete, and only then renamed into place, so a name of
// the release never holds a half-written file. Every folder is opened
// through the installation folder, one name at a time and never through a
// link, as the extraction does.
//
// The journal, ky_arvendel_contenido.part in the folder's top level, is
// written as the partial package is: only appended to, so whatever an
// interruption leaves is a valid record. Its first line is the manifest's
// SHA-256; each later line the index of a file renamed into place.
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/outcome.h"
#include "content/file_digests.h"
#include "content/manifest.h"
#include "platform/file.h"
#include "platform/sha256.h"
#include "platform/unpack_file_system.h"

namespace ky::content {

inline constexpr std::string_view journal_file_name = "ky_arvendel_contenido.part";
// Appended to a file's name while it is written.
inline constexpr std::string_view writing_suffix = ".kypart";

// The files the journal of `folder` says are in place, for this manifest
// (a journal of another manifest says nothing).
std::vector<bool> journal_files_done(const std::filesystem::path& folder, std::string_view manifest_sha256,
                                     std::size_t file_count);

class ReleaseWriter {
 public:
  ReleaseWriter(platform::UnpackFileSystem& file_system, std::filesystem::path target, std::string manifest_sha256,
                bool journal_is_current);

  // Starts writing `file` (replacing its temporary name's leftovers).
  Outcome<void> begin(const FileRecord& file);
  // `bytes` lie in `owner`, which the digest holds until it has them.
  // Files finished earlier whose digests are in by now are renamed.
  Outcome<void> write(std::span<const std::byte> bytes, SharedBytes owner);
  // The file begun last is complete: closed, and once its digest is in,
  // checked, renamed into place, recorded as file `index` in the journal.
  // Files whose digests are in by now are renamed; a failure may be an
  // earlier file's.
  Outcome<void> finish(std::size_t index);
  // Every finished file checked and renamed: the release is in place.
  Outcome<void> complete();
  bool writing() const { return static_cast<bool>(file_); }

  // The journal goes once the release is whole.
  void remove_journal();

 private:
  // A file written and closed, waiting for its digest.
  struct Written {
    std::size_t index = 0;
    const FileRecord* record = nullptr;
    std::shared_ptr<platform::UnpackFolder> folder;
    std::filesystem::path name;
    FileDigests::Job job = 0;
  };

  Outcome<std::shared_ptr<platform::UnpackFolder>> folder_of(const FileRecord& file);
  Outcome<void> journal_line(std::string_view line);
  // Renames the written files in order while their digests are in (all of
  // them, waiting, when `all`).
  Outcome<void> settle(bool all);

  platform::UnpackFileSystem& file_system_;
  std::filesystem::path target_;
  std::string manifest_sha256_;
  bool journal_started_;
  std::shared_ptr<platform::UnpackFolder> top_;
  // The folders of the last way taken, each opened through the one before
  // (shared with the files still waiting to be renamed in them).
  std::vector<std::pair<std::string, std::shared_ptr<platform::UnpackFolder>>> way_;
  std::optional<platform::File> journal_;

  const FileRecord* record_ = nullptr;
  std::shared_ptr<platform::UnpackFolder> folder_;
  std::filesystem::path name_;
  std::unique_ptr<platform::UnpackedFile> file_;
  std::unique_ptr<FileDigests> digests_;
  FileDigests::Job job_ = 0;
  std::uint64_t written_ = 0;
  std::deque<Written> written_files_;
};

}  // namespace ky::content
