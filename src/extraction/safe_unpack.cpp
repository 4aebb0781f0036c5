#include "extraction/safe_unpack.h"

#include <algorithm>

#include <fmt/format.h>

#include "common/path_key.h"
#include "common/text.h"
#include "extraction/entry_path.h"
#include "extraction/extract_package.h"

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

// `name` as exactly one path component. A name the system would read as
// more than that (a drive such as "C:" on Windows) gives nullopt.
std::optional<std::filesystem::path> single_name(std::string_view name) {
  std::filesystem::path part = path_from_utf8(name);
  if (part.has_root_name() || part.has_root_directory() || std::distance(part.begin(), part.end()) != 1) {
    return std::nullopt;
  }
  return part;
}

}  // namespace

SafeUnpacker::SafeUnpacker(platform::UnpackFileSystem& file_system, std::filesystem::path target)
    : file_system_(file_system), target_(std::move(target)), closer_(file_system.parallel_closes()) {}

Outcome<platform::UnpackFolder*> SafeUnpacker::folder_at(std::span<const std::string_view> components,
                                                          std::string_view path_text) {
  if (!target_folder_) {
    auto opened = file_system_.open_target(target_);
    if (!opened) {
      return fail(fmt::format("No se pudo abrir la carpeta de instalación {}: {}", path_to_utf8_lossy(target_),
                              opened.error()),
                  FailureKind::disk);
    }
    target_folder_ = std::move(*opened);
  }
  // Keep the part of the last way this entry shares.
  std::size_t shared = 0;
  while (shared < way_.size() && shared < components.size() && way_[shared].first == components[shared]) ++shared;
  way_.resize(shared);

  for (std::size_t level = shared; level < components.size(); ++level) {
    platform::UnpackFolder& parent = level == 0 ? *target_folder_ : *way_[level - 1].second;
    const auto name = single_name(components[level]);
    if (!name) {
      return fail(fmt::format("El paquete contiene un nombre que no es válido: {} (en {})", components[level],
                              path_text),
                  FailureKind::broken_release);
    }
    const auto shown = [&] { return path_to_utf8_lossy(parent.path() / *name); };
    if (auto made = parent.create_directory(*name); !made) {
      return fail(fmt::format("No se pudo crear la carpeta {} para {}: {}", shown(), path_text, made.error()),
                  FailureKind::disk);
    }
    auto opened = parent.open_folder(*name);
    if (!opened) {
      return fail(fmt::format("No se extrae {}: {} no es una carpeta real: {}", path_text, shown(), opened.error()),
                  FailureKind::refused);
    }
    way_.emplace_back(std::string(components[level]), std::move(*opened));
  }
  return way_.empty() || components.empty() ? target_folder_.get() : way_[components.size() - 1].second.get();
}

Outcome<UnpackStatus> SafeUnpacker::unpack(const TarEntry& entry, std::string_view path_text, TarReader& reader) {
  const auto components = destination_components(path_text);
  if (!components) return UnpackStatus::refused;
  if (entry.kind == EntryKind::other) return UnpackStatus::skipped;
  if (components->empty()) return UnpackStatus::unpacked;  // the folder itself: nothing to write
  if (auto earlier = names_.add(*components)) {
    return fail(fmt::format("El paquete contiene dos nombres que Windows toma por el mismo archivo: {} y {}", *earlier,
                            path_text),
                FailureKind::broken_release);
  }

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
  // A name still being closed from an earlier entry is let go first.
  closer_.wait_for(join_key(all));
  const auto name = single_name(all.back());
  if (!name) return UnpackStatus::refused;
  auto found = folder_at(all.first(all.size() - 1), path_text);
  if (!found) return fail(found.error());
  platform::UnpackFolder& folder = **found;
  const std::string key = join_key(all);
  const std::string destination = path_to_utf8_lossy(folder.path() / *name);
  const auto failed = [&](const std::string& error) {
    return fail(fmt::format("No se pudo extraer {} en {}: {}", path_text, destination, error), FailureKind::disk);
  };

  switch (entry.kind) {
    case EntryKind::directory: {
      if (auto made = folder.create_directory(*name); !made) return failed(made.error());
      if (auto timed = folder.set_modified_time(*name, entry.modified); !timed) {
        return failed(timed.error());
      }
      return UnpackStatus::unpacked;
    }
    case EntryKind::file: {
      auto file = folder.create_file(*name, (entry.mode & 0111) != 0);
      if (!file) return failed(file.error());
      for (;;) {
        auto piece = reader.read_data();
        if (!piece) return fail(package_read_failure(piece.error()));
        if (piece->empty()) break;
        if (auto written = (*file)->write(*piece); !written) return failed(written.error());
      }
      closer_.close(std::move(*file), entry.modified,
                    [text = std::string(path_text), destination](const std::string& error) {
                      return Failure(fmt::format("No se pudo extraer {} en {}: {}", text, destination, error),
                                     FailureKind::disk);
                    },
                    key);
      unpacked_files_.insert(key);
      return UnpackStatus::unpacked;
    }
    case EntryKind::symlink: {
      unpacked_files_.erase(key);
      if (auto made = folder.create_symlink(*name, link_text); !made) return failed(made.error());
      return UnpackStatus::unpacked;
    }
    case EntryKind::hard_link: {
      const std::span<const std::string_view> from(*source);
      if (join_key(from) == key) return UnpackStatus::unpacked;  // a link to itself: already there
      closer_.wait_for(join_key(from));
      const auto existing = single_name(from.back());
      if (!existing) return UnpackStatus::refused;
      // The source's folder is opened on its own way, which replaces the
      // shared one: the destination's folder is opened again after it.
      auto source_found = folder_at(from.first(from.size() - 1), path_text);
      if (!source_found) return fail(source_found.error());
      platform::UnpackFolder* source_folder = *source_found;
      const auto source_way = std::move(way_);  // keeps the source's folder open
      way_.clear();
      auto destination_found = folder_at(all.first(all.size() - 1), path_text);
      if (!destination_found) return fail(destination_found.error());
      if (auto made = (*destination_found)->create_hard_link(*source_folder, *existing, *name); !made) {
        return failed(made.error());
      }
      unpacked_files_.insert(key);
      return UnpackStatus::unpacked;
    }
    case EntryKind::other: break;
  }
  return UnpackStatus::skipped;
}

}  // namespace ky::extraction
