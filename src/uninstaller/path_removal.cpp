#include "uninstaller/path_removal.h"

#include <algorithm>
#include <system_error>
#include <utility>

#include "common/path_key.h"

namespace ky::uninstaller {
namespace {

namespace fs = std::filesystem;
namespace attribute = platform::file_attribute;

bool is_link(std::uint32_t word) { return (word & attribute::reparse_point) != 0; }
bool is_real_folder(std::uint32_t word) { return !is_link(word) && (word & attribute::directory) != 0; }

Outcome<void> collect_into(const fs::path& folder, const RemovalPorts& ports, std::vector<fs::path>& out) {
  return pipeline::for_each_entry(folder, ports, [&](fs::path entry) -> Outcome<void> {
    const auto word = ports.files.own_attributes(entry);
    if (!word) return fail(word.error());
    if (!*word) return {};  // gone since the listing
    if (is_real_folder(**word)) return collect_into(entry, ports, out);
    out.push_back(std::move(entry));
    return {};
  });
}

// Every real folder below `folder`; what cannot be looked at is left out.
void gather_folders(const fs::path& folder, const RemovalPorts& ports, std::vector<fs::path>& out) {
  auto listing = ports.files.list_folder(folder);
  if (!listing) return;
  for (;;) {
    auto entry = (*listing)->next();
    if (!entry || !*entry) return;
    const auto word = ports.files.own_attributes(**entry);
    if (!word || !*word || !is_real_folder(**word)) continue;
    out.push_back(**entry);
    gather_folders(**entry, ports, out);
  }
}

std::size_t depth(const fs::path& path) { return static_cast<std::size_t>(std::distance(path.begin(), path.end())); }

bool is_separator(char ch) { return ch == '\\' || ch == '/'; }
bool is_ascii_letter(char ch) { return (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z'); }
bool starts_with_drive(std::string_view part) { return part.size() >= 2 && is_ascii_letter(part[0]) && part[1] == ':'; }

}  // namespace

Outcome<void> remove_path_tree(const fs::path& path, const RemovalPorts& ports) {
  // The clean repair's removal, in the uninstaller's own words.
  return pipeline::remove_path(path, ports,
                               {.unlock = "No se pudo habilitar {}: {}", .link = "No se pudo eliminar {}: {}"});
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

Outcome<std::vector<fs::path>> collect_files(const fs::path& folder, const RemovalPorts& ports) {
  std::vector<fs::path> files;
  if (auto walked = collect_into(folder, ports, files); !walked) return fail(walked.error());
  return files;
}

void prune_empty_folders(const fs::path& folder, const RemovalPorts& ports) {
  std::vector<fs::path> folders;
  gather_folders(folder, ports, folders);
  // Deepest first, so that a folder's subfolders have had their turn before
  // its own; ties in path order, so that every run goes the same way.
  std::ranges::sort(folders, [](const fs::path& a, const fs::path& b) {
    const auto depth_a = depth(a);
    const auto depth_b = depth(b);
    return depth_a != depth_b ? depth_a > depth_b : a < b;
  });
  for (const auto& path : folders) (void)ports.files.remove_empty_folder(path);
}

bool LinkedWay::through_link(const fs::path& relative) {
  fs::path way;
  fs::path last;
  for (const auto& part : relative) {
    if (!last.empty()) {
      way /= last;
      auto [known, added] = linked_.try_emplace(way, true);
      if (added) {
        const auto word = ports_.files.own_attributes(folder_ / way);
        known->second = !word || (*word && is_link(**word));
      }
      if (known->second) return true;
    }
    last = part;
  }
  return false;
}

std::optional<std::uint64_t> own_size(const fs::path& path) {
  std::error_code error;
  const auto status = fs::symlink_status(path, error);
  if (error || status.type() == fs::file_type::not_found) return std::nullopt;
  if (status.type() != fs::file_type::regular) return 0;
  const auto size = fs::file_size(path, error);
  if (error) return std::nullopt;
  return static_cast<std::uint64_t>(size);
}

}  // namespace ky::uninstaller
