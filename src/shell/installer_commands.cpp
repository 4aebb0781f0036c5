#include "shell/installer_commands.h"

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <thread>
#include <utility>

#include "common/path_key.h"
#include "content/release_probe.h"
#include "shell/installation_state.h"
#include "pipeline/folder_rules.h"
#include "pipeline/installation_driver.h"
#include "pipeline/install_target.h"
#include "records/version_manifest.h"
#include "platform/known_folders.h"
#include "records/app_info.h"
#include "transfer/download_client.h"
#include "transfer/size_probe.h"
#include "integration/client_launch.h"
#include "integration/system_probes.h"

namespace ky::shell {
namespace {

constexpr std::string_view target_path_arg = "targetPath";

// Turns a delegated body's outcome into the call's answer.
template <class T, class ToJson>
Outcome<Json> answer(Outcome<T> result, ToJson&& to_json_value) {
  if (!result) return fail(std::move(result.error()));
  return to_json_value(*result);
}

// The commands share one copy of the context and of the installation's
// state; the lambdas keep them alive.
using SharedContext = std::shared_ptr<const InstallerCommandContext>;
using SharedState = std::shared_ptr<InstallationState>;

transfer::ClientBuilder client_builder(const SharedContext& context) {
  if (context->build_client) return context->build_client;
  return [context](bool ipv4_only) {
    return transfer::build_download_client(ipv4_only, context->config, transfer::system_client_ports());
  };
}

Outcome<Json> start_installation(const InstallerCommandContext& context, InstallationState& state,
                                 const transfer::ClientBuilder& builder, const Json& args) {
  // One at a time: a page reloaded while one runs finds it (get_installation_state)
  // and never starts a second into the same folder.
  if (!state.begin(bridge::text_arg(args, target_path_arg))) return fail(std::string(installation_running_text));
  ProgressKeeper emitter(context.emitter, state);
  const pipeline::InstallRequest request{
      .target_path = bridge::text_arg(args, target_path_arg),
      .installation_mode = bridge::text_arg(args, "installationMode"),
      .previous_target_path = bridge::optional_text_arg(args, "previousTargetPath"),
      // Only an explicit true: the player's answer to the question about a
      // folder others can change.
      .allow_shared_folder = args.is_object() && args.value("allowSharedFolder", Json(false)) == Json(true),
  };
  pipeline::InstallContext install{
      .emitter = emitter,
      .control = context.control,
      .config = context.config,
      .config_fallback_reason =
          &context.config == &config::runtime_config() ? config::runtime_config_fallback_reason() : std::nullopt,
      .uninstaller_program = context.uninstaller_program,
      .build_client = builder,
      .transfer_timing = context.transfer_timing,
      .extract_timing = context.extract_timing,
      .repair_timing = context.repair_timing,
  };
  Outcome<Json> outcome = fail("La instalación falló.");
  try {
    auto result = pipeline::run_installation(request, install);
    // The page's cancel raised the abort flag and the run has saved what it
    // had: the process ends now, as abort_app would a moment later.
    if (!result && result.error().kind() == FailureKind::aborted) context.end_process(0);
    outcome = answer(std::move(result), [](const std::string& text) { return Json(text); });
  } catch (...) {
    state.end(outcome);
    throw;
  }
  state.end(outcome);
  return outcome;
}

Outcome<Json> abort_app(const InstallerCommandContext& context) {
  context.control.abort.exchange(true);
  // A paused transfer must wake up to see the abort.
  context.control.pause.exchange(false);
  std::this_thread::sleep_for(context.timing.abort_grace);
  context.end_process(0);
  return Json(nullptr);
}

}  // namespace

void end_process_at_once(int status) {
  std::fflush(nullptr);
  std::_Exit(status);
}

bridge::CommandTable installer_command_table(const InstallerCommandContext& installer) {
  const auto context = std::make_shared<const InstallerCommandContext>(installer);
  const auto state = std::make_shared<InstallationState>();
  const auto builder = client_builder(context);
  const std::vector<bridge::ArgRule> no_args;
  const std::vector<bridge::ArgRule> target_only = {{std::string(target_path_arg), bridge::ArgKind::text}};
  bridge::CommandTable table;

  table.add({"get_app_mode", no_args, bridge::RunsOn::caller,
             [](const Json&) -> Outcome<Json> { return to_json(records::installer_app_mode()); }});
  table.add({"get_runtime_installer_info", no_args, bridge::RunsOn::caller,
             [context](const Json&) -> Outcome<Json> { return records::installer_info_json(context->config); }});
  table.add({"get_default_path", no_args, bridge::RunsOn::caller, [context](const Json&) -> Outcome<Json> {
               // The default root always, whatever drive the system runs from.
               return Json(path_to_utf8_lossy(platform::default_games_root()) + context->config.default_install_folder);
             }});

  table.add({"check_disk_space", target_only, bridge::RunsOn::caller, [](const Json& args) -> Outcome<Json> {
               return answer(integration::check_disk_space(path_from_utf8(bridge::text_arg(args, target_path_arg))),
                             [](double gigabytes) { return Json(gigabytes); });
             }});
  table.add({"get_required_space_dynamic", no_args, bridge::RunsOn::background,
             [context, builder](const Json&) -> Outcome<Json> {
               const auto& config = context->config;
               if (config.content_url && config.content_sha256) {
                 // The release's size from its manifest, asked of the content server.
                 const transfer::ClientBuilder content_builder = [&config](bool ipv4_only) {
                   auto pinned = config;
                   pinned.download_url = *config.content_url;
                   return transfer::build_download_client(ipv4_only, pinned, transfer::system_client_ports());
                 };
                 const auto probe = [&context, &config](platform::HttpsClient& client) {
                   return content::probe_release_size(client, *config.content_url, *config.content_sha256,
                                                      context->transfer_timing);
                 };
                 return answer(integration::get_required_space_dynamic(content_builder, probe, 1.0),
                               [](const std::string& text) { return Json(text); });
               }
               const auto probe = [&context, &config](platform::HttpsClient& client) {
                 return transfer::probe_package_size(client, config.download_url, context->transfer_timing);
               };
               return answer(integration::get_required_space_dynamic(builder, probe),
                             [](const std::string& text) { return Json(text); });
             }});
  table.add({"check_hardware_profile", no_args, bridge::RunsOn::caller,
             [](const Json&) -> Outcome<Json> { return Json(integration::check_hardware_profile()); }});

  table.add({"check_installed_client", target_only, bridge::RunsOn::caller, [context](const Json& args) -> Outcome<Json> {
               return records::to_json(records::check_installed_client(
                   path_from_utf8(bridge::text_arg(args, target_path_arg)), context->config.client_version));
             }});
  // The folder an installation will really use, and whether other accounts
  // can change it: asked before start_installation, so the player sees both.
  table.add({"get_install_target",
             {{std::string(target_path_arg), bridge::ArgKind::text}, {"installationMode", bridge::ArgKind::text}},
             bridge::RunsOn::caller, [context](const Json& args) -> Outcome<Json> {
               return pipeline::describe_install_target(path_from_utf8(bridge::text_arg(args, target_path_arg)),
                                                        bridge::text_arg(args, "installationMode"), context->config);
             }});
  table.add({"get_update_target_path", {{"existingTargetPath", bridge::ArgKind::text}}, bridge::RunsOn::caller,
             [context](const Json& args) -> Outcome<Json> {
               return answer(pipeline::propose_update_target(path_from_utf8(bridge::text_arg(args, "existingTargetPath")),
                                                             context->config),
                             [](const std::string& text) { return Json(text); });
             }});

  table.add({"start_installation",
             {{std::string(target_path_arg), bridge::ArgKind::text},
              {"installationMode", bridge::ArgKind::text},
              {"previousTargetPath", bridge::ArgKind::optional_text}},
             bridge::RunsOn::background,
             [context, state, builder](const Json& args) { return start_installation(*context, *state, builder, args); }});
  // What a page (re)loaded finds: the installation running, and its end.
  table.add({"get_installation_state", no_args, bridge::RunsOn::caller,
             [state](const Json&) -> Outcome<Json> { return state->snapshot(); }});
  table.add({"wait_installation", no_args, bridge::RunsOn::background,
             [state](const Json&) { return state->wait_for_end(); }});
  table.add({"pause_installation", no_args, bridge::RunsOn::caller, [context](const Json&) -> Outcome<Json> {
               context->control.pause.exchange(true);
               return Json(nullptr);
             }});
  table.add({"resume_installation", no_args, bridge::RunsOn::caller, [context](const Json&) -> Outcome<Json> {
               context->control.pause.exchange(false);
               return Json(nullptr);
             }});
  // The target is required as the page sends it, though nothing reads it.
  table.add({"abort_app", target_only, bridge::RunsOn::caller,
             [context](const Json&) -> Outcome<Json> { return abort_app(*context); }});

  table.add({"launch_client", target_only, bridge::RunsOn::caller, [](const Json& args) -> Outcome<Json> {
               return answer(integration::launch_client(path_from_utf8(bridge::text_arg(args, target_path_arg))),
                             [](const integration::LaunchResult& result) { return integration::to_json(result); });
             }});
  return table;
}

}  // namespace ky::shell
