#include "removal/entry_removal.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "common/path_key.h"
#include "common/text.h"
#include "removal/folder_walk.h"

namespace ky::removal {
namespace {

namespace fs = std::filesystem;
namespace attribute = platform::file_attribute;

std::string shown(const fs::path& path) { return path_to_utf8_lossy(path); }

bool is_client_executable(std::string_view name) {
  const std::string lowered = ascii_lower(name);
  return lowered == "main.exe" || lowered == "launcher.exe";
}

bool is_link(std::uint32_t word) { return (word & attribute::reparse_point) != 0; }
bool is_folder(std::uint32_t word) { return !is_link(word) && (word & attribute::directory) != 0; }

// Deletes what the walk meets: links as links, files (opened up first when
// read-only), and each folder once the walk has emptied it.
class TreeRemoval final : public TreeVisitor {
 public:
  explicit TreeRemoval(const RemovalTexts& texts) : texts_(texts) {}

  Outcome<bool> entry(platform::OpenFolder& folder, const fs::path& name, std::uint32_t word,
                      const fs::path&) override {
    const fs::path path = folder.path() / name;
    if (is_link(word)) {
      if (auto removed = folder.remove_link(name, (word & attribute::directory) != 0); !removed) {
        return fail(fmt::format(fmt::runtime(texts_.link), shown(path), removed.error()));
      }
      return false;
    }
    if (is_folder(word)) return true;
    if ((word & attribute::read_only) != 0) {
      if (auto opened = folder.make_writable(name); !opened) {
        return fail(fmt::format(fmt::runtime(texts_.unlock), shown(path), opened.error()));
      }
    }
    if (auto removed = folder.remove_file(name); !removed) {
      return fail(fmt::format("No se pudo eliminar {}: {}", shown(path), removed.error()));
    }
    return false;
  }

  Outcome<void> left(platform::OpenFolder& folder, const fs::path& name, const fs::path&) override {
    if (auto removed = folder.remove_empty_folder(name); !removed) {
      return fail(fmt::format("No se pudo eliminar {}: {}", shown(folder.path() / name), removed.error()));
    }
    return {};
  }

