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

// The record for an installation folder, from the runtime configuration.
UninstallerConfig uninstaller_config_for(const std::filesystem::path& target);
Json to_json(const UninstallerConfig& config);

// <local app data>/KyArvendel/Uninstallers/<entry name>.
std::filesystem::path uninstaller_folder(const std::filesystem::path& local_app_data, std::string_view entry_name);

// Writes `program` and its configuration; returns the executable's full
// path. `local_app_data` is the LOCALAPPDATA folder, absent when the system
// does not report one.
Outcome<std::filesystem::path> deploy_uninstaller(const std::filesystem::path& target,
                                                  const std::optional<std::filesystem::path>& local_app_data,
                                                  std::span<const std::byte> program);

}  // namespace ky::windows
