/*
 * Answers the page's four commands on top of the uninstall job. Two of them describe what would be
 * removed and load the configuration on each call. Starting the job takes the busy flag, runs
 * run_uninstall and hands back its summary or its error as an Outcome. The last command depends on
 * that run: it goes ahead only once the completed flag is up, then passes the uninstaller's folder
 * to the context's self_removal.
 */
#include "uninstaller/uninstaller_commands.h"

#include <exception>
#include <limits>
#include <utility>

#include "common/path_key.h"
#include "uninstaller/orphaned_registrations.h"
#include "removal/path_removal.h"
#include "uninstaller/installation_check.h"

namespace ky::uninstaller {
namespace {

namespace fs = std::filesystem;

Outcome<records::UninstallerConfig> configuration(const UninstallerCommandContext& context) {
  if (!context.folder) return fail(context.folder.error());
  return records::load_uninstaller_config(*context.folder);
}

// Clears the busy flag however the job ends.
class BusyGuard {
 public:
  // Takes over a flag the caller has already raised. Built before the flag is won, it would lower
  // the flag of the job that holds it.
  explicit BusyGuard(std::atomic<bool>& busy) : busy_(busy) {}
  ~BusyGuard() { busy_.store(false); }
  BusyGuard(const BusyGuard&) = delete;
  BusyGuard& operator=(const BusyGuard&) = delete;

 private:
  std::atomic<bool>& busy_;
};

Json installer_info(const records::UninstallerConfig& config) {
  Json json = Json::object();
  json["clientVersion"] = config.client_version;
  json["downloadUrl"] = "";
  json["displayName"] = config.display_name;
  json["defaultInstallFolder"] = "";
  json["publisher"] = config.publisher;
  return json;
}

}  // namespace

records::AppModeInfo uninstaller_app_mode(const UninstallerCommandContext& context) {
  records::AppModeInfo info;
  info.mode = "uninstall";
  const auto config = configuration(context);
  if (!config) {
    // The page gets this message in place of a path, and the counts keep their defaults.
    info.target_path = "Configuración no disponible";
    return info;
  }
  const auto orphaned = scan_orphaned_registrations(config->registry_key, context.ports.registry);
  // A failed scan counts as zero, so it does not keep the rest of the answer from the page.
  info.orphaned_registrations = orphaned ? orphaned->size() : 0;

  const auto installation = check_installation(*config);
  // Without a folder that passes the check there is no manifest to measure, so the path and
  // version come from the configuration instead.
  if (!installation) {
    info.target_path = config->target_path;
    info.version = config->client_version;
    info.registration_only = true;
    return info;
  }
  removal::LinkedWay way(installation->folder, context.ports.removal);
  for (const auto& entry : installation->manifest.installed_files) {
    const auto relative = removal::safe_relative_path(entry);
    // Unsafe entries and those reached through a link stay out of the estimate, as the job neither
    // removes the former nor follows the latter.
    if (!relative || way.through_link(*relative)) continue;
    const auto size = removal::own_size(installation->folder / *relative, context.ports.removal);
    if (!size) continue;
    ++info.tracked_files;
    // The sum stops at the maximum instead of wrapping. With the total 5 below the maximum and a
    // file of 10 bytes, 10 > 5 holds and the total becomes the maximum.
    info.estimated_size_bytes = *size > std::numeric_limits<std::uint64_t>::max() - info.estimated_size_bytes
                                    ? std::numeric_limits<std::uint64_t>::max()
                                    : info.estimated_size_bytes + *size;
  }
  info.target_path = path_to_utf8_lossy(installation->folder);
  info.version = installation->manifest.client_version;
  info.has_manifest = true;
  info.created_folder = folder_made_by_installer(*config, *installation);
  return info;
}

Outcome<UninstallSummary> start_uninstallation(const UninstallRequest& request,
                                               const UninstallerCommandContext& context) {
  bool idle = false;
  // Test and raise are one atomic step, so of two simultaneous calls only one gets past this line.
  // The loser returns before the guard exists and leaves the flag alone.
  if (!context.flags.busy.compare_exchange_strong(idle, true)) return fail("Ya hay una desinstalación en curso.");
  const BusyGuard guard(context.flags.busy);
  if (!context.folder) return fail(context.folder.error());
  try {
    return run_uninstall(request, UninstallContext{*context.folder, context.emitter, context.flags.completed,
                                                   context.timing, context.ports});
  } catch (const std::exception& ex) {
    // An exception becomes an ordinary error for the page. The guard is declared outside the try,
    // so the flag is lowered on this way out too.
    return fail(ex.what());
  }
}

Outcome<void> finish_uninstallation(const UninstallerCommandContext& context) {
  // A failed run leaves this flag as it was, so after one success a later failure does not block
  // this command.
  if (!context.flags.completed.load()) return fail("La desinstalación todavía no ha terminado.");
  if (!context.folder) return fail(context.folder.error());
  return context.self_removal(*context.folder);
}

bridge::CommandTable uninstaller_command_table(const UninstallerCommandContext& context) {
  bridge::CommandTable table;
  table.add({"get_app_mode", {}, bridge::RunsOn::caller,
             [&context](const Json&) -> Outcome<Json> { return records::to_json(uninstaller_app_mode(context)); }});
  table.add({"get_runtime_installer_info", {}, bridge::RunsOn::caller, [&context](const Json&) -> Outcome<Json> {
               const auto config = configuration(context);
               if (!config) return fail(config.error());
               return installer_info(*config);
             }});
  // The job runs on a thread of its own; the shell keeps answering meanwhile.
  table.add({"start_uninstallation",
             {{"removeUntrackedData", bridge::ArgKind::boolean}, {"cleanupOrphanedRegistrations", bridge::ArgKind::boolean}},
             bridge::RunsOn::background,
             [&context](const Json& args) -> Outcome<Json> {
               // Filled by position: both fields are bool, so swapping the two arguments would
               // still compile and exchange their meaning.
               const UninstallRequest request{bridge::boolean_arg(args, "removeUntrackedData"),
                                              bridge::boolean_arg(args, "cleanupOrphanedRegistrations")};
               auto summary = start_uninstallation(request, context);
               if (!summary) return fail(summary.error());
               return to_json(*summary);
             }});
  table.add({"finish_uninstallation", {}, bridge::RunsOn::caller, [&context](const Json&) -> Outcome<Json> {
               if (auto finished = finish_uninstallation(context); !finished) return fail(finished.error());
               return Json(nullptr);
             }});
  return table;
}

}  // namespace ky::uninstaller
