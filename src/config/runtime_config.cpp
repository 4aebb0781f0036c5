#include "config/runtime_config.h"

#include <array>
#include <mutex>
#include <optional>

#include <fmt/format.h>

#include "config/config_rules.h"
#include "ky/build_settings.h"
#include "platform/file.h"
#include "platform/process.h"

namespace ky::config {
namespace {

constexpr std::string_view incomplete_block = "La configuración integrada del instalador está incompleta.";

// Borrows the file without owning it, so the File must outlive this object.
class FileBlockSource final : public BlockSource {
 public:
  explicit FileBlockSource(platform::File& file) : file_(file) {}
  Outcome<std::uint64_t> size() override { return file_.size(); }
  Outcome<void> read_exact_at(std::uint64_t offset, std::span<std::byte> buffer) override {
    return file_.read_exact_at(offset, buffer);
  }

 private:
  platform::File& file_;
};

template <class T>
T little_endian(std::span<const std::byte> bytes, std::size_t at) {
  T value = 0;
  // Runs from the highest byte down, which gives the same value on any host byte order. The caller
  // makes sure that at + sizeof(T) lies within bytes.
  for (std::size_t i = sizeof(T); i-- > 0;) value = static_cast<T>((value << 8) | std::to_integer<T>(bytes[at + i]));
  return value;
}

}  // namespace

// Fails only when the source can't be read. A file that is no PE image, or has no certificate
// table at its very end, gives an empty optional.
Outcome<std::optional<std::uint64_t>> signature_start(BlockSource& source) {
  const auto size = source.size();
  if (!size) return fail(size.error());
  std::array<std::byte, 64> dos{};
  if (*size < dos.size()) return std::optional<std::uint64_t>();
  if (auto read = source.read_exact_at(0, dos); !read) return fail(read.error());
  if (dos[0] != std::byte{'M'} || dos[1] != std::byte{'Z'}) return std::optional<std::uint64_t>();
  // "PE\0\0", the file header (20 bytes), then the optional header up to
  // the fifth data directory (the certificate table) of a PE32+ image.
  const std::uint64_t header = little_endian<std::uint32_t>(dos, 0x3C);
  // This is 176 bytes. A PE32 image needs 16 fewer, but the full size is read for both kinds.
  std::array<std::byte, 24 + 112 + 5 * 8> pe{};
  // header is 64 bits wide, so a huge 32-bit offset can't wrap the sum.
  if (header + pe.size() > *size) return std::optional<std::uint64_t>();
  if (auto read = source.read_exact_at(header, pe); !read) return fail(read.error());
  if (pe[0] != std::byte{'P'} || pe[1] != std::byte{'E'} || pe[2] != std::byte{0} || pe[3] != std::byte{0}) {
    return std::optional<std::uint64_t>();
  }
  const auto magic = little_endian<std::uint16_t>(pe, 24);
  if (magic != 0x10B && magic != 0x20B) return std::optional<std::uint64_t>();
  // The data directories start at 136 for PE32+ and at 120 for PE32; the four bytes before them
  // hold their count.
  const std::size_t directories = 24 + (magic == 0x20B ? 112 : 96);
  const auto count = little_endian<std::uint32_t>(pe, directories - 4);
  if (count < 5) return std::optional<std::uint64_t>();
  // The certificate table's entry holds a file offset, not an address.
  const std::uint64_t start = little_endian<std::uint32_t>(pe, directories + 4 * 8);
  const std::uint64_t length = little_endian<std::uint32_t>(pe, directories + 4 * 8 + 4);
  // The table must reach exactly to the end of the file. If anything follows it, the file is
  // handled as unsigned and the block is looked for at the real end.
  if (length == 0 || start + length != *size) return std::optional<std::uint64_t>();
  return std::optional<std::uint64_t>(start);
}

Outcome<std::optional<std::uint64_t>> signature_start(const std::filesystem::path& executable) {
  auto file = platform::File::open(executable, platform::OpenMode::read);
  if (!file) return fail(file.error());
  FileBlockSource source(*file);
  return signature_start(source);
}

Outcome<std::optional<std::string>> read_block_json(BlockSource& source) {
  auto size = source.size();
  if (!size) return fail(size.error());
  auto signature = signature_start(source);
  if (!signature) return fail(signature.error());
  if (*signature) {
    // The block ends before the zero bytes that align the table.
    std::uint64_t end = **signature;
    std::array<std::byte, 7> padding{};
    if (end >= padding.size()) {
      if (auto read = source.read_exact_at(end - padding.size(), padding); !read) return fail(read.error());
      for (std::size_t i = padding.size(); i-- > 0 && padding[i] == std::byte{0};) --end;
    }
    size = end;
  }
  if (*size < block_trailer_size) return std::optional<std::string>();

  std::array<std::byte, block_trailer_size> trailer{};
  if (auto read = source.read_exact_at(*size - block_trailer_size, trailer); !read) return fail(read.error());
  const std::string_view marker(reinterpret_cast<const char*>(trailer.data()) + 4, block_marker.size());
  if (marker != block_marker) return std::optional<std::string>();

  std::uint32_t length = 0;
  for (int i = 3; i >= 0; --i) length = (length << 8) | std::to_integer<std::uint32_t>(trailer[static_cast<std::size_t>(i)]);
  if (length == 0 || length > block_max_json_size || *size < std::uint64_t{length} + block_trailer_size) {
    return fail(std::string(incomplete_block));
  }

  std::string json_text(length, '\0');
  auto read = source.read_exact_at(*size - block_trailer_size - length,
                                   std::as_writable_bytes(std::span<char>(json_text)));
  if (!read) return fail(read.error());
  return std::optional<std::string>(std::move(json_text));
}

BlockOutcome read_config_block(BlockSource& source) {
  auto json_text = read_block_json(source);
  if (!json_text) return fail(json_text.error());
  if (!*json_text) return std::nullopt;
  auto config = parse_config_json(**json_text);
  if (!config) return fail(config.error());
  return std::optional<RuntimeInstallerConfig>(std::move(*config));
}

BlockOutcome read_embedded_config(const std::filesystem::path& executable) {
  auto file = platform::File::open(executable, platform::OpenMode::read);
  if (!file) return fail(fmt::format("No se pudo abrir la configuración del instalador: {}", file.error()));
  FileBlockSource source(*file);
  return read_config_block(source);
}

Outcome<std::optional<std::string>> read_embedded_json(const std::filesystem::path& executable) {
  auto file = platform::File::open(executable, platform::OpenMode::read);
  if (!file) return fail(fmt::format("No se pudo abrir la configuración del instalador: {}", file.error()));
  FileBlockSource source(*file);
  return read_block_json(source);
}

BlockOutcome read_embedded_config() {
  const auto executable = platform::current_executable_path();
  // An unknown executable path counts as having no block, so the defaults can still apply.
  if (!executable) return std::nullopt;
  return read_embedded_config(*executable);
}

// The version goes into both names, so changing it here renames the default folder too. No package
// digest is set.
RuntimeInstallerConfig default_config() {
  constexpr std::string_view version = "5.1";
  return RuntimeInstallerConfig{
      .schema_version = 1,
      .client_version = std::string(version),
      .download_url = fmt::format("https://{}/Client_New.tar.zst", build::default_download_host),
      .display_name = fmt::format("Ky Arvendel - Episodio {}", version),
      .default_install_folder = fmt::format("Ky Arvendel - Cliente {}", version),
      .publisher = "Comunidad Arvendel",
  };
}

namespace {

// The override and whether the record was already taken, under one lock so
// that an override cannot slip in while the first caller is loading.
struct ConfigSource {
  std::mutex mutex;
  bool loaded = false;
  std::optional<RuntimeInstallerConfig> override_config;
  // Why the record is the defaults though the executable carries a block.
  std::optional<std::string> fallback_reason;
};

ConfigSource& config_source() {
  // Built on first use, so an override set during static initialisation finds it ready.
  static ConfigSource source;
  return source;
}

}  // namespace

const RuntimeInstallerConfig& runtime_config() {
  // A function-local static gives the one-time, thread-safe load: late
  // callers wait for the first one and then share the record.
  static const RuntimeInstallerConfig config = [] {
    auto& source = config_source();
    {
      const std::lock_guard lock(source.mutex);
      source.loaded = true;
      if (source.override_config) return *source.override_config;
    }
    auto embedded = read_embedded_config();
    if (embedded && *embedded) return std::move(**embedded);
    if (!embedded) {
      const std::lock_guard lock(source.mutex);
      source.fallback_reason = embedded.error().text();
    }
    return default_config();
  }();
  return config;
}

std::optional<std::string> runtime_config_fallback_reason() {
  (void)runtime_config();
  auto& source = config_source();
  const std::lock_guard lock(source.mutex);
  return source.fallback_reason;
}

// Returns false once the record has been taken. Before that, a later override replaces an earlier
// one. The values are not run through the block's rules.
bool override_runtime_config(RuntimeInstallerConfig config) {
  auto& source = config_source();
  const std::lock_guard lock(source.mutex);
  if (source.loaded) return false;
  source.override_config = std::move(config);
  return true;
}

Json to_json(const RuntimeInstallerConfig& config) {
  Json json = Json::object();
  json["schemaVersion"] = config.schema_version;
  json["clientVersion"] = config.client_version;
  json["downloadUrl"] = config.download_url;
  json["displayName"] = config.display_name;
  json["defaultInstallFolder"] = config.default_install_folder;
  json["publisher"] = config.publisher;
  if (config.package_sha256) json["packageSha256"] = *config.package_sha256;
  if (config.content_url) json["contentUrl"] = *config.content_url;
  if (config.content_sha256) json["contentSha256"] = *config.content_sha256;
  return json;
}

// Adds the trailer without checking the text; the reader refuses empty JSON and anything above
// block_max_json_size.
std::string make_config_block(std::string_view json_text) {
  std::string block(json_text);
  auto length = static_cast<std::uint32_t>(json_text.size());
  for (int i = 0; i < 4; ++i) {
    // Lowest byte first: a length of 300 (0x12C) is written as 2C 01 00 00.
    block.push_back(static_cast<char>(length & 0xFFu));
    length >>= 8;
  }
  block.append(block_marker);
  return block;
}

}  // namespace ky::config
