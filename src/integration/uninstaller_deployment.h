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
#include "records/uninstaller_config.h"

namespace ky::integration {

// The record for an installation folder under a release configuration.
records::UninstallerConfig uninstaller_config_for(const std::filesystem::path& target,
                                         const config::RuntimeInstallerConfig& config, bool created_folder = false);
// The file steps of a deployment, each with the system's error text; tests
// put their own in.
class DeploymentFiles {
 public:
  virtual ~DeploymentFiles() = default;
  virtual Outcome<void> create_folders(const std::filesystem::path& folder) = 0;
  // Writes the program, created or emptied, and lets it be started.
  virtual Outcome<void> write_program(const std::filesystem::path& path, std::span<const std::byte> program) = 0;
  // Removes what stands at the path (a link as a link, never followed);
  // nothing there is no error.
  virtual Outcome<void> remove(const std::filesystem::path& path) = 0;
  virtual Outcome<void> rename(const std::filesystem::path& from, const std::filesystem::path& to) = 0;
  // Replaces a small file whole: the old one stays intact on failure.
  virtual Outcome<void> replace(const std::filesystem::path& path, std::span<const std::byte> data) = 0;
};

DeploymentFiles& system_deployment_files();

// Writes `program` and its configuration; returns the executable's full
// path. `local_app_data` is the LOCALAPPDATA folder, absent when the system
// does not report one. `created_folder` says whether the installer made the
// installation folder (recorded for the uninstaller). A running uninstaller cannot be replaced on Windows:
// the new copy then stays under its temporary name for the next attempt.
Outcome<std::filesystem::path> deploy_uninstaller(const std::filesystem::path& target,
                                                  const std::optional<std::filesystem::path>& local_app_data,
                                                  std::span<const std::byte> program,
                                                  const config::RuntimeInstallerConfig& config,
                                                  DeploymentFiles& files = system_deployment_files(),
                                                  bool created_folder = false);

}  // namespace ky::integration
