#pragma once
// Running processes: a snapshot of all of them, and ending one. Used to stop
// the client before its folder is emptied.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "common/outcome.h"

namespace ky::platform {

struct ProcessEntry {
  std::uint32_t id = 0;
  // The file name of the process's executable (e.g. "Main.exe"), UTF-8.
  std::string executable_name;
};

// A process opened for reading its image path, ending it and waiting for
// its end; closed when dropped. Errors are the system's text,
// "{description} (os error {code})".
class OpenedProcess {
 public:
  virtual ~OpenedProcess() = default;
  // The full path of the executable the process runs, as the system reports it.
  virtual Outcome<std::filesystem::path> image_path() = 0;
  // Asks the system to end the process, without waiting for it to end.
  // False when the system refuses us the right to end it: it runs as
  // administrator (or as another user), which opening it for a look does
  // not tell.
  virtual Outcome<bool> terminate(std::uint32_t exit_code) = 0;
  // Waits at most `limit` for the process to end; true once it has ended.
  virtual Outcome<bool> wait_for_exit(std::chrono::milliseconds limit) = 0;
};

class Processes {
 public:
  virtual ~Processes() = default;
  virtual Outcome<std::vector<ProcessEntry>> snapshot() = 0;
  virtual Outcome<std::unique_ptr<OpenedProcess>> open(std::uint32_t id) = 0;
};

// The operating system's processes.
Processes& system_processes();

}  // namespace ky::platform
