// Host stand-in for starting the client and the uninstaller's cleanup copy:
// posix_spawn of the file itself (it must carry its execute bits), inside
// the working folder, with the standard handles on /dev/null and no other
// descriptor of ours. A thread of its own collects the child's exit, since
// the product never waits for it. A background helper gets a session of its
// own, the host's counterpart of a process without a console window.
//
// The host has no elevation: nothing here ever answers "elevation
// required", and a start with elevation fails as not supported.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <thread>
#include <vector>

#include "platform/host/posix_error.h"
#include "platform/process_launch.h"

extern char** environ;

namespace ky::platform {
namespace {

// Windows error numbers for the failures a start can meet, so the product
// sees the same codes on both systems.
std::uint32_t windows_code_of(int error) {
  switch (error) {
    case ENOENT: return 2;      // ERROR_FILE_NOT_FOUND
    case ENOTDIR: return 3;     // ERROR_PATH_NOT_FOUND
    case EACCES:
    case EPERM: return 5;       // ERROR_ACCESS_DENIED
    case ENOMEM: return 8;      // ERROR_NOT_ENOUGH_MEMORY
    case ENOEXEC: return 193;   // ERROR_BAD_EXE_FORMAT
    case ETXTBSY: return 32;    // ERROR_SHARING_VIOLATION
    default: return 31;         // ERROR_GEN_FAILURE
  }
}

StartFailure start_failure(int error) { return {windows_code_of(error), host::errno_text(error)}; }

class SpawnActions {
 public:
  SpawnActions() { status_ = ::posix_spawn_file_actions_init(&actions_); }
  ~SpawnActions() {
    if (status_ == 0) ::posix_spawn_file_actions_destroy(&actions_);
  }
  SpawnActions(const SpawnActions&) = delete;
  SpawnActions& operator=(const SpawnActions&) = delete;

  // 0, or the errno of the first step that failed.
  int prepare(const std::filesystem::path& working_folder) {
    if (status_ != 0) return status_;
    for (int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
      const int flags = fd == STDIN_FILENO ? O_RDONLY : O_WRONLY;
      if (int error = ::posix_spawn_file_actions_addopen(&actions_, fd, "/dev/null", flags, 0); error != 0) return error;
    }
    if (int error = ::posix_spawn_file_actions_addclosefrom_np(&actions_, STDERR_FILENO + 1); error != 0) return error;
    return ::posix_spawn_file_actions_addchdir_np(&actions_, working_folder.c_str());
  }

  const posix_spawn_file_actions_t* get() const { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_{};
  int status_ = 0;
};

// Starts `executable` with `arguments` after its own path; 0 and the child's
// id, or the errno of the failure. `own_session` puts the child in a session
// of its own, so no terminal signal of ours reaches it.
int spawn(const std::filesystem::path& executable, std::span<const std::string> arguments,
          const std::filesystem::path& working_folder, bool own_session, pid_t& pid) {
  SpawnActions actions;
  if (int error = actions.prepare(working_folder); error != 0) return error;
  // Resolved here: the child changes folder before it looks the file up.
  std::error_code ignored;
  std::string program = std::filesystem::absolute(executable, ignored).string();
  if (program.empty()) program = executable.string();
  std::vector<std::string> words{program};
  words.insert(words.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (auto& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);

  posix_spawnattr_t attributes{};
  if (int error = ::posix_spawnattr_init(&attributes); error != 0) return error;
  int error = own_session ? ::posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID) : 0;
  if (error == 0) error = ::posix_spawn(&pid, program.c_str(), actions.get(), &attributes, argv.data(), environ);
  ::posix_spawnattr_destroy(&attributes);
  if (error != 0) return error;
  // The caller never waits; this thread collects the exit so no zombie stays.
  std::thread([child = pid] {
    while (::waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return 0;
}

class HostProcessLauncher final : public ProcessLauncher {
 public:
  std::expected<std::uint32_t, StartFailure> start(const std::filesystem::path& executable,
                                                   const std::filesystem::path& working_folder) override {
    pid_t pid = 0;
    if (int error = spawn(executable, {}, working_folder, false, pid); error != 0) {
      return std::unexpected(start_failure(error));
    }
    return static_cast<std::uint32_t>(pid);
  }

  Outcome<ElevatedStart> start_elevated(const std::filesystem::path&, const std::filesystem::path&) override {
    return fail(host::errno_text(ENOTSUP));
  }
};

class HostBackgroundLauncher final : public BackgroundLauncher {
 public:
  Outcome<void> start_hidden(const std::filesystem::path& executable, std::span<const Argument> arguments,
                             const std::filesystem::path& working_folder) override {
    pid_t pid = 0;
    if (int error = spawn(executable, arguments, working_folder, true, pid); error != 0) {
      return fail(host::errno_text(error));
    }
    return {};
  }
};

}  // namespace

ProcessLauncher& system_process_launcher() {
  static HostProcessLauncher instance;
  return instance;
}

BackgroundLauncher& system_background_launcher() {
  static HostBackgroundLauncher instance;
  return instance;
}

}  // namespace ky::platform
