#include "shell/single_instance.h"

#include <fmt/format.h>

namespace ky::shell {

std::unique_ptr<platform::InstanceGuard> acquire_single_instance(const InstanceStartupPorts& ports) {
  // Each retry starts again from the guard: an installer that finishes
  // closing during the waits lets this one start normally.
  for (int waits_spent = 0;; ++waits_spent) {
    auto guard = ports.create_guard(instance_guard_name);
    if (!guard) {
      ports.show_message(installer_message_caption,
                         fmt::format("Windows no pudo crear el control de instancia única: {}", guard.error()));
      return nullptr;
    }
    if (*guard) return std::move(*guard);

    if (ports.raise_existing(instance_guard_name, installer_window_title)) return nullptr;
    // The other installer holds the guard but shows no window: it is still
    // starting or already closing.
    if (waits_spent >= ports.waits) {
      ports.show_message(installer_message_caption,
                         "El instalador de Ky Arvendel todavía se está cerrando. Espera un momento y vuelve a "
                         "intentarlo.");
      return nullptr;
    }
    ports.sleep(ports.wait);
  }
}

}  // namespace ky::shell
