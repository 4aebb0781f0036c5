#pragma once
// What the installer asks about the machine before it downloads anything.
#include <cstdint>
#include <filesystem>

#include "common/outcome.h"

namespace ky::platform {

class MachineInfo {
 public:
  virtual ~MachineInfo() = default;

  // Bytes the current user may still write on the volume of `path` (an
  // existing file or folder), after any quota. Errors are the system's text,
  // "{description} (os error {code})".
  virtual Outcome<std::uint64_t> available_space(const std::filesystem::path& path) = 0;
  // Installed physical memory as the system reports it, in bytes.
  virtual Outcome<std::uint64_t> total_physical_memory() = 0;
};

MachineInfo& system_machine_info();

}  // namespace ky::platform
