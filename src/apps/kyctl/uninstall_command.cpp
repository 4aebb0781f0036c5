// kyctl uninstall --config FILE [--keep-personal-files] [--clean-orphans]
//   Removes the installation a deployed uninstaller serves, without its
//   window: FILE is that uninstaller's uninstall_config.json, and its folder
//   is taken as the uninstaller's folder. By default the whole installation
//   folder goes; --keep-personal-files removes only the recorded files and
//   the installer's by-products (the page's normal choice), and
//   --clean-orphans also removes older registrations whose folders are gone.
//   The progress is one line on standard error; at the end the summary is
//   printed as the page receives it, one JSON object on standard output.
//   After a successful run the deployed uninstaller's own folder is removed
//   too (kyctl does not run from it, so it needs no cleanup copy), under the
//   same conditions the uninstaller's cleanup mode applies.
//   Exit status: 0 removed, 1 the uninstallation failed (its text on
//   standard error), 2 usage.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

#include <fmt/format.h>

#include "apps/kyctl/commands.h"
#include "apps/kyctl/output.h"
#include "common/path_key.h"
#include "platform/error_text.h"
#include "uninstaller/self_removal.h"
#include "uninstaller/uninstall_procedure.h"
#include "uninstaller/uninstall_progress.h"
#include "integration/uninstaller_deployment.h"

namespace ky::kyctl {
namespace {

namespace fs = std::filesystem;

int usage() {
  return print_error("usage: kyctl uninstall --config FILE [--keep-personal-files] [--clean-orphans]", 2);
}

// One terminal line for the uninstall-progress events: redrawn when the
// phase changes, at the end, and otherwise at most ten times a second.
class UninstallTerminal final : public EventEmitter {
 public:
  void emit(std::string_view event, const Json& payload) noexcept override {
    if (event != uninstaller::uninstall_progress_event) return;
    try {
      const auto& status = payload["status"].get_ref<const std::string&>();
      const auto processed = payload["processed"].get<std::uint64_t>();
      const auto total = payload["total"].get<std::uint64_t>();
      const auto now = std::chrono::steady_clock::now();
      if (status == shown_status_ && processed != total && now - shown_at_ < std::chrono::milliseconds(100)) return;
      shown_status_ = status;
      shown_at_ = now;
      const auto line = fmt::format("\r{} | {} | {}/{} | {} | {:.1f}%\x1b[K", status,
                                    payload["detail"].get_ref<const std::string&>(), processed, total,
                                    payload["eta"].get_ref<const std::string&>(), payload["progress"].get<double>());
      std::fwrite(line.data(), 1, line.size(), stderr);
      std::fflush(stderr);
      drawn_ = true;
    } catch (...) {
      // A display problem never touches the run.
    }
  }
  bool drawn() const { return drawn_; }

 private:
  std::string shown_status_;
  std::chrono::steady_clock::time_point shown_at_{};
  bool drawn_ = false;
};

}  // namespace

int uninstall_command(Args args) {
  std::optional<fs::path> config_file;
  uninstaller::UninstallRequest request{.remove_untracked_data = true, .cleanup_orphaned_registrations = false};
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--config" && i + 1 < args.size() && !config_file) {
      config_file = path_from_utf8(args[++i]);
    } else if (args[i] == "--keep-personal-files") {
      request.remove_untracked_data = false;
    } else if (args[i] == "--clean-orphans") {
      request.cleanup_orphaned_registrations = true;
    } else {
      return usage();
    }
  }
  // The uninstaller reads its configuration by this name from its folder;
  // any other file would be a different configuration from the one named.
  if (!config_file || config_file->filename() != path_from_utf8(records::uninstaller_config_name)) return usage();
  std::error_code error;
  const fs::path folder = fs::absolute(*config_file, error).parent_path();
  if (error) return print_error(fmt::format("{}: {}", path_to_utf8_lossy(*config_file), platform::error_text(error)));

  UninstallTerminal progress;
  std::atomic<bool> completed{false};
  const auto summary = uninstaller::run_uninstall(request, {folder, progress, completed});
  if (progress.drawn()) std::fputc('\n', stderr);
  if (!summary) return print_error(summary.error());

  // What the cleanup copy does for the window, done here at once: the
  // folder goes only if it is one deployed uninstaller's own, and kyctl's
  // own executable is never put on the restart-time list.
  const std::string folder_text = path_to_utf8_lossy(folder);
  const std::string_view cleanup_args[] = {uninstaller::cleanup_switch, folder_text};
  uninstaller::CleanupSystem cleanup;
  cleanup.executable = fail("kyctl no es el desinstalador desplegado");
  cleanup.working_folder = std::nullopt;
  (void)uninstaller::run_cleanup_mode(cleanup_args, cleanup);
  print_line(uninstaller::to_json(*summary).dump());
  return 0;
}

}  // namespace ky::kyctl
