#include "common/path_parts.h"

#include <algorithm>
#include <string_view>

namespace ky {
namespace {

bool is_separator(std::filesystem::path::value_type ch) {
  return ch == '/' || ch == std::filesystem::path::preferred_separator;
}

// \\server on Windows: the share that follows belongs to the root. In the
// verbatim forms \\?\C: and \\?\UNC\server\share the drive, or "UNC" with
// server and share, do too.
std::size_t names_in_root(const std::filesystem::path& root_name,
                          const std::vector<std::filesystem::path>& components) {
  const auto& text = root_name.native();
  if (text.size() < 3 || !is_separator(text[0]) || !is_separator(text[1])) return 0;
  const bool verbatim = text.size() == 3 && (text[2] == '?' || text[2] == '.');
  if (verbatim && !components.empty() && components.front() == "UNC") return 3;
  return 1;
}

}  // namespace

PathParts split_path(const std::filesystem::path& path) {
  PathParts parts;
  parts.root = path.root_path();
  std::vector<std::filesystem::path> names;
  for (const auto& component : path.relative_path()) {
    if (component.empty() || component == ".") continue;
    names.push_back(component);
  }
  const std::size_t in_root = std::min(names_in_root(path.root_name(), names), names.size());
  for (std::size_t i = 0; i < in_root; ++i) parts.root /= names[i];
  parts.components.assign(names.begin() + static_cast<std::ptrdiff_t>(in_root), names.end());
  return parts;
}

std::optional<std::filesystem::path> parent_folder(const std::filesystem::path& path) {
  const PathParts parts = split_path(path);
  if (parts.components.empty()) return std::nullopt;
  std::filesystem::path parent = parts.root;
  for (std::size_t i = 0; i + 1 < parts.components.size(); ++i) parent /= parts.components[i];
  return parent;
}

std::optional<std::filesystem::path> last_name(const std::filesystem::path& path) {
  const PathParts parts = split_path(path);
  if (parts.components.empty() || parts.components.back() == "..") return std::nullopt;
  return parts.components.back();
}

std::size_t ordinary_name_count(const std::filesystem::path& path) {
  std::size_t count = 0;
  for (const auto& component : split_path(path).components) {
    if (component != "..") ++count;
  }
  return count;
}

}  // namespace ky
