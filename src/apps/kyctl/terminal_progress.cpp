#include "apps/kyctl/terminal_progress.h"

#include <charconv>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <system_error>
#include <thread>

#include <fmt/format.h>

namespace ky::kyctl {
namespace {

using Clock = std::chrono::steady_clock;

// Process-wide, like the installer's flags: the signal handler and the
// watcher below outlive any one call.
RunControl flags;

extern "C" void raise_abort(int) {
  flags.abort.store(true);
  flags.pause.store(false);
}

}  // namespace

RunControl& run_control() { return flags; }

void cancel_on_interrupt() {
  std::signal(SIGINT, raise_abort);
  std::thread([] {
    while (!flags.abort.load()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    std::fflush(stderr);
    std::_Exit(0);
  }).detach();
}

void TerminalProgress::emit(std::string_view event, const Json& payload) noexcept {
  if (event != install_progress_event) return;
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
    // A display problem never touches the run.
  }
}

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

}  // namespace ky::kyctl

namespace ky::kyctl {

bool set_connections(connections::ConnectionPolicy& policy, std::string_view setting) {
  std::uint64_t values[3] = {policy.max_connections, static_cast<std::uint64_t>(policy.sample.count()), policy.min_split};
  std::size_t index = 0;
  while (index < 3) {
    const auto comma = setting.find(',');
    const auto digits = setting.substr(0, comma);
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), values[index]);
    if (digits.empty() || error != std::errc() || end != digits.data() + digits.size()) return false;
    ++index;
    if (comma == std::string_view::npos) break;
    setting.remove_prefix(comma + 1);
  }
  if (values[0] < 1 || values[0] > 8) return false;
  policy.max_connections = static_cast<unsigned>(values[0]);
  policy.sample = std::chrono::milliseconds(values[1]);
  policy.min_split = values[2];
  return true;
}

}  // namespace ky::kyctl
