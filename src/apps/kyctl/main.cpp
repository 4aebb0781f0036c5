// kyctl: the installer's machinery without a window, for release engineers,
// support staff and tests.
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "apps/kyctl/commands.h"
#include "platform/console.h"
#include "platform/process_heap.h"

namespace {

struct Subcommand {
  std::string_view name;
  int (*run)(ky::kyctl::Args);
  std::string_view usage;
};

constexpr Subcommand subcommands[] = {
    {"config", ky::kyctl::config_command,
     "config stamp EXE --json FILE [--package PACKAGE] [--content MANIFEST] -o OUT | config read EXE"},
    {"check", ky::kyctl::check_command, "check SETUP.exe [--package FILE] [--fetch | --content STORE/MANIFEST] [--json]"},
    {"url", ky::kyctl::url_command, "url TEXT"},
    {"log", ky::kyctl::log_command, "log read FOLDER"},
    {"extract", ky::kyctl::extract_command, "extract PACKAGE --target DIR [--list]"},
    {"pack", ky::kyctl::pack_command, "pack DIR -o FILE [--level N]"},
    {"publish", ky::kyctl::publish_command, "publish DIR --store STORE [--level N]"},
    {"fetch", ky::kyctl::fetch_command, "fetch --target DIR [--url URL]"},
    {"registry", ky::kyctl::registry_command, "registry list | registry show KEY"},
    {"bridge", ky::kyctl::bridge_command, "bridge [--config-from EXE] | bridge --uninstaller [--folder DIR]"},
    {"install", ky::kyctl::install_command,
     "install --target DIR [--mode clean|repair|update] [--previous DIR] [--config-from EXE] [--url URL]"},
    {"uninstall", ky::kyctl::uninstall_command, "uninstall --config FILE [--keep-personal-files] [--clean-orphans]"},
};

int usage() {
  std::fputs("usage: kyctl <subcommand> ...\n", stderr);
  for (const auto& sub : subcommands) std::fprintf(stderr, "  kyctl %.*s\n", static_cast<int>(sub.usage.size()), sub.usage.data());
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  ky::platform::share_heap_between_threads();
  const std::vector<std::string> words = ky::platform::console_arguments(argc, argv);
  if (words.empty()) return usage();
  const std::vector<std::string_view> args(words.begin(), words.end());
  for (const auto& sub : subcommands) {
    if (args[0] == sub.name) return sub.run(ky::kyctl::Args(args).subspan(1));
  }
  return usage();
}
