#pragma once
// The current user's registry hive (HKEY_CURRENT_USER): the few operations
// the installer and the uninstaller need for the installed-applications
// list. Every operation answers the status code the system's registry
// functions give, because the product reports and decides on those numbers.
//
// Key paths are UTF-8 text with '\' between key names, relative to the hive
// (e.g. "Software\Microsoft\Windows\CurrentVersion\Uninstall"). Key and
// value names compare without regard to letter case and keep the case they
// were created with.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ky::platform {

using RegistryStatus = std::uint32_t;

namespace registry_status {
inline constexpr RegistryStatus success = 0;
inline constexpr RegistryStatus file_not_found = 2;
inline constexpr RegistryStatus path_not_found = 3;
inline constexpr RegistryStatus access_denied = 5;
inline constexpr RegistryStatus invalid_parameter = 87;
inline constexpr RegistryStatus no_more_items = 259;
inline constexpr RegistryStatus corrupt_database = 1009;
inline constexpr RegistryStatus io_failed = 1016;
inline constexpr RegistryStatus key_deleted = 1018;
}  // namespace registry_status

template <class T>
using RegistryOutcome = std::expected<T, RegistryStatus>;

// The value types with the numbers Windows gives them; other numbers are
// carried through unchanged.
enum class RegistryValueType : std::uint32_t {
  none = 0,
  string = 1,         // REG_SZ
  expand_string = 2,  // REG_EXPAND_SZ
  binary = 3,         // REG_BINARY
  dword = 4,          // REG_DWORD (little-endian)
  multi_string = 7,   // REG_MULTI_SZ
  qword = 11,         // REG_QWORD
};

// A value as the hive stores it: strings are UTF-16LE, and the data of a
// string value includes whatever terminator the writer counted.
struct RegistryValue {
  RegistryValueType type = RegistryValueType::none;
  std::vector<std::byte> data;

  bool operator==(const RegistryValue&) const = default;
};

struct NamedRegistryValue {
  std::string name;
  RegistryValue value;
};

// An open key. Dropping it closes it. A key opened for writing cannot be
// read through and the other way round (access denied), as on Windows.
class RegistryKey {
 public:
  virtual ~RegistryKey() = default;

  // Creates or replaces the value; a replaced value keeps its place.
  virtual RegistryStatus set_value(std::string_view name, const RegistryValue& value) = 0;
  // file_not_found when there is no such value.
  virtual RegistryOutcome<RegistryValue> query_value(std::string_view name) = 0;
  // Subkey names by index from 0; no_more_items past the last one.
  virtual RegistryOutcome<std::string> enum_subkey(std::uint32_t index) = 0;
  // Values by index from 0, in the order they were first written;
  // no_more_items past the last one.
  virtual RegistryOutcome<NamedRegistryValue> enum_value(std::uint32_t index) = 0;
};

class Registry {
 public:
  virtual ~Registry() = default;

  // Opens the key for writing, creating it and every missing parent.
  virtual RegistryOutcome<std::unique_ptr<RegistryKey>> create_key(std::string_view path) = 0;
  // Opens an existing key for reading; file_not_found when it is absent.
  virtual RegistryOutcome<std::unique_ptr<RegistryKey>> open_key(std::string_view path) = 0;
  // Deletes the key with all its values and subkeys; file_not_found when it
  // is absent.
  virtual RegistryStatus delete_tree(std::string_view path) = 0;
};

// The current user's hive of the operating system.
Registry& current_user_registry();

// Value data in the hive's own encodings. A string is stored as UTF-16LE
// followed by its terminating null, which the byte count includes; invalid
// UTF-8 becomes U+FFFD.
RegistryValue registry_string(std::string_view utf8);
RegistryValue registry_dword(std::uint32_t number);

// The text of a REG_SZ or REG_EXPAND_SZ value (not expanded) with at least
// two bytes of data, up to its first null, invalid UTF-16 as U+FFFD. Any
// other type or shorter data counts as absent.
std::optional<std::string> registry_string_text(const RegistryValue& value);
// The number of a REG_DWORD value of exactly four bytes.
std::optional<std::uint32_t> registry_dword_number(const RegistryValue& value);

// "REG_SZ", "REG_DWORD", ...; an unknown type as its decimal number.
std::string registry_type_name(RegistryValueType type);

}  // namespace ky::platform
