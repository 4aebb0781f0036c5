#pragma once
// The release settings of an installer: read once from the configuration
// block appended to the executable, or the built-in defaults.
#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/outcome.h"
#include "common/strict_json.h"

namespace ky::config {

struct RuntimeInstallerConfig {
  std::uint8_t schema_version = 1;
  std::string client_version;
  std::string download_url;
  std::string display_name;
  std::string default_install_folder;
  std::string publisher;
  // Optional: the SHA-256 of the one package this installer may install, as
  // 64 lower-case hexadecimal digits. Absent, any package the server sends
  // is taken (after TLS), as installers stamped before the key existed do.
  std::optional<std::string> package_sha256{};
  // Optional, both or neither: the release as content (a manifest of chunks
  // in a store), installed and updated chunk by chunk in place of the
  // package. contentUrl is the manifest's https URL, serialised as the URL
  // parser does; the chunks' URLs are taken relative to it. contentSha256
  // is the manifest's SHA-256 in lower-case hexadecimal.
  std::optional<std::string> content_url{};
  std::optional<std::string> content_sha256{};

  bool operator==(const RuntimeInstallerConfig&) const = default;
};

// Block layout at the very end of the executable: JSON (N bytes), N as u32
// little-endian, then the marker. A studio signs the installer after
// stamping it, and the signature (a PE's certificate table) is appended
// after the block: in a PE whose certificate table is its tail, the block
// ends where that table begins, give or take the zero bytes (fewer than 8)
// that align the table.
inline constexpr std::string_view block_marker = "KYA-CONFIG-V1!!!";
inline constexpr std::size_t block_trailer_size = 20;
inline constexpr std::uint32_t block_max_json_size = 16384;

// Random access to the bytes that may end in a block (a file on disk, or a
// buffer in tests and fuzzing).
class BlockSource {
 public:
  virtual ~BlockSource() = default;
  virtual Outcome<std::uint64_t> size() = 0;
  virtual Outcome<void> read_exact_at(std::uint64_t offset, std::span<std::byte> buffer) = 0;
};

// nullopt: no block found. An error: a block that is present but unusable.
using BlockOutcome = Outcome<std::optional<RuntimeInstallerConfig>>;

BlockOutcome read_config_block(BlockSource& source);
// The block's JSON text as stamped, not yet parsed: nullopt without a
// block, an error for a block whose length is out of range or unreadable.
Outcome<std::optional<std::string>> read_block_json(BlockSource& source);

// Where a PE's certificate table begins when it is the file's last bytes;
// nullopt for a file that is no PE or carries no signature at its end.
Outcome<std::optional<std::uint64_t>> signature_start(BlockSource& source);
Outcome<std::optional<std::uint64_t>> signature_start(const std::filesystem::path& executable);
// Reads the block of an executable file on disk.
BlockOutcome read_embedded_config(const std::filesystem::path& executable);
Outcome<std::optional<std::string>> read_embedded_json(const std::filesystem::path& executable);
// Reads the block of the running executable.
BlockOutcome read_embedded_config();

// Parses the block's JSON text and validates it; the validated record holds
// the normalised values.
Outcome<RuntimeInstallerConfig> parse_config_json(std::string_view json_text);

RuntimeInstallerConfig default_config();

// The process-wide record, loaded on first use from any thread and never
// changed afterwards. Every failure falls back to the defaults silently.
const RuntimeInstallerConfig& runtime_config();

// The block's error when the process-wide record is the defaults because the
// running executable carries a block that cannot be used; nullopt when it
// carries none, or a good one, or the record was given by override.
std::optional<std::string> runtime_config_fallback_reason();

// Makes `config` the process-wide record in place of the running
// executable's block, so that a tool can run with another installer's
// settings. Only possible before the first runtime_config(): afterwards the
// record is fixed and this answers false.
bool override_runtime_config(RuntimeInstallerConfig config);

// The six keys in block order, then each optional key the record holds.
Json to_json(const RuntimeInstallerConfig& config);

// The bytes a stamping tool appends to an executable for `json_text`.
std::string make_config_block(std::string_view json_text);

}  // namespace ky::config
