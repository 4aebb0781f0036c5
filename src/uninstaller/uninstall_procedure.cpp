#include "uninstaller/uninstall_procedure.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "common/path_key.h"
#include "records/version_manifest.h"
#include "platform/known_folders.h"
#include "uninstaller/orphaned_registrations.h"
#include "uninstaller/uninstall_progress.h"
#include "uninstaller/installation_check.h"
#include "integration/uninstall_registration.h"

namespace ky::uninstaller {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::string_view deleting_status = "ELIMINANDO ARCHIVOS DEL CLIENTE...";
constexpr std::string_view launcher_name = "Launcher.exe";

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return b > std::numeric_limits<std::uint64_t>::max() - a ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// Exists, every link followed.
bool exists_followed(const fs::path& path) {
  std::error_code error;
  return fs::exists(path, error) && !error;
}

// The folder as the system writes paths of running programs: without the
// extended-length prefix a resolved folder carries on Windows.
fs::path without_extended_prefix(const fs::path& path) {
  const std::string text = path_to_utf8_lossy(path);
  if (text.starts_with("\\\\?\\UNC\\")) return path_from_utf8("\\\\" + text.substr(8));
  if (text.starts_with("\\\\?\\")) return path_from_utf8(text.substr(4));
  return path;
}

// The entry below the folder, or the whole path when it is not below it.
std::string relative_text(const fs::path& entry, const fs::path& folder) {
  const auto [in_entry, in_folder] = std::mismatch(entry.begin(), entry.end(), folder.begin(), folder.end());
  if (in_folder != folder.end()) return path_to_utf8_lossy(entry);
  fs::path relative;
  for (auto part = in_entry; part != entry.end(); ++part) relative /= *part;
  return path_to_utf8_lossy(relative);
}

// Ascending path order: component by component, each by its text's bytes,
// a path before every path it is the beginning of. Duplicates go. `last`,
// if present, is moved to the end.
std::vector<fs::path> removal_list(std::vector<fs::path> paths, const fs::path& last) {
  std::vector<std::pair<std::vector<std::string>, fs::path>> keyed;
  keyed.reserve(paths.size());
  for (auto& path : paths) {
    std::vector<std::string> parts;
    for (const auto& part : path) parts.push_back(path_to_utf8_lossy(part));
    keyed.emplace_back(std::move(parts), std::move(path));
  }
  std::ranges::sort(keyed, {}, &std::pair<std::vector<std::string>, fs::path>::first);
  const auto duplicates = std::ranges::unique(keyed, {}, &std::pair<std::vector<std::string>, fs::path>::first);
  keyed.erase(duplicates.begin(), duplicates.end());
  std::vector<fs::path> list;
  list.reserve(keyed.size());
  for (auto& [parts, path] : keyed) list.push_back(std::move(path));
  if (const auto found = std::ranges::find(list, last); found != list.end()) std::rotate(found, found + 1, list.end());
  return list;
}

Outcome<std::vector<fs::path>> removal_set(const ValidatedInstallation& installation, const UninstallRequest& request,
                                           const removal::RemovalPorts& ports) {
  const fs::path& folder = installation.folder;
  std::vector<fs::path> paths;
  if (request.remove_untracked_data) {
    auto files = removal::collect_files(folder, ports);
    if (!files) return fail(files.error());
    paths = std::move(*files);
  } else {
    // A recorded path behind a link inside the folder names something
    // outside it (a save folder the player linked in, say): not ours.
    removal::LinkedWay way(folder, ports);
    for (const auto& entry : installation.manifest.installed_files) {
      const auto relative = removal::safe_relative_path(entry);
      if (!relative) return fail(fmt::format("Ruta insegura encontrada en el registro: {}", entry));
      if (!way.through_link(*relative)) paths.push_back(folder / *relative);
    }
    for (const auto name : by_product_names) paths.push_back(folder / path_from_utf8(name));
  }
  // The manifest goes last, after the files, so a run that fails half-way
  // still finds the installation the next time.
  const fs::path manifest = folder / path_from_utf8(records::manifest_file_name);
  std::erase(paths, manifest);
  return paths;
}

Outcome<UninstallSummary> registration_only_run(const records::UninstallerConfig& config,
                                                const UninstallRequest& request, const UninstallContext& context) {
  emit_progress(context.emitter, {40.0, "LIMPIANDO REGISTRO INCOMPLETO...",
                                  "Los archivos del cliente ya no están disponibles", 0, 0, "Casi listo"});
  if (auto removed = remove_integration(config, context.ports); !removed) return fail(removed.error());
  UninstallSummary summary;
  if (request.cleanup_orphaned_registrations) {
    summary.removed_orphaned_registrations = clean_orphaned_registrations(config.registry_key, context.ports.registry);
  }
  emit_progress(context.emitter, {100.0, "LIMPIEZA COMPLETADA",
                                  "La entrada obsoleta fue retirada de Aplicaciones instaladas", 0, 0, "Completado"});
  context.completed.store(true);
  return summary;
}

// The installation folder itself, once the files are gone; answers how
// many files of the user's own stay in it. The whole folder is emptied
// through the folder held open since the check, never through its path
// again, so a folder swapped for a link meanwhile costs nothing elsewhere;
// only the emptied folder itself goes by its path.
Outcome<std::uint64_t> remove_folder(const fs::path& folder, std::unique_ptr<platform::OpenFolder>& root,
                                     const UninstallRequest& request, const UninstallContext& context) {
  const removal::RemovalPorts& ports = context.ports.removal;
  if (request.remove_untracked_data) {
    for (int attempt = 1; attempt <= context.timing.folder_attempts; ++attempt) {
      if (removal::empty_folder_except(*root, {})) break;
      if (attempt < context.timing.folder_attempts) std::this_thread::sleep_for(context.timing.between_folder_attempts);
    }
    root.reset();
    removal::remove_if_empty_folder(folder, ports);
    if (exists_followed(folder)) return fail("Windows no pudo eliminar completamente la carpeta del cliente.");
    return 0;
  }
  root.reset();
  removal::prune_empty_folders(folder, ports);
  if (!exists_followed(folder)) return 0;
  auto left = removal::collect_files(folder, ports);
  if (!left) return fail(left.error());
  if (left->empty()) {
    removal::remove_if_empty_folder(folder, ports);
    return 0;
  }
  return left->size();
}

Outcome<UninstallSummary> full_run(const records::UninstallerConfig& config, const ValidatedInstallation& installation,
                                   std::unique_ptr<platform::OpenFolder> root, const UninstallRequest& asked,
                                   const UninstallContext& context) {
  const fs::path& folder = installation.folder;
  UninstallRequest request = asked;
  request.remove_untracked_data = asked.remove_untracked_data && folder_made_by_installer(config, installation);
  const removal::RemovalPorts& ports = context.ports.removal;

  auto set = removal_set(installation, request, ports);
  if (!set) return fail(set.error());
  const fs::path launcher = folder / path_from_utf8(launcher_name);
  const std::vector<fs::path> list = removal_list(std::move(*set), launcher);
  const std::uint64_t total = list.size();
  std::uint64_t measured = 0;
  for (const auto& entry : list) measured = saturating_add(measured, removal::own_size(entry, ports).value_or(0));

  emit_progress(context.emitter, {2.0, "CERRANDO PROCESOS DEL CLIENTE...", "Preparando desinstalación segura", 0,
                                  total, "Calculando..."});
  if (auto stopped = removal::stop_client_processes(without_extended_prefix(folder), ports,
                                                    context.timing.client_exit_wait);
      !stopped) {
    return fail(stopped.error());
  }

  // Every deletion goes through the folder held open since the check, never
  // through a path that could lead elsewhere by now. In the keeping mode a
  // recorded name that is a folder by now is left to the pruning of empty
  // folders, with whatever the player keeps in it.
  const auto at_name =
      request.remove_untracked_data ? removal::FolderAtName::remove_tree : removal::FolderAtName::leave;

  UninstallSummary summary;
  std::vector<std::string> failures;
  const auto started = Clock::now();
  for (std::uint64_t done = 1; done <= total; ++done) {
    const fs::path& entry = list[done - 1];
    const std::uint64_t size = removal::own_size(entry, ports).value_or(0);
    // The launcher marks the folder as this installation for the check. It
    // stays while anything else could not be removed, so that the retry
    // still finds the installation instead of a stale registration.
    if (failures.empty() || entry != launcher) {
      if (auto removed = removal::remove_below(*root, entry.lexically_relative(folder), at_name)) {
        ++summary.removed_files;
        summary.removed_bytes = saturating_add(summary.removed_bytes, size);
      } else if (exists_followed(entry)) {
        failures.push_back(std::move(removed.error()));
      }
    }
    if (done % 10 == 0 || done == total) {
      const double elapsed = std::chrono::duration<double>(Clock::now() - started).count();
      emit_progress(context.emitter,
                    {5.0 + 87.0 * static_cast<double>(done) / static_cast<double>(total), std::string(deleting_status),
                     relative_text(entry, folder), done, total, remaining_text(done, total, elapsed)});
    }
  }
  summary.removed_bytes = std::min(summary.removed_bytes, measured);
  if (!failures.empty()) {
    return fail(fmt::format("No se pudieron eliminar {} archivos. Cierra cualquier programa que esté usando el "
                            "cliente y vuelve a intentarlo. Primer error: {}",
                            failures.size(), failures.front()));
  }

  emit_progress(context.emitter, {96.0, "LIMPIANDO INTEGRACIÓN CON WINDOWS...", "Eliminando acceso directo y registro",
                                  total, total, "Casi listo"});
  (void)removal::remove_below(*root, path_from_utf8(records::manifest_file_name), removal::FolderAtName::leave);
  if (auto removed = remove_integration(config, context.ports); !removed) return fail(removed.error());
  if (request.cleanup_orphaned_registrations) {
    summary.removed_orphaned_registrations = clean_orphaned_registrations(config.registry_key, context.ports.registry);
  }

  auto preserved = remove_folder(folder, root, request, context);
  if (!preserved) return fail(preserved.error());
  summary.preserved_files = *preserved;

  emit_progress(context.emitter,
                {100.0, "DESINSTALACIÓN COMPLETADA",
                 summary.preserved_files == 0
                     ? std::string("La carpeta del cliente fue eliminada")
                     : fmt::format("Se conservaron {} archivos personales", summary.preserved_files),
                 total, total, "Completado"});
  context.completed.store(true);
  return summary;
}

}  // namespace

