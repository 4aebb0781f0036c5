#include "pipeline/folder_rules.h"

#include <array>
#include <string_view>
#include <system_error>

#include <fmt/format.h>

#include "common/path_key.h"
#include "common/text.h"
#include "config/runtime_config.h"
#include "common/path_parts.h"
#include "platform/error_text.h"
#include "records/version_manifest.h"
#include "platform/path_resolution.h"
#include "platform/process.h"
#include "removal/entry_removal.h"

namespace ky::pipeline {
namespace {

namespace fs = std::filesystem;

// The highest number a proposed "{folder} ({n})" gets: 1000 names in all.
constexpr int last_proposal_number = 1000;

// Names whose presence shows that a folder holds a client.
constexpr std::array<std::string_view, 3> client_markers = {records::manifest_file_name, "Launcher.exe", "Main.exe"};

// The key of a resolved folder holds the key of `inner`.
bool holds(const fs::path& resolved_folder, const fs::path& inner) {
  return key_lies_inside(installer_path_key(inner), installer_path_key(resolved_folder));
}

// Something by that name is there, a link to nothing included. When the
// system cannot say, the name counts as taken: no rule hands out a folder it
// could not look at.
bool name_taken(const fs::path& path) {
  auto there = removal::entry_at(path);
  return !there || *there;
}

// Exists, following links, as a folder or a file.
bool exists_followed(const fs::path& path) {
  std::error_code error;
  const auto type = fs::status(path, error).type();
  return !error && type != fs::file_type::not_found && type != fs::file_type::none;
}

// A location that could not even be taken keeps its own error.
Outcome<fs::path> resolve_taken(const Outcome<fs::path>& taken) {
  if (!taken) return fail(taken.error());
  return platform::resolve_path(*taken);
}

// Only whether it worked matters to the rules: their texts carry no detail.
std::optional<fs::path> resolved_parent(const fs::path& path) {
  const auto parent = parent_folder(path);
  if (!parent) return std::nullopt;
  auto resolved = platform::resolve_path(*parent);
  if (!resolved) return std::nullopt;
  return std::move(*resolved);
}

}  // namespace

InstallerSurroundings current_installer_surroundings() {
  std::error_code error;
  auto working = fs::current_path(error);
  return InstallerSurroundings{
      .executable = platform::current_executable_path(),
      .working_directory = error ? Outcome<fs::path>(fail(platform::error_text(error))) : std::move(working),
      .protected_locations = platform::protected_locations(),
  };
}

Outcome<void> check_repair_folder(const fs::path& folder, const config::RuntimeInstallerConfig& config) {
  return check_repair_folder(folder, current_installer_surroundings(), config);
}

Outcome<void> check_repair_folder(const fs::path& folder, const InstallerSurroundings& surroundings,
                                  const config::RuntimeInstallerConfig& config) {
  auto resolved = resolve_repair_folder(folder, surroundings, config);
  if (!resolved) return fail(resolved.error());
  return {};
}

Outcome<fs::path> resolve_repair_folder(const fs::path& folder, const InstallerSurroundings& surroundings,
                                        const config::RuntimeInstallerConfig& config) {
  constexpr std::string_view too_broad = "La carpeta detectada es demasiado amplia para realizar una reparación segura.";

  // A drive, a share or a folder right below them is never emptied, whatever
  // it holds.
  if (!folder.is_absolute() || ordinary_name_count(folder) < 2) return fail(std::string(too_broad), FailureKind::refused);

  const auto manifest = records::read_version_manifest(folder);
  if (!manifest) {
    return fail(fmt::format("La reparación limpia requiere un registro válido de Ky Arvendel {}.",
                            config.client_version),
                FailureKind::refused);
  }
  if (manifest->product != records::product_name || trim_unicode(manifest->client_version) != config.client_version) {
    return fail(fmt::format("La carpeta no corresponde a una instalación registrada de Ky Arvendel {}.",
                            config.client_version),
                FailureKind::refused);
  }

  auto resolved = platform::resolve_path(folder);
  if (!resolved) return fail(fmt::format("No se pudo validar la carpeta a reparar: {}", resolved.error()));
  // Written as a/b/../.. or reached through a link, a path of two names can
  // still be a drive: where it really leads counts too.
  if (ordinary_name_count(*resolved) < 2) return fail(std::string(too_broad), FailureKind::refused);

  const auto installer = resolve_taken(surroundings.executable);
  if (!installer) return fail(fmt::format("No se pudo validar la ubicación del instalador: {}", installer.error()));
  if (holds(*resolved, *installer)) {
    return fail(
        "El instalador se está ejecutando dentro de la carpeta que se intentó reparar. Muévelo fuera del "
        "cliente y vuelve a intentarlo.",
        FailureKind::refused);
  }

  // An unknown working directory cannot be in the way.
  const auto working = resolve_taken(surroundings.working_directory);
  if (working && holds(*resolved, *working)) {
    return fail("La carpeta de reparación contiene el directorio de trabajo del instalador. Operación bloqueada.",
                FailureKind::refused);
  }

  // Being inside a protected location is fine (a game under the profile);
  // being one, or holding one, is not.
  for (const auto& location : surroundings.protected_locations) {
    const auto protected_path = platform::resolve_path(location.path);
    if (protected_path && holds(*resolved, *protected_path)) {
      return fail(fmt::format(
          "La carpeta seleccionada contiene una ubicación protegida de Windows ({}). Operación bloqueada.",
          location.name), FailureKind::refused);
    }
  }
  return std::move(*resolved);
}

Outcome<void> check_update_target(const fs::path& target, const std::optional<fs::path>& previous,
                                  const config::RuntimeInstallerConfig& config) {
  if (!previous) return fail("No se recibió la ubicación de la versión anterior.");

  bool holds_client = false;
  if (exists_followed(*previous)) {
    for (const auto marker : client_markers) {
      holds_client = holds_client || exists_followed(*previous / path_from_utf8(marker));
    }
  }
  if (!holds_client) return fail("La instalación anterior ya no está disponible.");

  if (name_taken(target)) {
    return fail("La carpeta preparada para la actualización ya existe. Vuelve al paso anterior para generar otra.", FailureKind::refused);
  }
  if (installer_path_key(target) == installer_path_key(*previous)) {
    return fail("La actualización limpia no puede usar la carpeta anterior.", FailureKind::refused);
  }

  const auto previous_parent = resolved_parent(*previous);
  if (!previous_parent) return fail("No se pudo validar la carpeta de la versión anterior.");
  const auto target_parent = resolved_parent(target);
  if (!target_parent) return fail("No se pudo validar dónde crear la actualización.");
  if (installer_path_key(*previous_parent) != installer_path_key(*target_parent)) {
    return fail("La nueva versión debe instalarse como una carpeta hermana de la versión anterior.", FailureKind::refused);
  }

  const auto name = last_name(target);
  if (!name || !path_to_utf8_lossy(*name).starts_with(config.default_install_folder)) {
    return fail("El nombre de la carpeta de actualización no es válido.");
  }
  return {};
}

Outcome<std::string> propose_update_target(const fs::path& previous, const config::RuntimeInstallerConfig& config) {
  if (!previous.is_absolute() || !exists_followed(previous)) {
    return fail("No se pudo localizar la instalación que se va a actualizar.");
  }
  const auto parent = parent_folder(previous);
  if (!parent) return fail("No se pudo determinar dónde crear la carpeta de actualización.");

  const std::string& base = config.default_install_folder;
  const std::string previous_key = installer_path_key(previous);
  for (int number = 1; number <= last_proposal_number; ++number) {
    const std::string name = number == 1 ? base : fmt::format("{} ({})", base, number);
    const fs::path candidate = *parent / path_from_utf8(name);
    if (!name_taken(candidate) && installer_path_key(candidate) != previous_key) {
      return path_to_utf8_lossy(candidate);
    }
  }
  return fail("No se encontró un nombre libre para la nueva carpeta de actualización.");
}

}  // namespace ky::pipeline
