#pragma once
// Running processes: a snapshot of all of them, and ending one. Used to stop
// the client before its folder is emptied.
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

// A process opened for reading its image path and ending it; closed when
// dropped. Errors are the system's text, "{description} (os error {code})".
class OpenedProcess {
 public:
  virtual ~OpenedProcess() = default;
  // The full path of the executable the process runs, as the system reports it.
  virtual Outcome<std::filesystem::path> image_path() = 0;
  // Asks the system to end the process; does not wait for it to end.
  virtual Outcome<void> terminate(std::uint32_t exit_code) = 0;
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