Json to_json(const UninstallSummary& summary) {
  Json json = Json::object();
  json["removedFiles"] = summary.removed_files;
  json["preservedFiles"] = summary.preserved_files;
  json["removedBytes"] = summary.removed_bytes;
  json["removedOrphanedRegistrations"] = summary.removed_orphaned_registrations;
  return json;
}

Outcome<UninstallSummary> run_uninstall(const UninstallRequest& request, const UninstallContext& context) {
  const auto config = records::load_uninstaller_config(context.uninstaller_folder);
  if (!config) return fail(config.error());
  // Opened before the check, and the check must describe the folder held:
  // one swapped for a link between the two is never touched.
  auto opened = context.ports.removal.files.open_folder(path_from_utf8(config->target_path));
  // A folder that fails the check is never touched: whatever the reason, only
  // the registration is left to clean.
  const auto installation = check_installation(*config);
  if (!installation) return registration_only_run(*config, request, context);
  if (!opened) {
    return fail(fmt::format("No se pudo leer {}: {}", path_to_utf8_lossy(installation->folder), opened.error()));
  }
  const auto held = (*opened)->real_path();
  if (!held || ascii_path_key(without_extended_prefix(*held)) !=
                   ascii_path_key(without_extended_prefix(installation->folder))) {
    return fail("La carpeta a desinstalar cambió mientras se comprobaba. Operación bloqueada.");
  }
  return full_run(*config, *installation, std::move(*opened), request, context);
}

Outcome<void> remove_integration(const records::UninstallerConfig& config, const UninstallPorts& ports) {
  const auto desktop = platform::desktop_folder();
  auto opened = desktop ? ports.removal.files.open_folder(*desktop) : fail(std::string());
  if (opened) {
    // The configured name is taken only as a path below the desktop, and
    // only a file or a link there is a shortcut.
    if (const auto shortcut = removal::safe_relative_path(config.desktop_shortcut)) {
      (void)removal::remove_below(**opened, *shortcut, removal::FolderAtName::leave);
    }
    (void)removal::remove_below(**opened, path_from_utf8(legacy_shortcut_name), removal::FolderAtName::leave);
  }
  const auto status = ports.registry.delete_tree(integration::uninstall_key_path(config.registry_key));
  if (status != platform::registry_status::success && status != platform::registry_status::file_not_found &&
      status != platform::registry_status::path_not_found) {
    return fail(fmt::format("Windows no pudo retirar la entrada de desinstalación (código {}).", status));
  }
  return {};
}

}  // namespace ky::uninstaller
