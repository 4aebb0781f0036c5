#pragma once
// Starting the installed client when the user finishes the wizard: an
// ordinary child process, or, only when Windows says the launcher needs it,
// a start with elevation. The installer never waits for the client.
#include <cstdint>
#include <filesystem>
#include <string>

#include "common/outcome.h"
#include "common/strict_json.h"
#include "platform/process_launch.h"

namespace ky::integration {

struct LaunchResult {
  std::string executable_path;  // UTF-8, invalid sequences as U+FFFD
  std::uint32_t process_id = 0;
  bool elevated = false;
  bool started = true;

  bool operator==(const LaunchResult&) const = default;
};

// {"executablePath", "processId", "elevated", "started"}, in that order.
Json to_json(const LaunchResult& result);

// Starts Launcher.exe of `target` (the folder as the page holds it) with
// `target` as its working folder, then writes one line to the folder's
// diagnostic log. A failed start logs nothing and changes nothing on disk.
Outcome<LaunchResult> launch_client(const std::filesystem::path& target,
                                    platform::ProcessLauncher& launcher = platform::system_process_launcher());

// Starts `executable` through the shell with elevation; answers the process
// id.
Outcome<std::uint32_t> launch_elevated(const std::filesystem::path& executable,
                                       const std::filesystem::path& working_folder,
                                       platform::ProcessLauncher& launcher = platform::system_process_launcher());

}  // namespace ky::integration
