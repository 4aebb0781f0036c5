// The registry's value encodings, shared by every implementation of the
// port and by the code that reads values back.
#include <string>

#include <fmt/format.h>

#include "common/text.h"
#include "platform/registry.h"

namespace ky::platform {
namespace {

// Low byte first, whatever the machine's own byte order: 0x20AC is stored as AC 20.
void append_unit(std::vector<std::byte>& out, char16_t unit) {
  out.push_back(static_cast<std::byte>(unit & 0xFFu));
  out.push_back(static_cast<std::byte>((unit >> 8) & 0xFFu));
}

}  // namespace

RegistryValue registry_string(std::string_view utf8) {
  RegistryValue value{RegistryValueType::string, {}};
  // Room for one unit per UTF-8 byte plus the terminator. That is enough even for surrogate pairs,
  // where four bytes become two units.
  value.data.reserve((utf8.size() + 1) * 2);
  std::size_t pos = 0;
  while (pos < utf8.size()) {
    const char32_t c = decode_utf8(utf8, pos).value_or(U'\uFFFD');
    if (c >= 0x10000) {
      // Above U+FFFF a character needs a surrogate pair: U+1F600 leaves 0xF600, whose top bits
      // give 0xD83D and low ten bits 0xDE00.
      const char32_t offset = c - 0x10000;
      append_unit(value.data, static_cast<char16_t>(0xD800 + (offset >> 10)));
      append_unit(value.data, static_cast<char16_t>(0xDC00 + (offset & 0x3FF)));
    } else {
      append_unit(value.data, static_cast<char16_t>(c));
    }
  }
  // Empty text therefore still has two bytes of data, the least registry_string_text accepts.
  append_unit(value.data, u'\0');
  return value;
}

RegistryValue registry_dword(std::uint32_t number) {
  RegistryValue value{RegistryValueType::dword, {}};
  // Lowest byte first: 0x12345678 becomes 78 56 34 12.
  for (int shift = 0; shift < 32; shift += 8) value.data.push_back(static_cast<std::byte>((number >> shift) & 0xFFu));
  return value;
}

std::optional<std::string> registry_string_text(const RegistryValue& value) {
  if (value.type != RegistryValueType::string && value.type != RegistryValueType::expand_string) return std::nullopt;
  if (value.data.size() < 2) return std::nullopt;
  std::u16string units;
  // Takes whole pairs only, so an odd last byte is ignored: five bytes give at most two units.
  // Data without a terminator is read to its end.
  for (std::size_t i = 0; i + 1 < value.data.size(); i += 2) {
    const auto unit = static_cast<char16_t>(std::to_integer<unsigned>(value.data[i]) |
                                            (std::to_integer<unsigned>(value.data[i + 1]) << 8));
    if (unit == u'\0') break;
    units.push_back(unit);
  }
  return utf16_to_utf8_lossy(units);
}

std::optional<std::uint32_t> registry_dword_number(const RegistryValue& value) {
  if (value.type != RegistryValueType::dword || value.data.size() != 4) return std::nullopt;
  std::uint32_t number = 0;
  // Goes from the last byte to the first, undoing registry_dword's order; the test `i-- > 0`
  // visits 3, 2, 1, 0 without the unsigned index wrapping inside the body.
  for (std::size_t i = 4; i-- > 0;) number = (number << 8) | std::to_integer<std::uint32_t>(value.data[i]);
  return number;
}

std::string registry_type_name(RegistryValueType type) {
  switch (type) {
    case RegistryValueType::none: return "REG_NONE";
    case RegistryValueType::string: return "REG_SZ";
    case RegistryValueType::expand_string: return "REG_EXPAND_SZ";
    case RegistryValueType::binary: return "REG_BINARY";
    case RegistryValueType::dword: return "REG_DWORD";
    case RegistryValueType::multi_string: return "REG_MULTI_SZ";
    case RegistryValueType::qword: return "REG_QWORD";
  }
  // Reached by numbers without an enumerator, which the enum can still hold: 8 gives "8".
  return fmt::format("{}", static_cast<std::uint32_t>(type));
}

}  // namespace ky::platform
