#pragma once
// The package's SHA-256: worked out while the bytes reach the partial file,
// and compared with the digest the installer was stamped with before
// anything is unpacked from the package.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "common/outcome.h"
#include "platform/file.h"
#include "platform/sha256.h"
#include "transfer/download_engine.h"

namespace ky::transfer {

inline constexpr std::string_view package_mismatch_text =
    "El paquete descargado no coincide con el publicado para este instalador. Se descargará de nuevo en el "
    "próximo intento.";

// Adds the first `length` bytes of the file at `path` to `hasher`. Errors
// are the system's text; a file shorter than `length` is one.
Outcome<void> hash_file_prefix(const std::filesystem::path& path, std::uint64_t length, platform::Sha256& hasher);

// The SHA-256 of the whole open file, read through that handle from its
// first byte.
Outcome<std::string> open_file_sha256_hex(platform::File& file);

// The SHA-256 of a whole file, as platform::sha256_hex gives it.
Outcome<std::string> file_sha256_hex(const std::filesystem::path& path);

// Removes the package and its partial files so that the next run downloads
// afresh. Failures are ignored: whatever stays is judged again by the next
// resume decision.
void discard_package(const TransferPaths& paths);

// Succeeds when `actual` (as platform::sha256_hex gives it) is `expected`. Otherwise
// the package goes (discard_package), the refusal is logged in the folder
// and the run ends with package_mismatch_text.
Outcome<void> check_package_digest(const TransferPaths& paths, std::string_view actual, std::string_view expected);

}  // namespace ky::transfer
