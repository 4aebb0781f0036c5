/*
 * Writes release files under temporary names, verifies them and renames them into place, keeping a
 * journal of the finished ones. For each file the caller runs begin, any number of writes, then
 * finish; complete must follow the last file. Digests are computed beside the writing, so finished
 * files wait in a queue, and settle checks, renames and journals them in that order. The file
 * records are held by pointer and must outlive the writer's use of them.
 */
#include "content/release_writer.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <system_error>

#include <fmt/format.h>

#include "common/path_key.h"
#include "extraction/entry_path.h"

namespace ky::content {
namespace {

namespace fs = std::filesystem;

std::int64_t now_unix() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

}  // namespace

// An unreadable journal, or one with another manifest's digest in its first line, yields all
// false, so nothing counts as done.
std::vector<bool> journal_files_done(const fs::path& folder, std::string_view manifest_sha256, std::size_t file_count) {
  std::vector<bool> done(file_count, false);
  // Reads at most 64 MiB.
  auto text = platform::read_whole_file(folder / path_from_utf8(journal_file_name), 64ull << 20);
  if (!text) return done;
  std::string_view rest = *text;
  const auto line = [&rest]() -> std::optional<std::string_view> {
    const auto end = rest.find('\n');
    // A last line without its end was cut short by an interruption.
    if (end == std::string_view::npos) return std::nullopt;
    const auto found = rest.substr(0, end);
    rest.remove_prefix(end + 1);
    return found;
  };
  const auto header = line();
  if (!header || *header != manifest_sha256) return done;
  while (const auto entry = line()) {
    std::size_t index = 0;
    const auto [end, error] = std::from_chars(entry->data(), entry->data() + entry->size(), index);
    // The whole line must be a number below the file count. With 10 files, `7` marks file 7, while
    // `7x`, `10` and an empty line are ignored; a repeated index changes nothing.
    if (error == std::errc() && end == entry->data() + entry->size() && index < file_count) done[index] = true;
  }
  return done;
}

ReleaseWriter::ReleaseWriter(platform::UnpackFileSystem& file_system, fs::path target, std::string manifest_sha256,
                             bool journal_is_current)
    : file_system_(file_system),
      target_(std::move(target)),
      manifest_sha256_(std::move(manifest_sha256)),
      journal_started_(journal_is_current) {}

// Opens the file's parent folder one component at a time, creating what is missing, and leaves the
// last component in `name_`. Folders shared with the previous file are reused: going from `a/b/x`
// to `a/c/y` keeps `a`, drops `b` and opens `c`.
Outcome<std::shared_ptr<platform::UnpackFolder>> ReleaseWriter::folder_of(const FileRecord& file) {
  if (!top_) {
    auto opened = file_system_.open_target(target_);
    if (!opened) return fail(opened.error(), FailureKind::disk);
    top_ = std::move(*opened);
  }
  const auto components = extraction::destination_components(file.path);
  if (!components || components->empty()) return fail(fmt::format("El contenido contiene una ruta insegura: {}", file.path), FailureKind::refused);
  std::shared_ptr<platform::UnpackFolder> folder = top_;
  std::size_t depth = 0;
  for (; depth + 1 < components->size(); ++depth) {
    const std::string name((*components)[depth]);
    if (depth < way_.size() && way_[depth].first == name) {
      folder = way_[depth].second;
      continue;
    }
    // From the first differing name on, the remembered folders belong to another branch and must
    // go before the new one is added.
    way_.resize(depth);
    const fs::path component = path_from_utf8(name);
    if (auto made = folder->create_directory(component); !made) {
      return fail(fmt::format("No se pudo crear la carpeta {}: {}", file.path, made.error()), FailureKind::disk);
    }
    auto opened = folder->open_folder(component);
    if (!opened) return fail(fmt::format("No se pudo abrir la carpeta de {}: {}", file.path, opened.error()), FailureKind::disk);
    way_.emplace_back(name, std::move(*opened));
    folder = way_.back().second;
  }
  // The new file may lie higher than the last: after `a/b/x`, the file `a/y` leaves only `a`
  // remembered.
  if (depth < way_.size()) way_.resize(depth);
  name_ = path_from_utf8(components->back());
  return folder;
}

Outcome<void> ReleaseWriter::begin(const FileRecord& file) {
  auto folder = folder_of(file);
  if (!folder) return fail(folder.error());
  folder_ = std::move(*folder);
  // Kept as a pointer, not a copy; finish and settle still read it after this call returns.
  record_ = &file;
  fs::path temporary = name_;
  temporary += path_from_utf8(writing_suffix);
  auto created = folder_->create_file(temporary, file.executable);
  if (!created) return fail(fmt::format("No se pudo escribir {}: {}", file.path, created.error()), FailureKind::disk);
  file_ = std::move(*created);
  if (!digests_) {
    auto digests = FileDigests::make();
    if (!digests) return fail(digests.error());
    digests_ = std::move(*digests);
  }
  job_ = digests_->start();
  written_ = 0;
  return {};
}

// The same bytes go to the file and to the digest job, without a copy. The digest may read them
// later, which is why it is given `owner`.
Outcome<void> ReleaseWriter::write(std::span<const std::byte> bytes, SharedBytes owner) {
  if (auto written = file_->write(bytes); !written) {
    return fail(fmt::format("No se pudo escribir {}: {}", record_->path, written.error()), FailureKind::disk);
  }
  digests_->add(job_, std::move(owner), bytes);
  written_ += bytes.size();
  // Files finished earlier are renamed as soon as their digests are in,
  // not only when the next file ends: a large file's minutes of writing
  // would otherwise keep them out of the journal.
  return settle(false);
}

// Moving `file_` into the closing step makes writing() false at once, though the close itself may
// run later. The modification time is the moment of this call.
Outcome<void> ReleaseWriter::finish(std::size_t index) {
  const FileRecord& file = *record_;
  // Closed on the digest's thread: a close that waits holds up no writing.
  digests_->close(job_, [opened = std::shared_ptr<platform::UnpackedFile>(std::move(file_)), &file,
                         modified = now_unix()]() -> Outcome<void> {
    if (auto finished = opened->finish(modified); !finished) {
      return fail(fmt::format("No se pudo escribir {}: {}", file.path, finished.error()), FailureKind::disk);
    }
    return {};
  });
  written_files_.push_back({index, record_, std::move(folder_), name_, job_});
  // A wrong length is reported without waiting for the digest.
  if (written_ != file.size) {
    return fail(fmt::format("El archivo {} no coincide con el publicado tras escribirlo.", file.path),
                FailureKind::damaged_package);
  }
  return settle(false);
}

Outcome<void> ReleaseWriter::complete() { return settle(true); }

// Works from the front of the queue only, so a file whose digest is ready still waits behind an
// earlier one that isn't. With `all` set, wait blocks until each digest is in.
Outcome<void> ReleaseWriter::settle(bool all) {
  while (!written_files_.empty() && (all || digests_->ready(written_files_.front().job))) {
    Written done = std::move(written_files_.front());
    written_files_.pop_front();
    const FileRecord& file = *done.record;
    auto digest = digests_->wait(done.job);
    if (!digest) return fail(digest.error());
    // On a mismatch the file keeps its temporary name, and neither the rename nor the journal
    // entry happens.
    if (*digest != file.sha256) {
      return fail(fmt::format("El archivo {} no coincide con el publicado tras escribirlo.", file.path),
                  FailureKind::damaged_package);
    }
    fs::path temporary = done.name;
    temporary += path_from_utf8(writing_suffix);
    if (auto renamed = done.folder->rename_file(temporary, done.name); !renamed) {
      return fail(fmt::format("No se pudo colocar {}: {}", file.path, renamed.error()), FailureKind::disk);
    }
    // The journal is a help for the next run, never the reason this one fails.
    if (!journal_started_) {
      // The first line must be the manifest's digest, since a reader ignores a journal without it.
      // If that can't be written, the flag stays false and the next file tries again.
      journal_started_ = journal_line(manifest_sha256_).has_value();
    }
    // Written only after the rename, so an interruption between the two leaves a file in place but
    // unrecorded, never one recorded but missing.
    if (journal_started_) (void)journal_line(std::to_string(done.index));
  }
  return {};
}

Outcome<void> ReleaseWriter::journal_line(std::string_view line) {
  const fs::path path = target_ / path_from_utf8(journal_file_name);
  // Opened at the first line and kept open. A journal of this manifest is appended to, which keeps
  // the entries of the earlier run.
  if (!journal_) {
    // A journal of another manifest is started afresh.
    auto opened = platform::File::open(path, journal_started_ ? platform::OpenMode::append
                                                              : platform::OpenMode::create_truncate,
                                       platform::LinkAtPath::refuse);
    if (!opened) return fail(opened.error());
    journal_.emplace(std::move(*opened));
  }
  // The line end goes out with the text, because a reader drops a last line that lacks it.
  const std::string text = std::string(line) + '\n';
  return journal_->write_all(platform::as_bytes(text));
}

void ReleaseWriter::remove_journal() {
  // Closed before it is removed, as Windows may refuse to delete an open file.
  journal_.reset();
  std::error_code ignored;
  fs::remove(target_ / path_from_utf8(journal_file_name), ignored);
}

}  // namespace ky::content
