/*
 * Writes installation progress to standard error in one of two forms. HeadlessProgress settles on
 * a form when it is built and forwards each event to that one object, so the other stays
 * untouched. PlainProgress remembers the last phase and the highest ten reached, and drops events
 * that change neither.
 */
#include "apps/kyctl/plain_progress.h"

#include <cmath>
#include <cstdio>

#include <fmt/format.h>

#include "platform/console.h"

namespace ky::kyctl {

void PlainProgress::emit(std::string_view event, const Json& payload) noexcept {
  if (event != install_progress_event) return;
  ++events_;
  try {
    const double progress = payload["progress"].get<double>();
    const auto& status = payload["status"].get_ref<const std::string&>();
    // The download's status carries its byte counts after the colon; the
    // phase is what comes before.
    const std::string phase = status.substr(0, status.find(':'));
    const int tens = static_cast<int>(std::floor(progress / 10.0));
    // Within one phase, 42.7 gives 4 and prints if the highest ten so far was 3; 47.0 gives 4
    // again and is dropped.
    if (phase == phase_ && tens <= tens_) return;
    phase_ = phase;
    // The highest ten is kept across phases: after 60 %, a new phase starting at 10 % prints its
    // first line, then stays silent until 70 %.
    tens_ = std::max(tens, tens_);
    const auto& speed = payload["speed"].get_ref<const std::string&>();
    const auto line = speed.empty() ? fmt::format("{:5.1f}% {}\n", progress, status)
                                    : fmt::format("{:5.1f}% {} | {}\n", progress, status, speed);
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
  } catch (...) {
    // A display problem never touches the run.
  }
}

bool set_progress_form(std::optional<bool>& plain, std::string_view value) {
  if (value != "bar" && value != "plain") return false;
  plain = value == "plain";
  return true;
}

HeadlessProgress::HeadlessProgress(std::optional<bool> plain)
    : plain_mode_(plain.value_or(!platform::standard_error_is_terminal())) {}

void HeadlessProgress::emit(std::string_view event, const Json& payload) noexcept {
  if (plain_mode_) {
    plain_.emit(event, payload);
  } else {
    bar_.emit(event, payload);
  }
}

}  // namespace ky::kyctl
