// kyctl registry list
//   One line per entry of the current user's installed-applications list:
//   the key name, then a tab and its DisplayName when it has one.
// kyctl registry show KEY
//   The values of one entry as JSON, in the order they were written, each
//   with its type, its size in bytes as stored and its data (text for
//   strings, a number for DWORDs, hexadecimal otherwise).
// Exit status: 0 done, 1 the hive cannot be read or KEY does not exist,
// 2 usage.
#include <string>

#include <fmt/format.h>

#include "apps/kyctl/commands.h"
#include "apps/kyctl/output.h"
#include "common/strict_json.h"
#include "platform/registry.h"
#include "integration/uninstall_registration.h"

namespace ky::kyctl {
namespace {

namespace status = platform::registry_status;

int usage() { return print_error("usage: kyctl registry list | registry show KEY", 2); }

int list_entries() {
  auto& registry = platform::current_user_registry();
  auto root = registry.open_key(integration::uninstall_root_key);
  if (!root) {
    if (root.error() == status::file_not_found) return 0;
    return print_error(fmt::format("no se pudo abrir {} (código {})", integration::uninstall_root_key, root.error()));
  }
  for (std::uint32_t index = 0;; ++index) {
    auto name = (*root)->enum_subkey(index);
    if (!name && name.error() == status::no_more_items) return 0;
    if (!name) return print_error(fmt::format("no se pudo leer {} (código {})", integration::uninstall_root_key, name.error()));
    std::string line = *name;
    if (auto key = registry.open_key(integration::uninstall_key_path(*name))) {
      if (auto value = (*key)->query_value("DisplayName")) {
        if (auto text = platform::registry_string_text(*value)) line += "\t" + *text;
      }
    }
    print_line(line);
  }
}

Json value_json(const platform::NamedRegistryValue& named) {
  Json entry = Json::object();
  entry["name"] = named.name;
  entry["type"] = platform::registry_type_name(named.value.type);
  entry["size"] = named.value.data.size();
  if (auto text = platform::registry_string_text(named.value)) {
    entry["data"] = *text;
  } else if (auto number = platform::registry_dword_number(named.value)) {
    entry["data"] = *number;
  } else {
    std::string hex;
    for (std::byte b : named.value.data) hex += fmt::format("{:02x}", std::to_integer<unsigned>(b));
    entry["data"] = hex;
  }
  return entry;
}

int show_entry(std::string_view name) {
  const std::string path = integration::uninstall_key_path(name);
  auto key = platform::current_user_registry().open_key(path);
  if (!key) return print_error(fmt::format("no se pudo abrir {} (código {})", path, key.error()));
  Json out = Json::object();
  out["key"] = path;
  out["values"] = Json::array();
  for (std::uint32_t index = 0;; ++index) {
    auto value = (*key)->enum_value(index);
    if (!value && value.error() == status::no_more_items) break;
    if (!value) return print_error(fmt::format("no se pudo leer {} (código {})", path, value.error()));
    out["values"].push_back(value_json(*value));
  }
  print_line(out.dump(2, ' ', false, Json::error_handler_t::replace));
  return 0;
}

}  // namespace

int registry_command(Args args) {
  if (args.size() == 1 && args[0] == "list") return list_entries();
  if (args.size() == 2 && args[0] == "show") return show_entry(args[1]);
  return usage();
}

}  // namespace ky::kyctl
