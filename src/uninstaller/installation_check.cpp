#include "uninstaller/installation_check.h"

#include <system_error>

#include <fmt/format.h>

#include "common/path_key.h"
#include "common/strict_json.h"
#include "common/text.h"
#include "common/path_parts.h"
#include "records/version_manifest.h"
#include "platform/file.h"
#include "platform/path_resolution.h"
#include "platform/process.h"

namespace ky::uninstaller {
namespace {

namespace fs = std::filesystem;

// Far above any real manifest (a 12,000-file client writes under a
// megabyte), and low enough that a stray huge file is refused instead of
// read.
constexpr std::uint64_t manifest_size_limit = 64 << 20;

constexpr std::string_view not_this_installation_text =
    "La carpeta no corresponde a la instalación registrada de Ky Arvendel.";

Outcome<InstalledManifest> read_installed_manifest(std::string_view text) {
  auto json = parse_strict_json_object(text);
  if (!json) return fail(json.error());
  InstalledManifest manifest;
  auto product = required_string(*json, "product");
  if (!product) return fail(product.error());
  auto version = required_string(*json, "client_version");
  if (!version) return fail(version.error());
  auto files = required_field(*json, "installed_files");
  if (!files) return fail(files.error());
  if (!(*files)->is_array()) return fail("installed_files is not a list");
  for (const auto& entry : **files) {
    if (!entry.is_string()) return fail("installed_files holds a non-text entry");
    manifest.installed_files.push_back(entry.get<std::string>());
  }
  if (const auto created = json->find("created_folder"); created != json->end()) {
    if (!created->is_boolean()) return fail("created_folder is not a boolean");
    manifest.created_folder = created->get<bool>();
  }
  manifest.product = std::move(*product);
  manifest.client_version = std::move(*version);
  return manifest;
}

bool is_file_followed(const fs::path& path) {
  std::error_code error;
  return fs::is_regular_file(path, error);
}

}  // namespace

Outcome<fs::path> uninstaller_folder() {
  auto executable = platform::current_executable_path();
  if (!executable) return fail(fmt::format("No se pudo localizar el desinstalador: {}", executable.error()));
  auto parent = parent_folder(*executable);
  if (!parent || parent->empty()) return fail("No se pudo identificar la carpeta del desinstalador.");
  return std::move(*parent);
}

std::string path_key(const fs::path& path) { return ascii_path_key(path); }

Outcome<ValidatedInstallation> check_installation(const records::UninstallerConfig& config) {
  return check_installation(config, platform::protected_locations());
}

Outcome<ValidatedInstallation> check_installation(const records::UninstallerConfig& config,
                                                  const std::vector<platform::ProtectedLocation>& protected_locations) {
  constexpr std::string_view unsafe_text = "La carpeta registrada para desinstalar no es segura.";
  const fs::path target = path_from_utf8(config.target_path);
  // A drive, a share or a folder right below them (C:\Juegos) holds more
  // than one installation's files: never a folder to remove from.
  if (!target.is_absolute() || !last_name(target) || ordinary_name_count(target) < 2) {
    return fail(std::string(unsafe_text));
  }
  auto resolved = platform::resolve_path(target);
  if (!resolved) return fail(fmt::format("No se pudo validar la carpeta instalada: {}", resolved.error()));
  // Where it really leads counts too, written with ".." or through a link.
  if (ordinary_name_count(*resolved) < 2) return fail(std::string(unsafe_text));

  // Inside a protected location is fine (a game under the profile); being
  // one, or holding one, is not.
  const std::string target_key = path_key(*resolved);
  for (const auto& location : protected_locations) {
    const auto protected_path = platform::resolve_path(location.path);
    if (protected_path && key_lies_inside(path_key(*protected_path), target_key)) {
      return fail(fmt::format("La carpeta registrada contiene una ubicación protegida de Windows ({}).", location.name));
    }
  }

  const auto text = platform::read_whole_file(*resolved / path_from_utf8(records::manifest_file_name),
                                              manifest_size_limit);
  if (!text) return fail("No se encontró el registro de instalación del cliente.");
  auto manifest = read_installed_manifest(*text);
  if (!manifest) return fail("El registro de instalación del cliente no es válido.");

  if (manifest->product != records::product_name ||
      trim_unicode(manifest->client_version) != trim_unicode(config.client_version) ||
      manifest->installed_files.empty() || !is_file_followed(*resolved / "Launcher.exe")) {
    return fail(std::string(not_this_installation_text));
  }
  return ValidatedInstallation{std::move(*resolved), std::move(*manifest)};
}

}  // namespace ky::uninstaller
