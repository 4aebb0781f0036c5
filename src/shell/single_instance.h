#pragma once
// Start-up of the installer around the single-instance guard: either this
// process becomes the installer and keeps the guard, or it hands over to the
// one already running (raising its window) and ends.
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/single_instance.h"
#include "records/app_info.h"

namespace ky::shell {

inline constexpr std::string_view instance_guard_name = records::installer_guard_name;
inline constexpr std::string_view installer_window_title = "Ky Arvendel - Asistente de Instalación";
inline constexpr std::string_view installer_message_caption = "Ky Arvendel - Instalador";

// The operating system as the start-up sees it; tests pass fakes.
struct InstanceStartupPorts {
  std::function<Outcome<std::unique_ptr<platform::InstanceGuard>>(std::string_view name)> create_guard;
  std::function<bool(std::string_view name, std::string_view title)> raise_existing;
  std::function<void(std::string_view caption, std::string_view text)> show_message;
  std::function<void(std::chrono::milliseconds)> sleep;
  int waits = 40;
  std::chrono::milliseconds wait{100};
};

InstanceStartupPorts system_instance_startup_ports();

// The guard when this process is to run the installer; null when it must end
// now (the other installer's window came to the front, or the user was told
// why not).
std::unique_ptr<platform::InstanceGuard> acquire_single_instance(const InstanceStartupPorts& ports);

}  // namespace ky::shell
