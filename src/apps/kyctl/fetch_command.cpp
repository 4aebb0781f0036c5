// kyctl fetch --target DIR [--url URL]
//   Downloads the client package into DIR exactly as an installation does,
//   continuing from a partial file left there, with one progress line on
//   the terminal (standard error). --url replaces the configuration's
//   downloadUrl for this run. With a packageSha256 in the configuration the
//   package is checked against it, and one that differs is deleted (the
//   run fails with the installer's text). Ctrl+C raises the abort flag: the bytes
//   received are written to the partial file and kyctl exits 0 (at the
//   latest 200 ms later, as the installer's cancel does); the next fetch
//   continues from them. On success prints the package path, and on
//   standard error how many progress events were sent and how fast.
//   Exit status: 0 downloaded (or aborted), 1 the transfer failed, 2 usage.
//
//   Not in the usage text: --wait NAME=MS, repeatable, shortens one of the
//   transfer's waits (probe-head, probe-range, head, silence, retry, pause,
//   calibration, speed-window) so that tests need not sit through them;
//   --progress bar|plain picks the progress form whatever standard error is.
//   --connections MAX[,SAMPLE_MS[,MIN_SPLIT_BYTES]] sets the growth of the
//   connections (MAX 1 keeps one), for tests and the line benchmark.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "shell/installer_commands.h"
#include "apps/kyctl/commands.h"
#include "apps/kyctl/output.h"
#include "apps/kyctl/plain_progress.h"
#include "apps/kyctl/terminal_progress.h"
#include "common/path_key.h"
#include "config/runtime_config.h"
#include "platform/private_folders.h"
#include "connections/package_transfer.h"
#include "transfer/download_client.h"
#include "transfer/download_engine.h"
#include "transfer/package_digest.h"

namespace ky::kyctl {
namespace {

using Clock = std::chrono::steady_clock;

int usage() { return print_error("usage: kyctl fetch --target DIR [--url URL]", 2); }

}  // namespace

int fetch_command(Args args) {
  std::optional<std::string> target;
  config::RuntimeInstallerConfig configuration = config::runtime_config();
  transfer::TransferTiming timing;
  std::optional<bool> form;
  connections::ConnectionPolicy policy;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (i + 1 >= args.size()) return usage();
    const auto value = args[++i];
    if (args[i - 1] == "--target") {
      target = std::string(value);
    } else if (args[i - 1] == "--url") {
      configuration.download_url = std::string(value);
    } else if (args[i - 1] == "--progress") {
      if (!set_progress_form(form, value)) return usage();
    } else if (args[i - 1] == "--connections") {
      if (!set_connections(policy, value)) return usage();
    } else if (args[i - 1] != "--wait" || !set_wait(timing, value)) {
      return usage();
    }
  }
  if (!target) return usage();

  // Made as the installer makes its target.
  const std::filesystem::path folder = path_from_utf8(*target);
  if (auto made = platform::create_private_folders(folder); !made) {
    return print_error(fmt::format("no se pudo crear {}: {}", *target, made.error()));
  }

  cancel_on_interrupt();

  HeadlessProgress progress(form);
  // The bar only moves forward, whatever the download starts again.
  ForwardProgress forward(progress);
  const transfer::TransferContext context{
      .emitter = forward,
      .control = run_control(),
      .build_client =
          [&configuration](bool ipv4_only) {
            return transfer::build_download_client(ipv4_only, configuration, transfer::system_client_ports());
          },
      .timing = timing,
      .hash_package = configuration.package_sha256.has_value(),
  };
  const auto paths = transfer::package_paths(folder);
  const auto started = Clock::now();
  const auto result = connections::transfer_package(paths, configuration.download_url, context, {.policy = policy, .on_prefix = {}});
  // Ctrl+C: what arrived is on disk; the run ends as the installer's cancel does.
  if (!result && result.error().kind() == FailureKind::aborted) shell::end_process_at_once(0);
  const std::chrono::duration<double> elapsed = Clock::now() - started;
  if (progress.needs_newline()) std::fputc('\n', stderr);
  if (!result) return print_error(result.error());
  if (configuration.package_sha256) {
    auto checked =
        transfer::check_package_digest(paths, result->package.sha256.value_or(""), *configuration.package_sha256);
    if (!checked) return print_error(checked.error());
    std::fputs(fmt::format("SHA-256 del paquete verificado: {}\n", *configuration.package_sha256).c_str(), stderr);
  }

  print_line(paths.package.string());
  const double seconds = elapsed.count();
  std::fputs(fmt::format("{} conexiones a la vez como mucho\n", result->most_connections).c_str(), stderr);
  std::fputs(fmt::format("{} eventos de progreso en {:.3f} s ({:.0f} por segundo)\n", progress.events(), seconds,
                         seconds > 0 ? static_cast<double>(progress.events()) / seconds : 0.0)
                 .c_str(),
             stderr);
  return 0;
}

}  // namespace ky::kyctl
