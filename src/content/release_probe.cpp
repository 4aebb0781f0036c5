/*
 * Downloads a release's manifest into memory, checks it and returns the release size computed from
 * it. The steps run strictly in order: response head, body, digest, parsing. Connection trouble
 * and any status but 200 are reported as network failures, an oversized body or a wrong digest as
 * refusals.
 */
#include "content/release_probe.h"

#include <vector>

#include <fmt/format.h>

#include "content/content_install.h"
#include "content/manifest.h"
#include "platform/sha256.h"

namespace ky::content {

Outcome<std::uint64_t> probe_release_size(platform::HttpsClient& client, std::string_view manifest_url,
                                          std::string_view manifest_sha256, const transfer::TransferTiming& timing) {
  // The digest is taken over the body as received, so a compressed transfer would not match it.
  auto sent = client.send({"GET", std::string(manifest_url), {{"Accept-Encoding", "identity"}}});
  if (!sent) return fail(fmt::format("Error HTTP de conexión: {}", sent.error()), FailureKind::network);
  auto head = (*sent)->wait_head(timing.probe_range);
  if (!head) return fail(fmt::format("Error HTTP de conexión: {}", head.error()), FailureKind::network);
  // No failure but no head either means the wait ran out.
  if (!*head) return fail("Tiempo agotado al conectar con el servidor.", FailureKind::network);
  if ((*head)->status != 200) {
    return fail(fmt::format("El servidor devolvió HTTP {} al pedir el manifiesto del contenido.", (*head)->status),
                FailureKind::network);
  }
  std::vector<std::byte> bytes;
  for (;;) {
    auto read = (*sent)->read_body(bytes, timing.body_silence);
    if (!read) return fail(fmt::format("Error HTTP de conexión: {}", read.error()), FailureKind::network);
    if (read->kind == platform::BodyRead::Kind::end) break;
    if (read->kind == platform::BodyRead::Kind::timed_out) {
      return fail("No se recibieron datos durante 30 segundos.", FailureKind::network);
    }
    // Checked after each read, so an endless body is stopped soon after passing the limit.
    if (bytes.size() > max_manifest_bytes) return fail("El manifiesto del contenido es demasiado grande.", FailureKind::refused);
  }
  auto hasher = platform::make_sha256();
  if (!hasher) return fail(hasher.error());
  (*hasher)->update(bytes);
  auto digest = (*hasher)->finish();
  if (!digest) return fail(digest.error());
  // Compared as text, so the expected digest must be in the same hex spelling sha256_hex produces.
  if (platform::sha256_hex(*digest) != manifest_sha256) return fail(std::string(manifest_mismatch_text), FailureKind::refused);
  auto manifest = parse_manifest(bytes);
  if (!manifest) return fail(manifest.error());
  return release_size(*manifest);
}

}  // namespace ky::content
