// kyctl fetch --target DIR [--url URL]
//   Downloads the client package into DIR exactly as an installation does,
//   continuing from a partial file left there, with one progress line on
//   the terminal (standard error). --url replaces the configuration's
//   downloadUrl for this run. Ctrl+C raises the abort flag: the bytes
//   received are written to the partial file and kyctl exits 0 (at the
//   latest 200 ms later, as the installer's cancel does); the next fetch
//   continues from them. On success prints the package path, and on
//   standard error how many progress events were sent and how fast.
//   Exit status: 0 downloaded (or aborted), 1 the transfer failed, 2 usage.
//
//   Not in the usage text: --wait NAME=MS, repeatable, shortens one of the
//   transfer's waits (probe-head, probe-range, head, silence, retry, pause,
//   calibration, speed-window) so that tests need not sit through them.
#include <charconv>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "apps/kyctl/commands.h"
#include "apps/kyctl/output.h"
#include "common/system_error.h"
#include "config/runtime_config.h"
#include "pipeline/progress.h"
#include "transfer/download_client.h"
#include "transfer/download_engine.h"

namespace ky::kyctl {
namespace {

using Clock = std::chrono::steady_clock;

int usage() { return print_error("usage: kyctl fetch --target DIR [--url URL]", 2); }

// Process-wide, like the installer's flags: the signal handler and the
// watcher below outlive any one call.
pipeline::RunControl run_control;

extern "C" void raise_abort(int) { run_control.abort.store(true); }

// Ctrl+C behaves like the installer's cancel: raise the abort flag, give
// the transfer 200 ms to write what it holds, then end with status 0
// whatever it is doing (waiting to retry, say).
void end_shortly_after_abort() {
  std::thread([] {
    while (!run_control.abort.load()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    std::fflush(stderr);
    std::_Exit(0);
  }).detach();
}

// One terminal line, redrawn when the shown percentage moves, when
// something other than the download speaks, or ten times a second for the
// speed; never once per event, which would make the terminal the
// bottleneck of a fast line.
class TerminalProgress final : public pipeline::EventEmitter {
 public:
  void emit(std::string_view event, const Json& payload) noexcept override {
    if (event != pipeline::install_progress_event) return;
    ++events_;
    try {
      const auto tenths = std::llround(payload["progress"].get<double>() * 10.0);
      const auto& status = payload["status"].get_ref<const std::string&>();
      const auto now = Clock::now();
      if (tenths == shown_tenths_ && status.starts_with("DESCARGANDO") && now - shown_at_ < redraw_interval) return;
      shown_tenths_ = tenths;
      shown_at_ = now;
      const auto line = fmt::format("\r{} | {} | {:.1f}%\x1b[K", status, payload["speed"].get_ref<const std::string&>(),
                                    static_cast<double>(tenths) / 10.0);
      std::fwrite(line.data(), 1, line.size(), stderr);
      std::fflush(stderr);
    } catch (...) {
      // A display problem never touches the transfer.
    }
  }

  std::uint64_t events() const { return events_; }
  bool drawn() const { return shown_tenths_ >= 0; }

 private:
  static constexpr auto redraw_interval = std::chrono::milliseconds(100);
  std::uint64_t events_ = 0;
  long long shown_tenths_ = -1;
  Clock::time_point shown_at_{};
};

bool set_wait(transfer::TransferTiming& timing, std::string_view setting) {
  const std::map<std::string_view, transfer::Milliseconds*> waits = {
      {"probe-head", &timing.probe_head},   {"probe-range", &timing.probe_range},
      {"head", &timing.download_head},      {"silence", &timing.body_silence},
      {"retry", &timing.retry_wait},        {"pause", &timing.pause_step},
      {"calibration", &timing.calibration_after}, {"speed-window", &timing.speed_window},
  };
  const auto equals = setting.find('=');
  if (equals == std::string_view::npos) return false;
  const auto found = waits.find(setting.substr(0, equals));
  const auto digits = setting.substr(equals + 1);
  std::uint32_t ms = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), ms);
  if (found == waits.end() || digits.empty() || error != std::errc() || end != digits.data() + digits.size()) {
    return false;
  }
  *found->second = transfer::Milliseconds(ms);
  return true;
}

}  // namespace

int fetch_command(Args args) {
  std::optional<std::string> target;
  config::RuntimeInstallerConfig configuration = config::runtime_config();
  transfer::TransferTiming timing;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (i + 1 >= args.size()) return usage();
    const auto value = args[++i];
    if (args[i - 1] == "--target") {
      target = std::string(value);
    } else if (args[i - 1] == "--url") {
      configuration.download_url = std::string(value);
    } else if (args[i - 1] != "--wait" || !set_wait(timing, value)) {
      return usage();
    }
  }
  if (!target) return usage();

  const std::filesystem::path folder(*target);
  std::error_code error;
  std::filesystem::create_directories(folder, error);
  if (error) return print_error(fmt::format("no se pudo crear {}: {}", folder.string(), system_error_text(error)));

  std::signal(SIGINT, raise_abort);
  end_shortly_after_abort();

  TerminalProgress progress;
  const transfer::TransferContext context{
      .emitter = progress,
      .control = run_control,
      .build_client =
          [&configuration](bool ipv4_only) {
            return transfer::build_download_client(ipv4_only, configuration, transfer::system_client_ports());
          },
      .timing = timing,
  };
  const auto paths = transfer::package_paths(folder);
  const auto started = Clock::now();
  const auto result = transfer::transfer_package(paths, configuration.download_url, context);
  const std::chrono::duration<double> elapsed = Clock::now() - started;
  if (progress.drawn()) std::fputc('\n', stderr);
  if (!result) return print_error(result.error());

  print_line(paths.package.string());
  const double seconds = elapsed.count();
  std::fputs(fmt::format("{} eventos de progreso en {:.3f} s ({:.0f} por segundo)\n", progress.events(), seconds,
                         seconds > 0 ? static_cast<double>(progress.events()) / seconds : 0.0)
                 .c_str(),
             stderr);
  return 0;
}

}  // namespace ky::kyctl
