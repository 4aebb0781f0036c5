#include "removal/path_removal.h"

#include <algorithm>
#include <system_error>
#include <utility>

#include "common/path_key.h"
#include "common/text.h"
#include "platform/file.h"
#include "removal/folder_walk.h"

#include <fmt/format.h>
#include <memory>
#include <variant>

namespace ky::removal {
namespace {

namespace fs = std::filesystem;
namespace attribute = platform::file_attribute;

bool is_link(std::uint32_t word) { return (word & attribute::reparse_point) != 0; }
bool is_real_folder(std::uint32_t word) { return !is_link(word) && (word & attribute::directory) != 0; }

// Gathers every entry that is not a real folder, as a path below `base`.
class FileCollector final : public TreeVisitor {
 public:
  FileCollector(const fs::path& base, std::vector<fs::path>& out) : base_(base), out_(out) {}
  Outcome<bool> entry(platform::OpenFolder&, const fs::path&, std::uint32_t word, const fs::path& relative) override {
    if (is_real_folder(word)) return true;
    out_.push_back(base_ / relative);
    return false;
  }
  Outcome<void> left(platform::OpenFolder&, const fs::path&, const fs::path&) override { return {}; }

 private:
  const fs::path& base_;
  std::vector<fs::path>& out_;
};

// Removes each real folder the walk leaves, when it is empty by then.
class EmptyFolderPruner final : public TreeVisitor {
 public:
  Outcome<bool> entry(platform::OpenFolder&, const fs::path&, std::uint32_t word, const fs::path&) override {
    return is_real_folder(word);
  }
  Outcome<void> left(platform::OpenFolder& folder, const fs::path& name, const fs::path&) override {
    (void)folder.remove_empty_folder(name);
    return {};
  }
};

// The clean repair's removal, in the uninstaller's own words.
constexpr RemovalTexts uninstaller_texts = {.unlock = "No se pudo habilitar {}: {}",
                                                      .link = "No se pudo eliminar {}: {}"};

bool is_separator(char ch) { return ch == '\\' || ch == '/'; }
bool is_ascii_letter(char ch) { return (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z'); }
bool starts_with_drive(std::string_view part) { return part.size() >= 2 && is_ascii_letter(part[0]) && part[1] == ':'; }

}  // namespace

Outcome<void> remove_path_tree(const fs::path& path, const RemovalPorts& ports) {
  return remove_path(path, ports, uninstaller_texts);
}

std::optional<fs::path> safe_relative_path(std::string_view entry) {
  // A leading separator is a root (or, doubled, a share); a letter and a
  // colon is a drive, on every system alike, so that a manifest means the
  // same thing wherever it is read. A drive form is refused anywhere, not
  // only first: joined to a path, the system would take it as a new root.
  // A NUL byte would end the path early.
  if (!entry.empty() && is_separator(entry.front())) return std::nullopt;
  if (entry.find('\0') != std::string_view::npos) return std::nullopt;
  fs::path result;
  std::size_t start = 0;
  while (start <= entry.size()) {
    std::size_t end = start;
    while (end < entry.size() && !is_separator(entry[end])) ++end;
    const std::string_view part = entry.substr(start, end - start);
    if (part == ".." || starts_with_drive(part)) return std::nullopt;
    if (!part.empty() && part != ".") result /= path_from_utf8(part);
    start = end + 1;
  }
  if (result.empty() || result.has_root_path()) return std::nullopt;
  return result;
}

Outcome<void> remove_below(platform::OpenFolder& root, const fs::path& relative, FolderAtName at_name) {
  std::vector<fs::path> parts(relative.begin(), relative.end());
  if (parts.empty()) return {};
  std::vector<std::unique_ptr<platform::OpenFolder>> way;
  platform::OpenFolder* folder = &root;
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    auto opened = folder->open_folder(parts[i]);
    if (!opened) {
      return fail(fmt::format("No se pudo leer {}: {}", path_to_utf8_lossy(folder->path() / parts[i]),
                              opened.error()));
    }
    // Behind a link, or gone: nothing of this installation's own tree.
    if (!std::holds_alternative<std::unique_ptr<platform::OpenFolder>>(*opened)) return {};
    way.push_back(std::move(std::get<std::unique_ptr<platform::OpenFolder>>(*opened)));
    folder = way.back().get();
  }
  return remove_entry(*folder, parts.back(), uninstaller_texts, at_name);
}

Outcome<std::vector<fs::path>> collect_files(const fs::path& folder, const RemovalPorts& ports) {
  auto root = ports.files.open_folder(folder);
  if (!root) return fail(fmt::format("No se pudo leer {}: {}", path_to_utf8_lossy(folder), root.error()));
  std::vector<fs::path> files;
  FileCollector collector(folder, files);
  if (auto walked = walk_below(**root, collector); !walked) return fail(walked.error());
  return files;
}

void remove_if_empty_folder(const fs::path& folder, const RemovalPorts& ports) {
  if (!folder.has_filename() || !folder.has_parent_path()) return;
  auto parent = ports.files.open_folder(folder.parent_path());
  if (!parent) return;
  const auto word = (*parent)->attributes(folder.filename());
  if (!word || !*word || !is_real_folder(**word)) return;
  (void)(*parent)->remove_empty_folder(folder.filename());
}

void prune_empty_folders(const fs::path& folder, const RemovalPorts& ports) {
  auto root = ports.files.open_folder(folder);
  if (!root) return;
  EmptyFolderPruner pruner;
  (void)walk_below(**root, pruner, Unreadable::skip);
}

bool LinkedWay::through_link(const fs::path& relative) {
  fs::path way;
  fs::path last;
  for (const auto& part : relative) {
    if (!last.empty()) {
      way /= last;
      auto [known, added] = ways_.try_emplace(way, Way::real_folder);
      if (added) known->second = look_at(way);
      if (known->second == Way::link) return true;
      if (known->second == Way::missing) return false;  // nothing lies below
    }
    last = part;
  }
  return false;
}

LinkedWay::Way LinkedWay::look_at(const fs::path& way) const {
  auto word = entry_at(folder_ / way, {.files = files_});
  if (!word) return Way::link;  // cannot be looked at: not taken as ours
  if (!*word) return Way::missing;
  return is_link(**word) ? Way::link : Way::real_folder;
}

std::optional<std::uint64_t> own_size(const fs::path& path, const RemovalPorts& ports) {
  auto word = entry_at(path, ports);
  if (!word || !*word) return std::nullopt;
  if (is_link(**word) || (**word & attribute::directory) != 0) return 0;
  auto file = platform::File::open(path, platform::OpenMode::read, platform::LinkAtPath::refuse);
  if (!file) return std::nullopt;
  auto size = file->size();
  if (!size) return std::nullopt;
  return *size;
}

}  // namespace ky::removal
