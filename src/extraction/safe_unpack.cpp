#include "extraction/safe_unpack.h"

#include <algorithm>

#include <fmt/format.h>

#include "common/path_key.h"
#include "common/text.h"
#include "extraction/entry_path.h"

namespace ky::extraction {
namespace {

std::string join_key(std::span<const std::string_view> components) {
  std::string key;
  for (const auto part : components) {
    if (!key.empty()) key += '/';
    key += part;
  }
  return key;
}

// `base` with `name` appended as exactly one more component. A name the
// system would read as more than that (a drive such as "C:" on Windows)
// gives nullopt.
std::optional<std::filesystem::path> append_name(const std::filesystem::path& base, std::string_view name) {
  const std::filesystem::path part = path_from_utf8(name);
  if (part.has_root_name() || part.has_root_directory() || std::distance(part.begin(), part.end()) != 1) {
    return std::nullopt;
  }
  return base / part;
}

bool lies_inside(const std::filesystem::path& path, const std::filesystem::path& folder) {
  return std::mismatch(folder.begin(), folder.end(), path.begin(), path.end()).first == folder.end();
}

}  // namespace

SafeUnpacker::SafeUnpacker(platform::UnpackFileSystem& file_system, std::filesystem::path target)
    : file_system_(file_system), target_(std::move(target)) {}

Outcome<std::filesystem::path> SafeUnpacker::real_folder(std::span<const std::string_view> components,
                                                         std::string_view path_text) {
  if (!target_real_) {
    auto real = file_system_.real_path(target_);
    if (!real) return fail(fmt::format("cannot open the folder `{}`: {}", path_to_utf8_lossy(target_), real.error()));
    target_real_ = std::move(*real);
  }
  // Start from the deepest folder already known to be real and inside.
  std::size_t known = components.size();
  std::filesystem::path real = *target_real_;
  for (; known > 0; --known) {
    const auto found = real_folders_.find(join_key(components.first(known)));
    if (found != real_folders_.end()) {
      real = found->second;
      break;
    }
  }
  bool keep = true;
  for (std::size_t level = known; level < components.size(); ++level) {
    const auto folder = append_name(real, components[level]);
    if (!folder) return fail(fmt::format("cannot unpack `{}`: `{}` is not a plain name", path_text, components[level]));
    // `real` is inside the target and has no link in it, so this creates
    // nothing outside.
    if (auto made = file_system_.create_directory(*folder); !made) {
      return fail(fmt::format("failed to create folder `{}` for `{}`: {}", path_to_utf8_lossy(*folder), path_text,
                              made.error()));
    }
    auto resolved = file_system_.real_path(*folder);
    if (!resolved) {
      return fail(fmt::format("failed to resolve folder `{}` for `{}`: {}", path_to_utf8_lossy(*folder), path_text,
                              resolved.error()));
    }
    if (!lies_inside(*resolved, *target_real_)) {
      return fail(fmt::format("refusing to unpack `{}`: folder `{}` leads to `{}`, outside `{}`", path_text,
                              path_to_utf8_lossy(*folder), path_to_utf8_lossy(*resolved),
                              path_to_utf8_lossy(*target_real_)));
    }
    // A folder reached through a link may change when a later entry replaces
    // the link, so only real folders are remembered.
    keep = keep && *resolved == *folder;
    if (keep) real_folders_.emplace(join_key(components.first(level + 1)), *resolved);
    real = std::move(*resolved);
  }
  return real;
}

void SafeUnpacker::forget(const std::string& key) {
  // A non-folder now sits at `key`: whatever was known about a folder there
  // (a link to one) no longer holds.
  if (real_folders_.erase(key) > 0) {
    std::erase_if(real_folders_, [&](const auto& known) {
      return known.first.size() > key.size() && known.first.starts_with(key) && known.first[key.size()] == '/';
    });
  }
  unpacked_files_.erase(key);
}

Outcome<UnpackStatus> SafeUnpacker::unpack(const TarEntry& entry, std::string_view path_text, TarReader& reader) {
  const auto components = destination_components(path_text);
  if (!components) return UnpackStatus::refused;
  if (entry.kind == EntryKind::other) return UnpackStatus::skipped;
  if (components->empty()) return UnpackStatus::unpacked;  // the folder itself: nothing to write

  // Link targets are taken as text, like entry paths, so a link names a file
  // exactly as it was written.
  const std::string link_text = entry.kind == EntryKind::symlink || entry.kind == EntryKind::hard_link
                                    ? utf8_lossy(entry.link_target)
                                    : std::string();
  std::optional<std::vector<std::string_view>> source;
  if (entry.kind == EntryKind::symlink && !link_target_stays_below(link_text)) return UnpackStatus::refused;
  if (entry.kind == EntryKind::hard_link) {
    source = destination_components(link_text);
    if (!source || source->empty() || !unpacked_files_.contains(join_key(*source))) return UnpackStatus::refused;
  }

  const std::span<const std::string_view> all(*components);
  auto folder = real_folder(all.first(all.size() - 1), path_text);
  if (!folder) return fail(folder.error());
  const auto destination = append_name(*folder, all.back());
  if (!destination) return UnpackStatus::refused;
  const std::string key = join_key(all);
  const auto failed = [&](const std::string& error) {
    return fail(fmt::format("failed to unpack `{}` into `{}`: {}", path_text, path_to_utf8_lossy(*destination), error));
  };

  switch (entry.kind) {
    case EntryKind::directory: {
      if (auto made = file_system_.create_directory(*destination); !made) return failed(made.error());
      if (auto timed = file_system_.set_modified_time(*destination, entry.modified); !timed) {
        return failed(timed.error());
      }
      return UnpackStatus::unpacked;
    }
    case EntryKind::file: {
      forget(key);
      auto file = file_system_.create_file(*destination, (entry.mode & 0111) != 0);
      if (!file) return failed(file.error());
      for (;;) {
        auto piece = reader.read_data();
        if (!piece) return fail(piece.error());  // the reader's own text, unchanged
        if (piece->empty()) break;
        if (auto written = (*file)->write(*piece); !written) return failed(written.error());
      }
      if (auto finished = (*file)->finish(entry.modified); !finished) return failed(finished.error());
      unpacked_files_.insert(key);
      return UnpackStatus::unpacked;
    }
    case EntryKind::symlink: {
      forget(key);
      if (auto made = file_system_.create_symlink(*destination, link_text); !made) return failed(made.error());
      return UnpackStatus::unpacked;
    }
    case EntryKind::hard_link: {
      const std::span<const std::string_view> from(*source);
      if (join_key(from) == key) return UnpackStatus::unpacked;  // a link to itself: already there
      auto source_folder = real_folder(from.first(from.size() - 1), path_text);
      if (!source_folder) return fail(source_folder.error());
      const auto existing = append_name(*source_folder, from.back());
      if (!existing) return UnpackStatus::refused;
      forget(key);
      if (auto made = file_system_.create_hard_link(*existing, *destination); !made) return failed(made.error());
      unpacked_files_.insert(key);
      return UnpackStatus::unpacked;
    }
    case EntryKind::other: break;
  }
  return UnpackStatus::skipped;
}

}  // namespace ky::extraction
