/*
 * Runs a program with its output captured, so a test can talk to it, wait for a text or collect
 * its exit status. The constructor starts the child; from then on pump() alone reads its pipes,
 * adding to two buffers that the line, text and finish calls build on. The exit status is
 * collected once and kept, because the system hands it over a single time. An object destroyed
 * before that kills its child and reaps it.
 */
#include "support/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <stdexcept>

extern char** environ;

namespace ky::test {

// The child inherits the test's environment with the given values laid over it. An empty value
// leaves the variable set but empty; it does not remove it.
ChildProcess::ChildProcess(const std::vector<std::string>& argv, const std::map<std::string, std::string>& environment,
                           bool piped_stdin) {
  std::map<std::string, std::string> merged;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string text(*entry);
    // Splits at the first equals sign, so a value may contain more of them.
    const auto equals = text.find('=');
    if (equals != std::string::npos) merged[text.substr(0, equals)] = text.substr(equals + 1);
  }
  for (const auto& [name, value] : environment) merged[name] = value;
  std::vector<std::string> env_text;
  for (const auto& [name, value] : merged) env_text.push_back(name + "=" + value);
  std::vector<char*> env_ptrs;
  // Pointers are taken once env_text is complete, since growing the vector could move the strings
  // they point into.
  for (auto& text : env_text) env_ptrs.push_back(text.data());
  env_ptrs.push_back(nullptr);
  std::vector<std::string> args(argv);
  std::vector<char*> arg_ptrs;
  for (auto& arg : args) arg_ptrs.push_back(arg.data());
  arg_ptrs.push_back(nullptr);

  std::array<int, 2> out{};
  std::array<int, 2> err{};
  // Close-on-exec keeps these descriptors out of other children, whose copies of a write end would
  // hold back end of file. The duplicates made below on 0, 1 and 2 do not carry the flag.
  if (::pipe2(out.data(), O_CLOEXEC) != 0 || ::pipe2(err.data(), O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  // A socket rather than a pipe for the input: send() can then refuse to
  // raise SIGPIPE in the test when the child has already gone.
  std::array<int, 2> in{-1, -1};
  if (piped_stdin && ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, in.data()) != 0) {
    throw std::runtime_error("socketpair");
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (piped_stdin) posix_spawn_file_actions_adddup2(&actions, in[1], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  // Returns the error number itself instead of setting errno, and looks through PATH when the name
  // has no slash.
  const int spawned = ::posix_spawnp(&pid_, arg_ptrs[0], &actions, nullptr, arg_ptrs.data(), env_ptrs.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  ::close(err[1]);
  if (piped_stdin) ::close(in[1]);
  in_fd_ = in[0];
  out_fd_ = out[0];
  err_fd_ = err[0];
  if (spawned != 0) throw std::runtime_error(std::string("posix_spawn: ") + std::strerror(spawned));
}

ChildProcess::~ChildProcess() {
  if (!status_) {
    ::kill(pid_, SIGKILL);
    wait();
  }
  ::close(out_fd_);
  ::close(err_fd_);
  close_stdin();
}

// Repeats until all is sent, as send() may take just part of the text. False means the child's end
// is gone or there is no open input.
bool ChildProcess::write_stdin(std::string_view text) {
  while (!text.empty() && in_fd_ >= 0) {
    const ssize_t sent = ::send(in_fd_, text.data(), text.size(), MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) return false;
    text.remove_prefix(static_cast<std::size_t>(sent));
  }
  return text.empty();
}

// Gives the child end of file on its input; the -1 makes a second call harmless.
void ChildProcess::close_stdin() {
  if (in_fd_ >= 0) ::close(in_fd_);
  in_fd_ = -1;
}

// Waits for output once and reads what is there. False means that both streams have ended, the
// deadline has passed or poll() failed.
bool ChildProcess::pump(std::chrono::steady_clock::time_point deadline) {
  // Both pipes at once, so a child that fills one is never stuck while
  // the test waits on the other.
  std::array<pollfd, 2> entries{pollfd{out_eof_ ? -1 : out_fd_, POLLIN, 0}, pollfd{err_eof_ ? -1 : err_fd_, POLLIN, 0}};
  if (out_eof_ && err_eof_) return false;
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  if (left.count() <= 0) return false;
  if (::poll(entries.data(), entries.size(), static_cast<int>(left.count())) <= 0) return false;
  std::array<char, 65536> buffer{};
  const auto drain = [&](const pollfd& entry, std::string& into, bool& eof) {
    // An ended stream has descriptor -1, which poll() ignores. A hang-up also sets revents, so the
    // read below gets to see the end of file.
    if (entry.fd < 0 || entry.revents == 0) return;
    const ssize_t got = ::read(entry.fd, buffer.data(), buffer.size());
    if (got <= 0) {
      eof = true;
    } else {
      into.append(buffer.data(), static_cast<std::size_t>(got));
    }
  };
  drain(entries[0], out_, out_eof_);
  drain(entries[1], err_, err_eof_);
  return true;
}

// The buffer keeps all output and out_taken_ marks what was handed out: from "a\nbc" the first
// call returns "a" and moves the mark to 2. An unfinished last line is not returned.
std::optional<std::string> ChildProcess::read_stdout_line(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const auto newline = out_.find('\n', out_taken_);
    if (newline != std::string::npos) {
      std::string line = out_.substr(out_taken_, newline - out_taken_);
      out_taken_ = newline + 1;
      return line;
    }
    if (out_eof_ || !pump(deadline)) return std::nullopt;
  }
}

// Searches everything received so far, so a text that came before the call counts too.
bool ChildProcess::wait_stderr_for(const std::string& text, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (err_.find(text) == std::string::npos) {
    if (err_eof_ || !pump(deadline)) return false;
  }
  return true;
}

void ChildProcess::signal(int number) { ::kill(pid_, number); }

bool ChildProcess::exited() {
  if (status_) return true;
  int raw = 0;
  if (::waitpid(pid_, &raw, WNOHANG) != pid_) return false;
  // A child ended by a signal has no exit code and is reported as -1.
  status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  return true;
}

int ChildProcess::wait() {
  if (!status_) {
    int raw = 0;
    while (::waitpid(pid_, &raw, 0) < 0 && errno == EINTR) {
    }
    status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  }
  return *status_;
}

// Output is drained before waiting, because a child blocked on a full pipe would never exit.
int ChildProcess::finish() {
  const auto far = std::chrono::steady_clock::now() + std::chrono::minutes(5);
  while (pump(far)) {
  }
  return wait();
}

}  // namespace ky::test
