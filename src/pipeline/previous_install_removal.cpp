#include "pipeline/previous_install_removal.h"

#include <algorithm>
#include <array>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "common/path_key.h"
#include "common/text.h"
#include "pipeline/folder_rules.h"
#include "pipeline/version_manifest.h"
#include "securelog/secure_log.h"
#include "transfer/download_engine.h"

namespace ky::pipeline {
namespace {

namespace fs = std::filesystem;
namespace attribute = platform::file_attribute;

std::string shown(const fs::path& path) { return path_to_utf8_lossy(path); }

bool is_client_executable(std::string_view name) {
  const std::string lowered = ascii_lower(name);
  return lowered == "main.exe" || lowered == "launcher.exe";
}

Outcome<void> remove_folder_tree(const fs::path& folder, const RemovalPorts& ports, const RemovalTexts& texts) {
  // The listing is closed once the walk returns, before the folder goes.
  auto emptied = for_each_entry(folder, ports, [&](fs::path entry) { return remove_path(entry, ports, texts); });
  if (!emptied) return emptied;
  if (auto removed = ports.files.remove_empty_folder(folder); !removed) {
    return fail(fmt::format("No se pudo eliminar {}: {}", shown(folder), removed.error()));
  }
  return {};
}

Outcome<void> remove_file(const fs::path& path, std::uint32_t attributes, const RemovalPorts& ports,
                          const RemovalTexts& texts) {
  if ((attributes & attribute::read_only) != 0) {
    std::uint32_t writable = attributes & ~attribute::read_only;
    if (writable == 0) writable = attribute::normal;
    if (auto opened = ports.attributes.set(path, writable); !opened) {
      return fail(fmt::format(fmt::runtime(texts.unlock), shown(path), opened.error()));
    }
  }
  if (auto removed = ports.files.remove_file(path); !removed) {
    return fail(fmt::format("No se pudo eliminar {}: {}", shown(path), removed.error()));
  }
  return {};
}

}  // namespace

Outcome<void> for_each_entry(const fs::path& folder, const RemovalPorts& ports,
                             const std::function<Outcome<void>(fs::path)>& visit) {
  auto listing = ports.files.list_folder(folder);
  if (!listing) return fail(fmt::format("No se pudo leer {}: {}", shown(folder), listing.error()));
  for (;;) {
    auto entry = (*listing)->next();
    if (!entry) return fail(entry.error());
    if (!*entry) return {};
    if (auto visited = visit(std::move(**entry)); !visited) return visited;
  }
}

void stop_client_processes(const fs::path& folder, const RemovalPorts& ports) {
  // An empty path names no folder. (Its key, like that of a bare "/", would
  // hold every absolute path on the host.)
  if (folder.empty()) return;
  const auto snapshot = ports.processes.snapshot();
  if (!snapshot) return;
  const std::string folder_key = ascii_path_key(folder);
  for (const auto& entry : *snapshot) {
    if (!is_client_executable(entry.executable_name)) continue;
    const auto process = ports.processes.open(entry.id);
    if (!process) continue;
    const auto image = (*process)->image_path();
    if (!image || !key_lies_inside(ascii_path_key(*image), folder_key)) continue;
    (void)(*process)->terminate(0);
  }
}

Outcome<void> remove_path(const fs::path& path, const RemovalPorts& ports, const RemovalTexts& texts) {
  const auto attributes = ports.files.own_attributes(path);
  if (!attributes) return fail(fmt::format("No se pudo revisar {}: {}", shown(path), attributes.error()));
  if (!*attributes) return {};
  const std::uint32_t word = **attributes;

  if ((word & attribute::reparse_point) != 0) {
    if (auto removed = ports.files.remove_link(path, (word & attribute::directory) != 0); !removed) {
      return fail(fmt::format(fmt::runtime(texts.link), shown(path), removed.error()));
    }
    return {};
  }
  if ((word & attribute::directory) != 0) return remove_folder_tree(path, ports, texts);
  return remove_file(path, word, ports, texts);
}

Outcome<void> empty_folder_except(const fs::path& folder, std::span<const fs::path> keep, const RemovalPorts& ports) {
  std::vector<std::string> kept_keys;
  for (const auto& path : keep) kept_keys.push_back(installer_path_key(path));

  return for_each_entry(folder, ports, [&](fs::path entry) -> Outcome<void> {
    if (std::ranges::find(kept_keys, installer_path_key(entry)) != kept_keys.end()) return {};
    return remove_path(entry, ports);
  });
}

Outcome<void> run_clean_repair(const fs::path& folder, EventEmitter& emitter, const CleanRepairTiming& timing,
                               const RemovalPorts& ports) {
  // The folder may have changed while the package was downloading.
  if (auto checked = check_repair_folder(folder); !checked) return checked;
  emit_install_progress(emitter, "ELIMINANDO LA INSTALACIÓN ANTERIOR...", "PREPARANDO REPARACIÓN LIMPIA", 71.0);

  stop_client_processes(folder, ports);
  std::this_thread::sleep_for(timing.after_stopping_client);

  const fs::path manifest = folder / path_from_utf8(manifest_file_name);
  const std::array<fs::path, 2> keep = {folder / path_from_utf8(transfer::package_file_name), manifest};
  if (auto emptied = empty_folder_except(folder, keep, ports); !emptied) return emptied;
  if (auto removed = remove_path(manifest, ports); !removed) return removed;

  securelog::write_log_line(folder, "Reparación limpia: contenido anterior eliminado completamente.");
  return {};
}

}  // namespace ky::pipeline
