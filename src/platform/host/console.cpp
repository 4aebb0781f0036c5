// On the host the arguments are already bytes, passed on as they are.
#include "platform/console.h"

#include <unistd.h>

namespace ky::platform {

std::vector<std::string> console_arguments(int argc, char** argv) {
  if (argc <= 1 || argv == nullptr) return {};
  return {argv + 1, argv + argc};
}

bool standard_error_is_terminal() { return ::isatty(STDERR_FILENO) == 1; }

}  // namespace ky::platform
