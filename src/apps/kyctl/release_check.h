#pragma once
// What kyctl checks of a release before players meet it, through the
// installer's own code: the package unpacked as the installer unpacks it, and
// the package server answering as the download needs.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "config/runtime_config.h"

namespace ky::kyctl {

struct PackageReport {
  std::vector<std::string> problems;  // each would stop every player's installation
  std::optional<std::string> icon_problem;  // the icon the shortcut and the entry point at
  std::uint64_t files = 0;
};

// Unpacks `package` into a temporary folder (deleted afterwards) under the
// installer's rules and lists every problem: the names it refuses, names one
// Windows folder takes for one, links, a compression window above its
// decoder's limit, damaged data, Launcher.exe missing or empty at the top.
// Unpacking goes on past an entry the rules refuse, so that all of them are
// named; damaged data ends it.
PackageReport check_package(const std::filesystem::path& package);

struct ServerReport {
  std::vector<std::string> problems;
  std::optional<std::uint64_t> size;  // what HEAD declared
};

// Asks the server at the configuration's downloadUrl what the installer
// will ask: the size by HEAD, and a range of the last byte, which resuming
// needs.
ServerReport check_server(const config::RuntimeInstallerConfig& configuration);

// Downloads the package as an installation does into `folder`; the path of
// the complete package, or the transfer's text.
Outcome<std::filesystem::path> fetch_package(const config::RuntimeInstallerConfig& configuration,
                                             const std::filesystem::path& folder);

// A fresh folder of ours under the system's temporary folder, removed with
// its contents when the value goes.
class TemporaryFolder {
 public:
  TemporaryFolder();
  ~TemporaryFolder();
  TemporaryFolder(const TemporaryFolder&) = delete;
  TemporaryFolder& operator=(const TemporaryFolder&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace ky::kyctl
