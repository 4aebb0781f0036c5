#pragma once
// The version manifest an installation leaves in its folder: product,
// client version, time and the files installations put there.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/outcome.h"
#include "common/strict_json.h"
#include "config/runtime_config.h"

namespace ky::records {

inline constexpr std::string_view manifest_file_name = "ky_arvendel_version.json";
inline constexpr std::string_view product_name = "Ky Arvendel";
inline constexpr std::uint8_t manifest_schema_version = 2;

struct ClientVersionManifest {
  std::uint8_t schema_version = manifest_schema_version;
  std::string product;
  std::string client_version;
  std::string installer_version;
  std::uint64_t installed_at_unix = 0;
  std::vector<std::string> installed_files;
  // Whether the installer made the folder itself; only then is everything
  // in it the installation's, and the whole-folder uninstallation may take
  // it. Files of older installers lack the key and read as false.
  bool created_folder = false;

  bool operator==(const ClientVersionManifest&) const = default;
};

// Forward slashes, duplicates dropped, sorted by bytes.
std::vector<std::string> normalise_installed_files(std::vector<std::string> files);

// The file's exact text form: two-space indentation, no final newline.
Outcome<std::string> serialise_manifest(const ClientVersionManifest& manifest);
// nullopt for any defect: bad UTF-8 or JSON, a missing key, a wrong type.
std::optional<ClientVersionManifest> parse_manifest(std::string_view text);

// Writes the manifest for the configured client version at the current time
// (the process's configuration unless another is given).
Outcome<void> write_version_manifest(const std::filesystem::path& folder, std::vector<std::string> files);
Outcome<void> write_version_manifest(const std::filesystem::path& folder, std::vector<std::string> files,
                                     const config::RuntimeInstallerConfig& config, bool created_folder = false);
Outcome<void> write_version_manifest(const std::filesystem::path& folder, const ClientVersionManifest& manifest);
std::optional<ClientVersionManifest> read_version_manifest(const std::filesystem::path& folder);

// Seconds since 1970 of the system clock, 0 before 1970.
std::uint64_t unix_seconds_now();

struct InstalledClientInfo {
  bool installed = false;
  std::optional<std::string> version;
  std::string current_version;
  bool same_version = false;
};

// What the page learns about a folder it is about to install into.
InstalledClientInfo check_installed_client(const std::filesystem::path& target, std::string_view current_version);
Json to_json(const InstalledClientInfo& info);

}  // namespace ky::records
