#include "pipeline/previous_install_removal.h"

#include <array>

#include <fmt/format.h>

#include "common/path_key.h"
#include "common/text.h"
#include "pipeline/folder_rules.h"
#include "records/version_manifest.h"
#include "securelog/secure_log.h"
#include "transfer/download_engine.h"

namespace ky::pipeline {
namespace {

namespace fs = std::filesystem;

std::string shown(const fs::path& path) { return path_to_utf8_lossy(path); }

}  // namespace

Outcome<void> run_clean_repair(const fs::path& folder, EventEmitter& emitter, const CleanRepairTiming& timing,
                               const removal::RemovalPorts& ports, const config::RuntimeInstallerConfig& config) {
  // The folder is held open from here on, and the checks must describe the
  // folder held: one swapped for a link between the two is never emptied.
  auto opened = ports.files.open_folder(folder);
  // The folder may have changed while the package was downloading.
  auto checked = resolve_repair_folder(folder, current_installer_surroundings(), config);
  if (!checked) return fail(checked.error());
  if (!opened) return fail(fmt::format("No se pudo leer {}: {}", shown(folder), opened.error()));
  auto held = (*opened)->real_path();
  if (!held) return fail(fmt::format("No se pudo validar la carpeta a reparar: {}", held.error()));
  if (installer_path_key(*held) != installer_path_key(*checked)) {
    return fail("La carpeta a reparar cambió mientras se comprobaba. Operación bloqueada.");
  }
  emit_install_progress(emitter, "ELIMINANDO LA INSTALACIÓN ANTERIOR...", "PREPARANDO REPARACIÓN LIMPIA", 71.0);

  if (auto stopped = removal::stop_client_processes(folder, ports, timing.client_exit_wait); !stopped) return stopped;

  const fs::path manifest_name = path_from_utf8(records::manifest_file_name);
  const std::array<fs::path, 2> keep = {folder / path_from_utf8(transfer::package_file_name), folder / manifest_name};
  if (auto emptied = removal::empty_folder_except(**opened, keep); !emptied) return emptied;
  if (auto removed = removal::remove_entry(**opened, manifest_name); !removed) return removed;

  securelog::write_log_line(folder, "Reparación limpia: contenido anterior eliminado completamente.");
  return {};
}

}  // namespace ky::pipeline
