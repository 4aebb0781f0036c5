// kyctl pack DIR -o FILE [--level N]
//   Builds a client package: a tar of DIR's folders and regular files (paths
//   relative to DIR, forward slashes), compressed with Zstandard at level N
//   (default 19, 1 to 22) on every core. Refuses, listing every problem, a
//   folder the installer could not install from (names it refuses, names
//   Windows takes for one, links, no Launcher.exe or an empty one at the
//   top); FILE is replaced only by a complete package. Exit status: 0 done,
//   1 failure (one problem a line on stderr), 2 usage.
#include <algorithm>
#include <charconv>
#include <filesystem>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "apps/kyctl/commands.h"
#include "apps/kyctl/output.h"
#include "common/path_key.h"
#include "extraction/pack_folder.h"
#include "extraction/zstd_writer.h"

namespace ky::kyctl {
namespace {

int usage() { return print_error("usage: kyctl pack DIR -o FILE [--level N]", 2); }

}  // namespace

int pack_command(Args args) {
  std::optional<std::string_view> folder;
  std::optional<std::string_view> output;
  int level = extraction::ZstdWriter::default_level;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "-o" && i + 1 < args.size()) {
      output = args[++i];
    } else if (args[i] == "--level" && i + 1 < args.size()) {
      const auto parsed = parse_level(args[++i]);
      if (!parsed) return usage();
      level = *parsed;
    } else if (!folder && !args[i].starts_with("-")) {
      folder = args[i];
    } else {
      return usage();
    }
  }
  if (!folder || !output) return usage();

  auto summary = extraction::pack_folder(path_from_utf8(*folder),
                                         path_from_utf8(*output), level);
  if (!summary) {
    // One problem a line, so that each can be read (and looked for) alone.
    const std::string& text = summary.error().text();
    for (std::size_t start = 0; start <= text.size();) {
      const auto end = std::min(text.find('\n', start), text.size());
      print_error(std::string_view(text).substr(start, end - start));
      start = end + 1;
    }
    return print_error(fmt::format("nothing was written to {}", *output));
  }
  print_line(fmt::format("{} folders, {} files, {} bytes packed into {}", summary->folders, summary->files,
                         summary->bytes, *output));
  return 0;
}

}  // namespace ky::kyctl
