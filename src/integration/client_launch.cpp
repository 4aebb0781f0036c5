#include "integration/client_launch.h"

#include <system_error>

#include <fmt/format.h>

#include "common/path_key.h"
#include "platform/folder_access.h"
#include "securelog/secure_log.h"

namespace ky::integration {
namespace {

namespace fs = std::filesystem;

Outcome<std::uint32_t> elevated_process_id(const fs::path& executable, const fs::path& working_folder,
                                           platform::ProcessLauncher& launcher) {
  auto started = launcher.start_elevated(executable, working_folder);
  if (!started) return fail(fmt::format("Windows canceló o no pudo mostrar la autorización UAC: {}", started.error()));
  if (!started->process_id) return fail("Windows no devolvió el proceso iniciado con elevación.");
  if (*started->process_id == 0) {
    return fail(fmt::format("Windows inició el proceso, pero no informó su identificador: {}", started->last_error_text));
  }
  return *started->process_id;
}

}  // namespace

Json to_json(const LaunchResult& result) {
  Json json = Json::object();
  json["executablePath"] = result.executable_path;
  json["processId"] = result.process_id;
  json["elevated"] = result.elevated;
  json["started"] = result.started;
  return json;
}

Outcome<std::uint32_t> launch_elevated(const fs::path& executable, const fs::path& working_folder,
                                       platform::ProcessLauncher& launcher) {
  auto id = elevated_process_id(executable, working_folder, launcher);
  if (!id) {
    return fail(fmt::format("Launcher.exe necesita permisos de administrador y Windows no autorizó el inicio: {}",
                            id.error()));
  }
  return *id;
}

Outcome<LaunchResult> launch_client(const fs::path& target, platform::ProcessLauncher& launcher) {
  std::error_code error;
  if (!fs::is_directory(target, error)) {
    return fail(fmt::format("La carpeta instalada no existe: {}", path_to_utf8_lossy(target)));
  }
  const fs::path executable = target / "Launcher.exe";
  if (!fs::is_regular_file(executable, error)) {
    return fail(fmt::format("No se encontró Launcher.exe en {}", path_to_utf8_lossy(executable)));
  }
  // An empty launcher is what an interrupted copy leaves; starting it would
  // only give the user a system error about a bad program.
  const auto size = fs::file_size(executable, error);
  if (error || size == 0) return fail("Launcher.exe existe, pero está vacío.");

  LaunchResult result{path_to_utf8_lossy(executable), 0, false, true};
  auto started = launcher.start(executable, target);
  if (started) {
    result.process_id = *started;
  } else if (started.error().code == platform::elevation_required_error) {
    // With administrator rights, a program another account could have put
    // there would own the machine: never from a folder others can change.
    if (const auto shared = platform::first_folder_others_can_change(target)) {
      return fail(fmt::format(
          "Launcher.exe necesita permisos de administrador, pero otras cuentas de este equipo pueden modificar la "
          "carpeta {}. El instalador no lo iniciará con permisos elevados desde allí: mueve el cliente a una carpeta "
          "propia o inícialo tú mismo cuando lo hayas comprobado.",
          path_to_utf8_lossy(*shared)), FailureKind::refused);
    }
    auto elevated = launch_elevated(executable, target, launcher);
    if (!elevated) return fail(elevated.error());
    result.process_id = *elevated;
    result.elevated = true;
  } else {
    return fail(fmt::format("Windows no pudo abrir Launcher.exe: {}", started.error().text));
  }

  securelog::write_log_line(target, fmt::format("Launcher.exe iniciado correctamente. PID {}. Elevación UAC: {}.",
                                                result.process_id, result.elevated));
  return result;
}

}  // namespace ky::integration
