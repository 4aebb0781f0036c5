#pragma once
// The command table over a line protocol: one JSON object per line.
//   in:  {"id":1,"cmd":"get_app_mode","args":{}}
//   out: {"id":1,"ok":VALUE} or {"id":1,"error":"TEXT"}
//        {"event":"install-progress","payload":{...}}
// Calls that run on the caller are answered in the order they arrive;
// background calls are answered whenever they finish.
#include <functional>
#include <istream>
#include <mutex>
#include <ostream>
#include <string>

#include "common/progress.h"
#include "shell/command_table.h"

namespace ky::shell {

// Serialises everything written to the output so that lines from worker
// threads never mix.
class LineWriter final : public EventEmitter {
 public:
  explicit LineWriter(std::ostream& out) : out_(out) {}
  void write(const Json& message) noexcept;
  void emit(std::string_view event, const Json& payload) noexcept override;

 private:
  std::mutex mutex_;
  std::ostream& out_;
};

// Answers one request line through `writer`; background calls are started
// with `spawn` (which must run the job on another thread).
void handle_request_line(const CommandTable& table, std::string_view line, LineWriter& writer,
                         const std::function<void(std::function<void()>)>& spawn);

// Reads requests until the input ends, then waits for the background calls.
void serve_bridge(const CommandTable& table, std::istream& in, LineWriter& writer);

}  // namespace ky::shell
