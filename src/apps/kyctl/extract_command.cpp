// kyctl extract PACKAGE --target DIR [--list]
//   Unpacks a client package (.tar.zst) into DIR exactly as the installer
//   does, printing the progress events the page would receive. With --list,
//   prints the extracted file list (one path per line) at the end. Exit
//   status: 0 done, 1 the extraction failed (its text on stderr), 2 usage.
#include <filesystem>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "apps/kyctl/commands.h"
#include "apps/kyctl/output.h"
#include "common/path_key.h"
#include "extraction/extract_package.h"
#include "platform/private_folders.h"

namespace ky::kyctl {
namespace {

int usage() { return print_error("usage: kyctl extract PACKAGE --target DIR [--list]", 2); }

// Shows the events as terminal lines.
class ConsoleEmitter final : public EventEmitter {
 public:
  void emit(std::string_view event, const Json& payload) noexcept override {
    try {
      if (event == install_progress_event) {
        print_line(fmt::format("[{:5.1f}%] {} | {}", payload["progress"].get<double>(),
                               payload["status"].get<std::string>(), payload["speed"].get<std::string>()));
      } else {
        print_line(fmt::format("          {}: {}", event, payload.dump()));
      }
    } catch (...) {
      // A line that cannot be shown is not worth stopping for.
    }
  }
};

}  // namespace

int extract_command(Args args) {
  std::optional<std::string_view> package;
  std::optional<std::string_view> target;
  bool list = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--target" && i + 1 < args.size()) {
      target = args[++i];
    } else if (args[i] == "--list") {
      list = true;
    } else if (!package && !args[i].starts_with("--")) {
      package = args[i];
    } else {
      return usage();
    }
  }
  if (!package || !target) return usage();

  // The installer creates the folder before it downloads into it.
  const std::filesystem::path target_path = path_from_utf8(*target);
  if (auto made = platform::create_private_folders(target_path); !made) {
    return print_error(fmt::format("cannot create `{}`: {}", *target, made.error()));
  }

  ConsoleEmitter emitter;
  RunControl control;
  extraction::emit_extraction_started(emitter);
  auto files = extraction::extract_package(emitter, target_path, path_from_utf8(*package), control);
  if (!files) return print_error(files.error());
  if (list) {
    for (const auto& file : *files) print_line(file);
  }
  print_line(fmt::format("{} files extracted into {}", files->size(), *target));
  return 0;
}

}  // namespace ky::kyctl
