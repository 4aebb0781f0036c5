#pragma once
// The file a deployed uninstaller reads beside itself, uninstall_config.json:
// which installation it removes. The installer writes it, the uninstaller
// reads it; both go through this one record, its writer and its parser.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "common/outcome.h"
#include "common/strict_json.h"

namespace ky::records {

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
  // Whether the installer made the installation folder; a file without the
  // key (older installers) reads as false.
  bool created_folder = false;
};

// The file's keys, in the order they are written.
Json to_json(const UninstallerConfig& config);

// <local app data>/KyArvendel/Uninstallers/<entry name>.
std::filesystem::path uninstaller_folder(const std::filesystem::path& local_app_data, std::string_view entry_name);

// Reads and checks `folder`/uninstall_config.json.
Outcome<UninstallerConfig> load_uninstaller_config(const std::filesystem::path& folder);
// The same for the file's text: every key present with its type, the schema
// and product this build knows, and no blank name.
Outcome<UninstallerConfig> parse_uninstaller_config(std::string_view text);

}  // namespace ky::records
