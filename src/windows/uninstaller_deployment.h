#pragma once
// Deployment of the standalone uninstaller into the user's local application
// data, one folder per client version, with the file that tells it which
// installation it removes.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/outcome.h"
#include "common/strict_json.h"
#include "config/runtime_config.h"

namespace ky::windows {

inline constexpr std::string_view uninstaller_executable_name = "Desinstalar Ky Arvendel.exe";
inline constexpr std::string_view uninstaller_temporary_name = "KyArvendel_Uninstaller.new";
inline constexpr std::string_view uninstaller_config_name = "uninstall_config.json";

struct UninstallerConfig {
  std::uint8_t schema_version = 1;
  std::string product;
  std::string client_version;
  std::string display_name;
  std::string publisher;
  std::string registry_key;
  std::string desktop_shortcut;
  std::string target_path;
};

// The record for an installation folder under a release configuration.
UninstallerConfig uninstaller_config_for(const std::filesystem::path& target,
                                         const config::RuntimeInstallerConfig& config);
Json to_json(const UninstallerConfig& config);

// <local app data>/KyArvendel/Uninstallers/<entry name>.
std::filesystem::path uninstaller_folder(const std::filesystem::path& local_app_data, std::string_view entry_name);

// The file steps of a deployment, each with the system's error text; tests
// put their own in.
class DeploymentFiles {
 public:
  virtual ~DeploymentFiles() = default;
  virtual Outcome<void> create_folders(const std::filesystem::path& folder) = 0;
  // Writes the program, created or emptied, and lets it be started.
  virtual Outcome<void> write_program(const std::filesystem::path& path, std::span<const std::byte> program) = 0;
  // Removes a file (a link as a link); nothing there is no error.
  virtual Outcome<void> remove(const std::filesystem::path& path) = 0;
  virtual Outcome<void> rename(const std::filesystem::path& from, const std::filesystem::path& to) = 0;
  // Replaces a small file whole: the old one stays intact on failure.
  virtual Outcome<void> replace(const std::filesystem::path& path, std::span<const std::byte> data) = 0;
};

DeploymentFiles& system_deployment_files();

// Writes `program` and its configuration; returns the executable's full
// path. `local_app_data` is the LOCALAPPDATA folder, absent when the system
// does not report one. A running uninstaller cannot be replaced on Windows:
// the new copy then stays under its temporary name for the next attempt.
Outcome<std::filesystem::path> deploy_uninstaller(const std::filesystem::path& target,
                                                  const std::optional<std::filesystem::path>& local_app_data,
                                                  std::span<const std::byte> program,
                                                  const config::RuntimeInstallerConfig& config,
                                                  DeploymentFiles& files = system_deployment_files());

}  // namespace ky::windows
