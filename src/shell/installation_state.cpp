#include "shell/installation_state.h"

namespace ky::shell {

bool InstallationState::begin(std::string target_path) {
  const std::lock_guard lock(mutex_);
  if (running_) return false;
  running_ = true;
  target_path_ = std::move(target_path);
  last_progress_ = Json::object();
  outcome_.reset();
  return true;
}

void InstallationState::progress(const Json& payload) {
  const std::lock_guard lock(mutex_);
  if (running_) last_progress_ = payload;
}

void InstallationState::end(const Outcome<Json>& outcome) {
  {
    const std::lock_guard lock(mutex_);
    running_ = false;
    outcome_ = outcome;
  }
  ended_.notify_all();
}

Json InstallationState::snapshot() const {
  const std::lock_guard lock(mutex_);
  Json state = Json::object();
  state["running"] = running_;
  state["targetPath"] = target_path_ ? Json(*target_path_) : Json(nullptr);
  const auto progress = last_progress_.find("progress");
  state["progress"] = progress != last_progress_.end() && progress->is_number() ? *progress : Json(0);
  const auto speed = last_progress_.find("speed");
  state["speed"] = speed != last_progress_.end() && speed->is_string() ? *speed : Json("");
  return state;
}

Outcome<Json> InstallationState::wait_for_end() const {
  std::unique_lock lock(mutex_);
  ended_.wait(lock, [this] { return !running_; });
  if (!outcome_) return fail(std::string(no_installation_text));
  return *outcome_;
}

void ProgressKeeper::emit(std::string_view event, const Json& payload) noexcept {
  try {
    if (event == install_progress_event) state_.progress(payload);
  } catch (...) {
    // Keeping it is worth less than the event itself.
  }
  next_.emit(event, payload);
}

}  // namespace ky::shell
