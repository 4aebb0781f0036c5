#include "integration/uninstaller_deployment.h"

#include <fmt/format.h>

#include "common/path_key.h"
#include "records/version_manifest.h"
#include "platform/file.h"
#include "integration/shortcut.h"
#include "integration/uninstall_registration.h"
#include "platform/private_folders.h"
#include "removal/entry_removal.h"

namespace ky::integration {

namespace {

namespace fs = std::filesystem;

// Through the platform's own calls: on Windows these take the verbatim form
// of a path (so a deep local application data folder works), try again
// while another program holds a file for a moment, and describe a failure
// in the system's words as UTF-8.
class SystemDeploymentFiles final : public DeploymentFiles {
 public:
  // The uninstaller is a program the player may start elevated: its folders
  // carry the same rights as an installation's.
  Outcome<void> create_folders(const fs::path& folder) override { return platform::create_private_folders(folder); }
  Outcome<void> write_program(const fs::path& path, std::span<const std::byte> program) override {
    auto written = platform::write_whole_file(path, program);
    if (!written) return written;
    return platform::make_executable(path);
  }
  Outcome<void> remove(const fs::path& path) override { return removal::remove_path(path); }
  Outcome<void> rename(const fs::path& from, const fs::path& to) override {
    return platform::rename_replacing(from, to);
  }
  Outcome<void> replace(const fs::path& path, std::span<const std::byte> data) override {
    return platform::replace_whole_file(path, data);
  }
};

}  // namespace

DeploymentFiles& system_deployment_files() {
  static SystemDeploymentFiles instance;
  return instance;
}

records::UninstallerConfig uninstaller_config_for(const std::filesystem::path& target,
                                         const config::RuntimeInstallerConfig& config, bool created_folder) {
  records::UninstallerConfig record;
  record.product = std::string(records::product_name);
  record.client_version = config.client_version;
  record.display_name = config.display_name;
  record.publisher = config.publisher;
  record.registry_key = uninstall_entry_name(config.client_version);
  record.desktop_shortcut = shortcut_file_name(config.display_name);
  record.target_path = path_to_utf8_lossy(target);
  record.created_folder = created_folder;
  return record;
}

Outcome<std::filesystem::path> deploy_uninstaller(const std::filesystem::path& target,
                                                  const std::optional<std::filesystem::path>& local_app_data,
                                                  std::span<const std::byte> program,
                                                  const config::RuntimeInstallerConfig& config,
                                                  DeploymentFiles& files, bool created_folder) {
  if (!local_app_data) return fail("Windows no informó la carpeta local del usuario.");
  const records::UninstallerConfig record = uninstaller_config_for(target, config, created_folder);
  const auto folder = records::uninstaller_folder(*local_app_data, record.registry_key);

  if (auto made = files.create_folders(folder); !made) {
    return fail(fmt::format("No se pudo preparar el desinstalador: {}", made.error()));
  }
  // The new copy is complete on disk before the old one goes, so a failure
  // never leaves a half-written uninstaller under the registered name.
  const auto temporary = folder / records::uninstaller_temporary_name;
  if (auto written = files.write_program(temporary, program); !written) {
    return fail(fmt::format("No se pudo escribir el desinstalador independiente: {}", written.error()));
  }
  const auto executable = folder / records::uninstaller_executable_name;
  if (auto removed = files.remove(executable); !removed) {
    return fail(fmt::format("No se pudo actualizar el desinstalador: {}", removed.error()));
  }
  if (auto moved = files.rename(temporary, executable); !moved) {
    return fail(fmt::format("No se pudo activar el desinstalador: {}", moved.error()));
  }

  std::string text;
  try {
    text = records::to_json(record).dump(2);
  } catch (const std::exception& ex) {
    return fail(fmt::format("No se pudo preparar el desinstalador: {}", ex.what()));
  }
  if (auto saved = files.replace(folder / records::uninstaller_config_name, platform::as_bytes(text)); !saved) {
    return fail(fmt::format("No se pudo configurar el desinstalador: {}", saved.error()));
  }
  return executable;
}

}  // namespace ky::integration
