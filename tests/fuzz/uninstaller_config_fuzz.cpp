// uninstall_config.json on arbitrary contents (a file another program or
// the player can change): either it reads into a record that writes back to
// a text reading the same, or it is refused with a text.
#include <cstdint>
#include <string_view>

#include "records/uninstaller_config.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto config = ky::records::parse_uninstaller_config(text);
  if (!config) {
    if (config.error().text().empty()) __builtin_trap();
    return 0;
  }
  // The registry key names one entry, never a path to the list itself.
  if (config->registry_key.find('\\') != std::string::npos) __builtin_trap();
  const auto again =
      ky::records::parse_uninstaller_config(ky::records::to_json(*config).dump(2, ' ', false, ky::Json::error_handler_t::strict));
  if (!again || ky::records::to_json(*again) != ky::records::to_json(*config)) __builtin_trap();
  return 0;
}
