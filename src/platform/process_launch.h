#pragma once
// Starting another program without waiting for it: as an ordinary child of
// this process, or through the shell with elevation (the UAC prompt). The
// started program gets no arguments and no standard handles of ours (the
// installer has no console, and a tool such as `kyctl bridge` speaks its own
// protocol on them).
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>

#include "common/outcome.h"

namespace ky::platform {

// The Windows error a start fails with when the program's manifest demands
// administrator rights.
inline constexpr std::uint32_t elevation_required_error = 740;

struct StartFailure {
  std::uint32_t code = 0;  // the Windows error number (elevation_required_error, ...)
  std::string text;        // "{description} (os error {code})"
};

// What the shell answered to a start with elevation.
struct ElevatedStart {
  // nullopt: the shell reported success but handed back no process.
  std::optional<std::uint32_t> process_id;
  // When the process id is 0: the system's text for the last error.
  std::string last_error_text;
};

class ProcessLauncher {
 public:
  virtual ~ProcessLauncher() = default;

  // Starts `executable` with `working_folder` as its current folder and
  // answers its process id as soon as the process exists.
  virtual std::expected<std::uint32_t, StartFailure> start(const std::filesystem::path& executable,
                                                           const std::filesystem::path& working_folder) = 0;

  // Starts it through the shell's "runas" verb. The error is the system's
  // text for the failed call, including the user declining the prompt.
  virtual Outcome<ElevatedStart> start_elevated(const std::filesystem::path& executable,
                                                const std::filesystem::path& working_folder) = 0;
};

ProcessLauncher& system_process_launcher();

// Starting a helper of the product itself in the background: with arguments,
// without a console window (CREATE_NO_WINDOW on Windows; on the host in a
// session of its own, away from the terminal), not waited for, none of its
// handles kept.
class BackgroundLauncher {
 public:
  // An argument in the system's own encoding (UTF-16 on Windows, bytes on
  // the host), so that a path passes through unchanged.
  using Argument = std::filesystem::path::string_type;

  virtual ~BackgroundLauncher() = default;
  // `arguments` follow the program's own path on its command line. The
  // error is the system's text for the failed start.
  virtual Outcome<void> start_hidden(const std::filesystem::path& executable, std::span<const Argument> arguments,
                                     const std::filesystem::path& working_folder) = 0;
};

BackgroundLauncher& system_background_launcher();

}  // namespace ky::platform
