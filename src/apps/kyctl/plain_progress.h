#pragma once
// Progress on standard error for whoever reads it afterwards (a pipe, a CI
// log): one plain line when a phase begins and one each time the progress
// passes another 10 %, never a carriage return or an escape code. The
// redrawn terminal line is TerminalProgress's; HeadlessProgress picks one
// of the two by what standard error is.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "apps/kyctl/terminal_progress.h"
#include "common/progress.h"

namespace ky::kyctl {

class PlainProgress final : public EventEmitter {
 public:
  void emit(std::string_view event, const Json& payload) noexcept override;
  std::uint64_t events() const { return events_; }

 private:
  std::uint64_t events_ = 0;
  std::string phase_;
  int tens_ = -1;
};

// Applies a "--progress bar|plain" (not in the usage texts: tests that
// watch the redrawn line read it through a pipe); false for anything else.
bool set_progress_form(std::optional<bool>& plain, std::string_view value);

class HeadlessProgress final : public EventEmitter {
 public:
  // `plain` forces one form; by default plain lines unless standard error
  // is a terminal.
  explicit HeadlessProgress(std::optional<bool> plain = std::nullopt);
  void emit(std::string_view event, const Json& payload) noexcept override;
  std::uint64_t events() const { return plain_mode_ ? plain_.events() : bar_.events(); }
  // A drawn bar leaves the cursor on its line; plain lines end their own.
  bool needs_newline() const { return !plain_mode_ && bar_.drawn(); }

 private:
  bool plain_mode_;
  TerminalProgress bar_;
  PlainProgress plain_;
};

}  // namespace ky::kyctl
