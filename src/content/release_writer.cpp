#include "content/release_writer.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <system_error>

#include <fmt/format.h>

#include "common/path_key.h"
#include "extraction/entry_path.h"
#include "transfer/pipelined_sha256.h"

namespace ky::content {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t hash_piece = 1 << 20;

std::int64_t now_unix() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

}  // namespace

std::vector<bool> journal_files_done(const fs::path& folder, std::string_view manifest_sha256, std::size_t file_count) {
  std::vector<bool> done(file_count, false);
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

Outcome<platform::UnpackFolder*> ReleaseWriter::folder_of(const FileRecord& file) {
  if (!top_) {
    auto opened = file_system_.open_target(target_);
    if (!opened) return fail(opened.error(), FailureKind::disk);
    top_ = std::move(*opened);
  }
  const auto components = extraction::destination_components(file.path);
  if (!components || components->empty()) return fail(fmt::format("El contenido contiene una ruta insegura: {}", file.path), FailureKind::refused);
  platform::UnpackFolder* folder = top_.get();
  std::size_t depth = 0;
  for (; depth + 1 < components->size(); ++depth) {
    const std::string name((*components)[depth]);
    if (depth < way_.size() && way_[depth].first == name) {
      folder = way_[depth].second.get();
      continue;
    }
    way_.resize(depth);
    const fs::path component = path_from_utf8(name);
    if (auto made = folder->create_directory(component); !made) {
      return fail(fmt::format("No se pudo crear la carpeta {}: {}", file.path, made.error()), FailureKind::disk);
    }
    auto opened = folder->open_folder(component);
    if (!opened) return fail(fmt::format("No se pudo abrir la carpeta de {}: {}", file.path, opened.error()), FailureKind::disk);
    way_.emplace_back(name, std::move(*opened));
    folder = way_.back().second.get();
  }
  if (depth < way_.size()) way_.resize(depth);
  name_ = path_from_utf8(components->back());
  return folder;
}

Outcome<void> ReleaseWriter::begin(const FileRecord& file) {
  auto folder = folder_of(file);
  if (!folder) return fail(folder.error());
  folder_ = *folder;
  record_ = &file;
  fs::path temporary = name_;
  temporary += path_from_utf8(writing_suffix);
  auto created = folder_->create_file(temporary, file.executable);
  if (!created) return fail(fmt::format("No se pudo escribir {}: {}", file.path, created.error()), FailureKind::disk);
  file_ = std::move(*created);
  if (!hasher_) {
    // The digest is worked out beside the writes, on a thread of its own.
    auto hasher = transfer::PipelinedSha256::make(hash_piece);
    if (!hasher) return fail(hasher.error());
    hasher_ = std::move(*hasher);
  }
  written_ = 0;
  return {};
}

Outcome<void> ReleaseWriter::write(std::span<const std::byte> bytes) {
  if (auto written = file_->write(bytes); !written) {
    return fail(fmt::format("No se pudo escribir {}: {}", record_->path, written.error()), FailureKind::disk);
  }
  // In pieces of the hasher's buffer size, so its spare buffers never grow
  // to a whole chunk.
  for (std::size_t at = 0; at < bytes.size(); at += hash_piece) {
    hasher_->update(bytes.subspan(at, std::min(hash_piece, bytes.size() - at)));
  }
  written_ += bytes.size();
  return {};
}

Outcome<void> ReleaseWriter::finish(std::size_t index) {
  const FileRecord& file = *record_;
  auto finished = file_->finish(now_unix());
  file_.reset();
  if (!finished) return fail(fmt::format("No se pudo escribir {}: {}", file.path, finished.error()), FailureKind::disk);
  auto digest = hasher_->finish();
  if (!digest) return fail(digest.error());
  if (written_ != file.size || *digest != file.sha256) {
    return fail(fmt::format("El archivo {} no coincide con el publicado tras escribirlo.", file.path),
                FailureKind::damaged_package);
  }
  fs::path temporary = name_;
  temporary += path_from_utf8(writing_suffix);
  if (auto renamed = folder_->rename_file(temporary, name_); !renamed) {
    return fail(fmt::format("No se pudo colocar {}: {}", file.path, renamed.error()), FailureKind::disk);
  }
  // The journal is a help for the next run, never the reason this one fails.
  if (!journal_started_) {
    journal_started_ = journal_line(manifest_sha256_).has_value();
  }
  if (journal_started_) (void)journal_line(std::to_string(index));
  return {};
}

Outcome<void> ReleaseWriter::journal_line(std::string_view line) {
  const fs::path path = target_ / path_from_utf8(journal_file_name);
  if (!journal_) {
    // A journal of another manifest is started afresh.
    auto opened = platform::File::open(path, journal_started_ ? platform::OpenMode::append
                                                              : platform::OpenMode::create_truncate,
                                       platform::LinkAtPath::refuse);
    if (!opened) return fail(opened.error());
    journal_.emplace(std::move(*opened));
  }
  const std::string text = std::string(line) + '\n';
  return journal_->write_all(platform::as_bytes(text));
}

void ReleaseWriter::remove_journal() {
  journal_.reset();
  std::error_code ignored;
  fs::remove(target_ / path_from_utf8(journal_file_name), ignored);
}

}  // namespace ky::content
