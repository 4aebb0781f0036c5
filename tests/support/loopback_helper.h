#pragma once
// One of the tests' Python helpers in tests/support (a proxy, a line that
// misbehaves) started on a free loopback port: it says "PORT <n>" on its
// first line once it listens, and is killed with the object.
#include <signal.h>

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/child_process.h"

namespace ky::test {

class LoopbackHelper {
 public:
  LoopbackHelper(const std::string& script, const std::vector<std::string>& arguments) {
    std::vector<std::string> argv = {"python3", std::string(KY_SOURCE_DIR) + "/tests/support/" + script};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    process_.emplace(argv);
    const auto line = process_->read_stdout_line();
    if (!line || !line->starts_with("PORT ")) throw std::runtime_error(script + " did not start");
    port_ = static_cast<std::uint16_t>(std::stoi(line->substr(5)));
  }
  ~LoopbackHelper() { process_->signal(SIGKILL); }
  LoopbackHelper(const LoopbackHelper&) = delete;
  LoopbackHelper& operator=(const LoopbackHelper&) = delete;

  std::uint16_t port() const { return port_; }

 private:
  std::optional<ChildProcess> process_;
  std::uint16_t port_ = 0;
};

}  // namespace ky::test
