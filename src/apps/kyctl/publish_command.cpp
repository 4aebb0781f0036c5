// kyctl publish DIR --store STORE [--level N]
//   Publishes the client folder DIR as a content release into the store
//   folder STORE (created when missing), which the studio uploads to its CDN
//   as it is: the chunks STORE lacks, then the release's manifest. Prints
//   one JSON object: the manifest's path inside STORE, its SHA-256 and the
//   counts. Zstandard level N as for kyctl pack (default 19). Exit status:
//   0 done, 1 failure (its text on stderr), 2 usage.
#include <charconv>
#include <optional>
#include <string>

#include "apps/kyctl/commands.h"
#include "apps/kyctl/output.h"
#include "common/path_key.h"
#include "common/strict_json.h"
#include "content/publish.h"
#include "extraction/zstd_writer.h"

namespace ky::kyctl {
namespace {

int usage() { return print_error("usage: kyctl publish DIR --store STORE [--level N]", 2); }

}  // namespace

int publish_command(Args args) {
  std::optional<std::string_view> folder;
  std::optional<std::string_view> store;
  int level = extraction::ZstdWriter::default_level;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--store" && i + 1 < args.size()) {
      store = args[++i];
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
  if (!folder || !store) return usage();
  auto summary = content::publish_folder(path_from_utf8(*folder), path_from_utf8(*store), level);
  if (!summary) return print_error(summary.error());
  Json out = Json::object();
  out["manifest"] = summary->manifest;
  out["sha256"] = summary->sha256;
  out["manifestBytes"] = summary->manifest_bytes;
  out["files"] = summary->files;
  out["chunks"] = summary->chunks;
  out["newChunks"] = summary->new_chunks;
  out["bytes"] = summary->bytes;
  out["storedBytes"] = summary->stored_bytes;
  out["newBytes"] = summary->new_bytes;
  print_line(out.dump());
  return 0;
}

}  // namespace ky::kyctl
