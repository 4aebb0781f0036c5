#pragma once
// The dispatcher over a pipe, for `kyctl bridge`: one request per input
// line, one answer or event per output line. Calls that run on the caller
// are answered in the order they arrive; background calls whenever they
// finish.
#include <istream>
#include <mutex>
#include <ostream>
#include <string_view>

#include "bridge/command_table.h"
#include "common/progress.h"

namespace ky::bridge {

// Serialises everything written to the output so that lines from worker
// threads never mix.
class LineWriter final : public EventEmitter {
 public:
  explicit LineWriter(std::ostream& out) : out_(out) {}
  void write_line(std::string_view text) noexcept;
  void emit(std::string_view event, const Json& payload) noexcept override;

 private:
  std::mutex mutex_;
  std::ostream& out_;
};

// Reads requests until the input ends, then waits for the background calls.
void serve_lines(const CommandTable& table, std::istream& in, LineWriter& writer);

}  // namespace ky::bridge
