/*
 * Checks a content release, on its server or in a folder on disk, and gathers the findings in a
 * ContentReport. Both entry points follow the same path: get the manifest's bytes, pass them
 * through read_manifest, then give check_chunks a probe that looks up one chunk in that place. A
 * manifest that can't be obtained, hashed, matched or parsed ends the check before the first
 * probe, so the chunk counters stay at zero. The report is filled in step by step, so an early
 * return still carries what was learnt until then.
 */
#include "apps/kyctl/content_check.h"

#include <chrono>
#include <functional>
#include <set>
#include <system_error>

#include <fmt/format.h>

#include "common/path_key.h"
#include "common/progress.h"
#include "content/chunk_fetcher.h"
#include "content/content_install.h"
#include "content/manifest.h"
#include "platform/file.h"
#include "platform/sha256.h"
#include "transfer/download_client.h"

namespace ky::kyctl {
namespace {

namespace fs = std::filesystem;

// Swallows the events, since the fetcher needs an emitter but this check has no progress to show.
class Silent final : public EventEmitter {
 public:
  void emit(std::string_view, const Json&) noexcept override {}
};

// What is wrong with one chunk, or nothing.
using ChunkProbe = std::function<Outcome<std::optional<std::string>>(const content::ChunkRecord&)>;

// The digest against the block's, then the installer's strict reader; the
// manifest when both pass.
std::optional<content::ContentManifest> read_manifest(std::span<const std::byte> bytes, std::string_view where,
                                                      std::string_view expected_sha256, ContentReport& report) {
  auto hasher = platform::make_sha256();
  if (!hasher) {
    report.problems.push_back(fmt::format("no se pudo calcular el SHA-256 del manifiesto: {}", hasher.error()));
    return std::nullopt;
  }
  (*hasher)->update(bytes);
  auto digest = (*hasher)->finish();
  if (!digest) {
    report.problems.push_back(fmt::format("no se pudo calcular el SHA-256 del manifiesto: {}", digest.error()));
    return std::nullopt;
  }
  // Stored before the comparison, so that a mismatch still leaves the real digest in the report.
  report.manifest_sha256 = platform::sha256_hex(*digest);
  // Compared as text, so expected_sha256 must use the same letter case as sha256_hex.
  if (*report.manifest_sha256 != expected_sha256) {
    report.problems.push_back(fmt::format(
        "el manifiesto de {} tiene SHA-256 {} y el bloque fija contentSha256 {}: el instalador lo rechazaría "
        "(estampa de nuevo con --content ese manifiesto, o publica el que fija el bloque)",
        where, *report.manifest_sha256, expected_sha256));
    return std::nullopt;
  }
  // Parsed only once the digest matches, so a parse error here is about the very bytes the block
  // pins.
  auto manifest = content::parse_manifest(bytes);
  if (!manifest) {
    report.problems.push_back(fmt::format("el lector del instalador rechaza el manifiesto de {}: {} (publícalo de "
                                          "nuevo con kyctl publish)",
                                          where, manifest.error()));
    return std::nullopt;
  }
  report.manifest_valid = true;
  report.files = manifest->files.size();
  return std::move(*manifest);
}

// Every distinct chunk asked about; the bad ones listed up to the limit,
// the rest counted in one line. A probe's own failure (no answer from the
// server) ends the round: every further chunk would fail the same way.
void check_chunks(const content::ContentManifest& manifest, const ChunkProbe& probe, ContentReport& report) {
  std::set<platform::Sha256Digest> seen;
  for (const auto& chunk : manifest.chunks) {
    // Records that share a digest share one stored file. Digests A, B, A with stored sizes 5, 7, 5
    // give two probes, chunks = 2 and stored_bytes = 12.
    if (!seen.insert(chunk.sha256).second) continue;
    ++report.chunks;
    report.stored_bytes += chunk.stored_size;
    // Three results are possible: a failure, a text that describes a bad chunk, or an empty
    // optional for a chunk in order.
    auto problem = probe(chunk);
    if (!problem) {
      report.problems.push_back(fmt::format("no se pudo comprobar {}: {}; los trozos que siguen quedan sin comprobar",
                                            content::chunk_store_path(chunk.sha256), problem.error()));
      return;
    }
    if (!*problem) continue;
    // Counts first, then compares: with a limit of 10 the tenth bad chunk is still listed and the
    // eleventh is only counted.
    if (++report.bad_chunks <= listed_chunk_problems) report.problems.push_back(**problem);
  }
  // With 13 bad chunks, ten are already listed and this line speaks of 3 more, 13 in total.
  if (report.bad_chunks > listed_chunk_problems) {
    report.problems.push_back(fmt::format("y {} trozo(s) más que faltan o no miden lo que dice el manifiesto ({} de "
                                          "{} en total): publica de nuevo en la misma tienda con kyctl publish",
                                          report.bad_chunks - listed_chunk_problems, report.bad_chunks, report.chunks));
  }
}

}  // namespace

ContentReport check_content_server(const config::RuntimeInstallerConfig& configuration) {
  ContentReport report;
  const std::string url = configuration.content_url.value_or("");
  const std::string expected = configuration.content_sha256.value_or("");
  // The installer's client for content: the IPv4 route pins the content
  // server's host, not the package's.
  auto pinned = configuration;
  pinned.download_url = url;
  // Captures its own copy of the configuration. The fetcher uses this builder, and so does the
  // HEAD client below.
  const transfer::ClientBuilder build = [pinned](bool ipv4_only) {
    return transfer::build_download_client(ipv4_only, pinned, transfer::system_client_ports());
  };
  // Declared before the fetcher, which receives the emitter by reference, so that both locals
  // outlive it.
  Silent silent;
  RunControl control;
  auto fetcher = content::make_https_fetcher({.emitter = silent, .control = control, .build_client = build});
  auto bytes = content::fetch_manifest_bytes(*fetcher, url);
  if (!bytes) {
    report.problems.push_back(fmt::format("no se pudo descargar el manifiesto de {}: {}", url, bytes.error()));
    return report;
  }
  auto manifest = read_manifest(*bytes, url, expected, report);
  if (!manifest) return report;

  auto client = build(false);
  if (!client) {
    report.problems.push_back(fmt::format("no se pudo preparar el cliente HTTPS: {}", client.error()));
    return report;
  }
  // Captures by reference, which holds because check_chunks runs the probe only before this
  // function returns.
  const ChunkProbe probe = [&](const content::ChunkRecord& chunk) -> Outcome<std::optional<std::string>> {
    const std::string chunk_url = content::chunk_url(url, chunk.sha256);
    const std::string name = content::chunk_store_path(chunk.sha256);
    // Asks for the body without content coding, so that Content-Length can be compared with
    // stored_size.
    auto exchange = (*client)->send({"HEAD", chunk_url, {{"Accept-Encoding", "identity"}}});
    if (!exchange) return fail(exchange.error());
    auto head = (*exchange)->wait_head(std::chrono::seconds(20));
    if (!head) return fail(head.error());
    // An empty head means the wait ran out. It counts as a failure, which ends the round, and not
    // as a missing chunk.
    if (!*head) return fail("sin respuesta en 20 s");
    const auto& answer = **head;
    // An answer with an error status concerns this chunk alone: a 404 is recorded and the next
    // chunk is still asked about.
    if (answer.status < 200 || answer.status > 299) {
      return fmt::format("falta el trozo {} en el servidor: HEAD {} respondió HTTP {}", name, chunk_url,
                         answer.status);
    }
    // An absent Content-Length compares unequal to a size, so it is reported as well.
    if (answer.content_length != std::optional<std::uint64_t>(chunk.stored_size)) {
      return fmt::format("el trozo {} del servidor mide {} y el manifiesto dice {} bytes", name,
                         answer.content_length ? fmt::format("{} bytes", *answer.content_length)
                                               : std::string("(sin Content-Length)"),
                         chunk.stored_size);
    }
    return std::optional<std::string>();
  };
  check_chunks(*manifest, probe, report);
  return report;
}

ContentReport check_content_store(const fs::path& manifest_path, std::string_view expected_sha256) {
  ContentReport report;
  const std::string shown = path_to_utf8_lossy(manifest_path);
  auto text = platform::read_whole_file(manifest_path, content::max_manifest_bytes);
  if (!text) {
    report.problems.push_back(fmt::format("no se pudo leer el manifiesto {}: {}", shown, text.error()));
    return report;
  }
  auto manifest = read_manifest(std::as_bytes(std::span(*text)), shown, expected_sha256, report);
  if (!manifest) return report;

  // A bare file name such as "manifest.json" has no parent path; its store is the current folder.
  const fs::path store = manifest_path.has_parent_path() ? manifest_path.parent_path() : fs::path(".");
  // Looks at the file's type and size; the chunk's bytes are neither read nor hashed.
  const ChunkProbe probe = [&](const content::ChunkRecord& chunk) -> Outcome<std::optional<std::string>> {
    const std::string name = content::chunk_store_path(chunk.sha256);
    const fs::path file = store / path_from_utf8(name);
    std::error_code error;
    const auto status = fs::status(file, error);
    // With the error_code overload, a missing file or a failed lookup yields a type that isn't
    // regular, so both end up here, as does a folder of that name.
    if (!fs::is_regular_file(status)) {
      return fmt::format("falta el trozo {} en la tienda {}", name, path_to_utf8_lossy(store));
    }
    const auto size = fs::file_size(file, error);
    // file_size clears the code when it succeeds, so an error seen here is its own and not left
    // over from status. It ends the round.
    if (error) return fail(fmt::format("{}: {}", path_to_utf8_lossy(file), error.message()));
    if (size != chunk.stored_size) {
      return fmt::format("el trozo {} de la tienda mide {} bytes y el manifiesto dice {}", name, size,
                         chunk.stored_size);
    }
    return std::optional<std::string>();
  };
  check_chunks(*manifest, probe, report);
  return report;
}

}  // namespace ky::kyctl
