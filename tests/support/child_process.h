#pragma once
// A program started by a test, with its standard output and error readable
// line by line; killed when the object dies if still running.
#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ky::test {

class ChildProcess {
 public:
  // `environment` entries are added to (or replace) the test's own. With
  // `piped_stdin` the child reads what write_stdin() sends instead of the
  // test's own standard input.
  explicit ChildProcess(const std::vector<std::string>& argv,
                        const std::map<std::string, std::string>& environment = {}, bool piped_stdin = false);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  // The next full line of standard output; nullopt at its end or after
  // `limit`.
  std::optional<std::string> read_stdout_line(std::chrono::milliseconds limit = std::chrono::seconds(20));
  // Reads standard error until it contains `text`; false at its end or
  // after `limit`. What was read stays in stderr_text().
  bool wait_stderr_for(const std::string& text, std::chrono::milliseconds limit = std::chrono::seconds(20));
  const std::string& stderr_text() const { return err_; }
  // Only with `piped_stdin`. False once the child stopped reading.
  bool write_stdin(std::string_view text);
  // The child then sees the end of its input.
  void close_stdin();
  void signal(int number);
  // Whether the process has ended (without waiting for it).
  bool exited();
  // Exit status, or -1 when the process died from a signal.
  int wait();
  // Standard output and error until the end, then the exit status.
  int finish();
  const std::string& stdout_text() const { return out_; }

 private:
  bool pump(std::chrono::steady_clock::time_point deadline);
  pid_t pid_ = -1;
  int out_fd_ = -1;
  int err_fd_ = -1;
  int in_fd_ = -1;
  std::string out_;
  std::size_t out_taken_ = 0;
  std::string err_;
  bool out_eof_ = false;
  bool err_eof_ = false;
  std::optional<int> status_;
};

}  // namespace ky::test
