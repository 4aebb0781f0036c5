#include "integration/uninstall_registration.h"

#include <fmt/format.h>

#include "common/path_key.h"
#include "common/text.h"

namespace ky::integration {
namespace {

bool is_ascii_alnum(char32_t c) { return (c >= U'0' && c <= U'9') || (c >= U'A' && c <= U'Z') || (c >= U'a' && c <= U'z'); }

}  // namespace

std::string uninstall_entry_name(std::string_view client_version) {
  std::string name = "KyArvendel_";
  std::size_t pos = 0;
  while (pos < client_version.size()) {
    const auto c = decode_utf8(client_version, pos);
    name += c && is_ascii_alnum(*c) ? static_cast<char>(*c) : '_';
  }
  return name;
}


std::string uninstall_key_path(std::string_view entry_name) { return fmt::format("{}\\{}", uninstall_root_key, entry_name); }

Outcome<void> register_uninstall_entry(const UninstallEntry& entry, platform::Registry& registry) {
  auto key = registry.create_key(uninstall_key_path(entry.entry_name));
  if (!key) return fail(fmt::format("Windows no pudo crear la entrada de desinstalación (código {}).", key.error()));

  const struct {
    std::string_view name;
    platform::RegistryValue value;
  } values[] = {
      {"DisplayName", platform::registry_string(entry.display_name)},
      {"DisplayVersion", platform::registry_string(entry.version)},
      {"DisplayIcon", platform::registry_string(path_to_utf8_lossy(entry.icon_path))},
      {"InstallLocation", platform::registry_string(path_to_utf8_lossy(entry.install_folder))},
      // Quoted, so Windows runs it as one path even when it holds spaces.
      {"UninstallString", platform::registry_string(fmt::format("\"{}\"", path_to_utf8_lossy(entry.uninstaller_path)))},
      {"Publisher", platform::registry_string(entry.publisher)},
      // Windows then offers removal only.
      {"NoModify", platform::registry_dword(1)},
      {"NoRepair", platform::registry_dword(1)},
  };
  for (const auto& [name, value] : values) {
    if (const auto status = (*key)->set_value(name, value); status != platform::registry_status::success) {
      return fail(fmt::format("No se pudo registrar {} en Windows (código {}).", name, status));
    }
  }
  return {};
}

}  // namespace ky::integration