 private:
  const RemovalTexts& texts_;
};

}  // namespace

Outcome<platform::OpenedFolder> open_way(const fs::path& folder, const RemovalPorts& ports) {
  auto direct = ports.files.open_folder(folder);
  if (direct) return platform::OpenedFolder(std::move(*direct));
  if (!folder.has_filename() || !folder.has_parent_path() || folder.parent_path() == folder) {
    return fail(direct.error());
  }
  auto above = open_way(folder.parent_path(), ports);
  if (!above) return fail(direct.error());
  auto* held = std::get_if<std::unique_ptr<platform::OpenFolder>>(&*above);
  if (held == nullptr) return platform::OpenedFolder(platform::NothingThere{});
  auto opened = (*held)->open_folder(folder.filename());
  if (!opened) return fail(direct.error());
  if (const auto* other = std::get_if<platform::NotAFolder>(&*opened); other != nullptr && is_link(other->attributes)) {
    return fail(direct.error());
  }
  return opened;
}

Outcome<std::optional<std::uint32_t>> entry_at(const fs::path& path, const RemovalPorts& ports) {
  fs::path whole = path;
  while (!whole.has_filename() && whole.has_relative_path()) whole = whole.parent_path();
  if (!whole.has_filename()) return fail(fmt::format("No se pudo revisar {}: {}", shown(path), "no es una entrada"));
  const fs::path parent = whole.has_parent_path() ? whole.parent_path() : fs::path(".");
  auto folder = open_way(parent, ports);
  if (!folder) return fail(folder.error());
  // Nothing stands below a folder that is missing or is a file.
  auto* held = std::get_if<std::unique_ptr<platform::OpenFolder>>(&*folder);
  if (held == nullptr) return std::optional<std::uint32_t>();
  return (*held)->attributes(whole.filename());
}

Outcome<void> for_each_entry(platform::OpenFolder& folder, const std::function<Outcome<void>(const fs::path&)>& visit) {
  auto listing = folder.list();
  if (!listing) return fail(fmt::format("No se pudo leer {}: {}", shown(folder.path()), listing.error()));
  for (;;) {
    auto entry = (*listing)->next();
    if (!entry) return fail(entry.error());
    if (!*entry) return {};
    if (auto visited = visit(**entry); !visited) return visited;
  }
}

Outcome<void> remove_entry(platform::OpenFolder& parent, const fs::path& name, const RemovalTexts& texts,
                           FolderAtName at_name) {
  const auto word = parent.attributes(name);
  if (!word) return fail(fmt::format("No se pudo revisar {}: {}", shown(parent.path() / name), word.error()));
  if (!*word) return {};
  if (is_folder(**word) && at_name == FolderAtName::leave) return {};
  TreeRemoval removal(texts);
  auto enter = removal.entry(parent, name, **word, name);
  if (!enter) return fail(enter.error());
  if (!*enter) return {};
  return walk_into(parent, name, name, removal);
}

Outcome<void> remove_path(const fs::path& path, const RemovalPorts& ports, const RemovalTexts& texts) {
  fs::path whole = path;
  while (!whole.has_filename() && whole.has_relative_path()) whole = whole.parent_path();
  if (!whole.has_filename()) return fail(fmt::format("No se pudo revisar {}: {}", shown(path), "no es una entrada"));
  const fs::path parent = whole.has_parent_path() ? whole.parent_path() : fs::path(".");
  auto folder = open_way(parent, ports);
  if (!folder) return fail(fmt::format("No se pudo revisar {}: {}", shown(whole), folder.error()));
  // Already gone only when the system says so, never on a guess: nothing
  // stands below a folder that is missing or is a file.
  auto* held = std::get_if<std::unique_ptr<platform::OpenFolder>>(&*folder);
  if (held == nullptr) return {};
  return remove_entry(**held, whole.filename(), texts);
}

Outcome<void> stop_client_processes(const fs::path& folder, const RemovalPorts& ports,
                                    std::chrono::milliseconds exit_wait) {
  // An empty path names no folder. (Its key, like that of a bare "/", would
  // hold every absolute path on the host.)
  if (folder.empty()) return {};
  const auto snapshot = ports.processes.snapshot();
  if (!snapshot) return {};
  const std::string folder_key = ascii_path_key(folder);
  std::vector<std::unique_ptr<platform::OpenedProcess>> ending;
  std::optional<fs::path> out_of_reach;
  for (const auto& entry : *snapshot) {
    if (!is_client_executable(entry.executable_name)) continue;
    auto process = ports.processes.open(entry.id);
    if (!process) continue;
    const auto image = (*process)->image_path();
    if (!image || !key_lies_inside(ascii_path_key(*image), folder_key)) continue;
    const auto ended = (*process)->terminate(0);
    if (ended && !*ended && !out_of_reach) out_of_reach = *image;
    if (ended && *ended) ending.push_back(std::move(*process));
  }
  // Each one ended is waited for, until it is gone or the time is up.
  const auto deadline = std::chrono::steady_clock::now() + exit_wait;
  for (const auto& process : ending) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    (void)process->wait_for_exit(std::max(left, std::chrono::milliseconds(0)));
  }
  if (out_of_reach) {
    return fail(fmt::format("El cliente se está ejecutando como administrador y no se puede cerrar desde aquí: {}. "
                            "Ciérralo y vuelve a intentarlo.",
                            shown(*out_of_reach)),
                FailureKind::refused);
  }
  return {};
}

Outcome<void> empty_folder_except(platform::OpenFolder& folder, std::span<const fs::path> keep) {
  std::vector<std::string> kept_keys;
  for (const auto& path : keep) kept_keys.push_back(installer_path_key(path));

  return for_each_entry(folder, [&](const fs::path& name) -> Outcome<void> {
    if (std::ranges::find(kept_keys, installer_path_key(folder.path() / name)) != kept_keys.end()) return {};
    return remove_entry(folder, name);
  });
}

Outcome<void> empty_folder_except(const fs::path& folder, std::span<const fs::path> keep, const RemovalPorts& ports) {
  auto opened = ports.files.open_folder(folder);
  if (!opened) return fail(fmt::format("No se pudo leer {}: {}", shown(folder), opened.error()));
  return empty_folder_except(**opened, keep);
}

}  // namespace ky::removal
