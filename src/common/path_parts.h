#pragma once
// A path taken apart the way the folder rules read it: its root, then its
// name components, with empty and "." components dropped, so that
// C:\Juegos\Cliente\ and C:\Juegos\.\Cliente have the same parent and the
// same last name as C:\Juegos\Cliente.
#include <cstddef>
#include <filesystem>
#include <optional>
#include <vector>

namespace ky {

struct PathParts {
  // Drive, share or "/" with its separator; empty for a relative path.
  std::filesystem::path root;
  // Every remaining component in order, ".." included.
  std::vector<std::filesystem::path> components;
};

PathParts split_path(const std::filesystem::path& path);

// The path without its last component; nullopt for a bare root or an empty
// path. The parent of a single relative name is the empty path.
std::optional<std::filesystem::path> parent_folder(const std::filesystem::path& path);

// The last component; nullopt when there is none or it is "..".
std::optional<std::filesystem::path> last_name(const std::filesystem::path& path);

// Components below the root that name a folder or file (".." does not).
std::size_t ordinary_name_count(const std::filesystem::path& path);

}  // namespace ky
