// The current user's hive through the registry functions, answering their
// own status codes.
#include "platform/registry.h"

#include <vector>

#include "platform/win32/win32_text.h"

namespace ky::platform {
namespace {

using win32::to_utf8;
using win32::to_wide;

class Win32RegistryKey final : public RegistryKey {
 public:
  explicit Win32RegistryKey(HKEY key) : key_(key) {}
  ~Win32RegistryKey() override { ::RegCloseKey(key_); }
  Win32RegistryKey(const Win32RegistryKey&) = delete;
  Win32RegistryKey& operator=(const Win32RegistryKey&) = delete;

  RegistryStatus set_value(std::string_view name, const RegistryValue& value) override {
    const std::wstring wide = to_wide(name);
    return static_cast<RegistryStatus>(
        ::RegSetValueExW(key_, wide.c_str(), 0, static_cast<DWORD>(value.type),
                         reinterpret_cast<const BYTE*>(value.data.data()), static_cast<DWORD>(value.data.size())));
  }

  RegistryOutcome<RegistryValue> query_value(std::string_view name) override {
    const std::wstring wide = to_wide(name);
    for (;;) {
      DWORD type = 0;
      DWORD size = 0;
      LSTATUS status = ::RegQueryValueExW(key_, wide.c_str(), nullptr, &type, nullptr, &size);
      if (status != ERROR_SUCCESS) return std::unexpected(static_cast<RegistryStatus>(status));
      RegistryValue value{static_cast<RegistryValueType>(type), std::vector<std::byte>(size)};
      status = ::RegQueryValueExW(key_, wide.c_str(), nullptr, &type, reinterpret_cast<BYTE*>(value.data.data()),
                                  &size);
      if (status == ERROR_MORE_DATA) continue;  // it grew in between
      if (status != ERROR_SUCCESS) return std::unexpected(static_cast<RegistryStatus>(status));
      value.type = static_cast<RegistryValueType>(type);
      value.data.resize(size);
      return value;
    }
  }

  RegistryOutcome<std::string> enum_subkey(std::uint32_t index) override {
    std::wstring name(256, L'\0');  // key names are at most 255 characters
    DWORD length = static_cast<DWORD>(name.size());
    const LSTATUS status = ::RegEnumKeyExW(key_, index, name.data(), &length, nullptr, nullptr, nullptr, nullptr);
    if (status != ERROR_SUCCESS) return std::unexpected(static_cast<RegistryStatus>(status));
    name.resize(length);
    return to_utf8(name);
  }

  RegistryOutcome<NamedRegistryValue> enum_value(std::uint32_t index) override {
    std::wstring name(16384, L'\0');  // value names are at most 16,383 characters
    DWORD length = static_cast<DWORD>(name.size());
    DWORD type = 0;
    DWORD size = 0;
    LSTATUS status = ::RegEnumValueW(key_, index, name.data(), &length, nullptr, &type, nullptr, &size);
    if (status != ERROR_SUCCESS) return std::unexpected(static_cast<RegistryStatus>(status));
    std::vector<std::byte> data(size);
    length = static_cast<DWORD>(name.size());
    status = ::RegEnumValueW(key_, index, name.data(), &length, nullptr, &type, reinterpret_cast<BYTE*>(data.data()),
                             &size);
    if (status != ERROR_SUCCESS) return std::unexpected(static_cast<RegistryStatus>(status));
    name.resize(length);
    data.resize(size);
    return NamedRegistryValue{to_utf8(name), RegistryValue{static_cast<RegistryValueType>(type), std::move(data)}};
  }

 private:
  HKEY key_;
};

class Win32Registry final : public Registry {
 public:
  RegistryOutcome<std::unique_ptr<RegistryKey>> create_key(std::string_view path) override {
    HKEY key = nullptr;
    const std::wstring wide = to_wide(path);
    const LSTATUS status = ::RegCreateKeyExW(HKEY_CURRENT_USER, wide.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                                             KEY_WRITE, nullptr, &key, nullptr);
    if (status != ERROR_SUCCESS) return std::unexpected(static_cast<RegistryStatus>(status));
    return std::make_unique<Win32RegistryKey>(key);
  }

  RegistryOutcome<std::unique_ptr<RegistryKey>> open_key(std::string_view path) override {
    HKEY key = nullptr;
    const std::wstring wide = to_wide(path);
    const LSTATUS status = ::RegOpenKeyExW(HKEY_CURRENT_USER, wide.c_str(), 0, KEY_READ, &key);
    if (status != ERROR_SUCCESS) return std::unexpected(static_cast<RegistryStatus>(status));
    return std::make_unique<Win32RegistryKey>(key);
  }

  RegistryStatus delete_tree(std::string_view path) override {
    const std::wstring wide = to_wide(path);
    return static_cast<RegistryStatus>(::RegDeleteTreeW(HKEY_CURRENT_USER, wide.c_str()));
  }
};

}  // namespace

Registry& current_user_registry() {
  static Win32Registry instance;
  return instance;
}

}  // namespace ky::platform
