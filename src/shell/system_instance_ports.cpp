// Kept apart from the start-up logic so that programs without a window
// (the tests among them) never link the message box.
#include <thread>

#include "shell/single_instance.h"

namespace ky::shell {

InstanceStartupPorts system_instance_startup_ports() {
  return InstanceStartupPorts{
      .create_guard = platform::create_instance_guard,
      .raise_existing = platform::raise_existing_window,
      .show_message = platform::show_message,
      .sleep = [](std::chrono::milliseconds pause) { std::this_thread::sleep_for(pause); },
  };
}

}  // namespace ky::shell
