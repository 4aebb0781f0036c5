#pragma once
// The installer's one installation at a time. The window reloads its page
// after a render process dies while the installation thread runs on; the
// reloaded page must find that installation instead of starting another
// one into the same folder. This is what it finds: whether one runs, where,
// its last progress, and (for a page that waits for it) how it ended.
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>

#include "common/outcome.h"
#include "common/progress.h"
#include "common/strict_json.h"

namespace ky::shell {

inline constexpr std::string_view installation_running_text = "Ya hay una instalación en curso.";
inline constexpr std::string_view no_installation_text = "No hay ninguna instalación en curso.";

class InstallationState {
 public:
  // False when one is running already.
  bool begin(std::string target_path);
  void progress(const Json& payload);
  void end(const Outcome<Json>& outcome);

  // {"running", "targetPath", "progress", "speed"}: the target null and the
  // progress 0 before any installation.
  Json snapshot() const;
  // Waits while one runs; its outcome, or a text when none ever started.
  Outcome<Json> wait_for_end() const;

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable ended_;
  bool running_ = false;
  std::optional<std::string> target_path_;
  Json last_progress_ = Json::object();
  std::optional<Outcome<Json>> outcome_;
};

// Passes every event on and keeps the installation's last progress.
class ProgressKeeper final : public EventEmitter {
 public:
  ProgressKeeper(EventEmitter& next, InstallationState& state) : next_(next), state_(state) {}
  void emit(std::string_view event, const Json& payload) noexcept override;

 private:
  EventEmitter& next_;
  InstallationState& state_;
};

}  // namespace ky::shell
