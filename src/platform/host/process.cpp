#include "platform/process.h"

#include <unistd.h>

#include <system_error>

#include "common/system_error.h"

namespace ky::platform {

Outcome<std::filesystem::path> current_executable_path() {
  std::error_code error;
  auto path = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return fail(system_error_text(error));
  return path;
}

std::uint32_t current_process_id() { return static_cast<std::uint32_t>(::getpid()); }

}  // namespace ky::platform
