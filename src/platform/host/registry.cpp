// Host stand-in for the current user's registry hive: a tree of folders under
// $XDG_CONFIG_HOME/ky-arvendel/registry/HKEY_CURRENT_USER (default
// ~/.config), one folder per key, each key's values in its own file
// ".values.json" in the order they were first written, with their types and
// exact data. It answers with the status codes of the Windows registry so
// the product's decisions are exercised unchanged.
//
// A key name becomes a folder name with '%', '/', NUL and a leading '.'
// percent-encoded, so no key folder can collide with the values file or with
// the hidden folders of a deletion in progress.
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "common/text.h"
#include "platform/host/registry_file.h"
#include "platform/registry.h"

namespace ky::platform {
namespace {

namespace fs = std::filesystem;
namespace status = registry_status;

RegistryOutcome<fs::path> hive_folder() {
  fs::path base;
  const char* config_home = std::getenv("XDG_CONFIG_HOME");
  if (config_home != nullptr && config_home[0] == '/') {
    base = config_home;
  } else {
    const char* home = std::getenv("HOME");
    if (home == nullptr || home[0] == '\0') return std::unexpected(status::path_not_found);
    base = fs::path(home) / ".config";
  }
  return base / "ky-arvendel" / "registry" / "HKEY_CURRENT_USER";
}

std::string folder_name_of(std::string_view key_name) {
  std::string out;
  for (std::size_t i = 0; i < key_name.size(); ++i) {
    const char ch = key_name[i];
    if (ch == '%' || ch == '/' || ch == '\0' || (i == 0 && ch == '.')) {
      out += fmt::format("%{:02X}", static_cast<unsigned char>(ch));
    } else {
      out += ch;
    }
  }
  return out;
}

std::optional<std::string> key_name_of(std::string_view folder_name) {
  if (folder_name.empty() || folder_name.front() == '.') return std::nullopt;
  std::string out;
  for (std::size_t i = 0; i < folder_name.size(); ++i) {
    if (folder_name[i] != '%') {
      out += folder_name[i];
      continue;
    }
    if (i + 2 >= folder_name.size()) return std::nullopt;
    unsigned value = 0;
    for (std::size_t j = i + 1; j <= i + 2; ++j) {
      const char h = folder_name[j];
      const int digit = h >= '0' && h <= '9' ? h - '0' : h >= 'A' && h <= 'F' ? h - 'A' + 10 : -1;
      if (digit < 0) return std::nullopt;
      value = value * 16 + static_cast<unsigned>(digit);
    }
    out += static_cast<char>(value);
    i += 2;
  }
  return out;
}

// Names compare as Windows compares them: without regard to letter case.
std::string folded(std::string_view name) { return unicode_lower(name); }

// Windows lists subkeys in the order of their upper-cased names ('_' after
// the letters).
std::string listing_key(std::string_view name) {
  std::string key = folded(name);
  for (char& ch : key) {
    if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
  }
  return key;
}

// The key names of a path; the empty path is the hive itself.
RegistryOutcome<std::vector<std::string>> split_key_path(std::string_view path) {
  std::vector<std::string> names;
  if (path.empty()) return names;
  std::size_t start = 0;
  while (true) {
    const std::size_t end = path.find('\\', start);
    const std::string_view name = path.substr(start, end == std::string_view::npos ? path.size() - start : end - start);
    if (name.empty()) return std::unexpected(status::invalid_parameter);
    names.push_back(utf8_lossy(name));
    if (end == std::string_view::npos) return names;
    start = end + 1;
  }
}

struct Subkey {
  std::string name;
  fs::path folder;
};

// The subkeys of a key folder, in the order Windows lists them.
RegistryOutcome<std::vector<Subkey>> list_subkeys(const fs::path& folder) {
  std::vector<Subkey> subkeys;
  std::error_code error;
  fs::directory_iterator it(folder, error);
  if (error) return std::unexpected(error.value() == ENOENT ? status::key_deleted : host::registry_status_of(error));
  for (; it != fs::directory_iterator(); it.increment(error)) {
    if (error) return std::unexpected(host::registry_status_of(error));
    std::error_code kind_error;
    if (!it->is_directory(kind_error) || it->is_symlink(kind_error)) continue;
    if (auto name = key_name_of(it->path().filename().string())) subkeys.push_back({std::move(*name), it->path()});
  }
  std::ranges::sort(subkeys, [](const Subkey& a, const Subkey& b) {
    const std::string fa = listing_key(a.name);
    const std::string fb = listing_key(b.name);
    return fa != fb ? fa < fb : a.name < b.name;
  });
  return subkeys;
}

RegistryOutcome<std::optional<fs::path>> find_subkey(const fs::path& folder, std::string_view name) {
  auto subkeys = list_subkeys(folder);
  if (!subkeys) return std::unexpected(subkeys.error());
  const std::string wanted = folded(name);
  for (const auto& subkey : *subkeys) {
    if (folded(subkey.name) == wanted) return std::optional<fs::path>(subkey.folder);
  }
  return std::optional<fs::path>();
}

// The folder of a key; with `create`, missing keys along the path are made.
RegistryOutcome<fs::path> key_folder(std::string_view path, bool create) {
  auto names = split_key_path(path);
  if (!names) return std::unexpected(names.error());
  auto folder = hive_folder();
  if (!folder) return std::unexpected(folder.error());
  std::error_code error;
  if (create) {
    fs::create_directories(*folder, error);
    if (error) return std::unexpected(host::registry_status_of(error));
  } else if (!fs::is_directory(*folder, error)) {
    return std::unexpected(status::file_not_found);
  }
  fs::path current = *folder;
  for (const auto& name : *names) {
    auto found = find_subkey(current, name);
    if (!found) return std::unexpected(found.error() == status::key_deleted ? status::file_not_found : found.error());
    if (*found) {
      current = **found;
      continue;
    }
    if (!create) return std::unexpected(status::file_not_found);
    current /= folder_name_of(name);
    if (::mkdir(current.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(host::registry_status_of_errno(errno));
  }
  return current;
}

// A value is written by reading the key's file and replacing it whole; one
// writer at a time keeps two threads from losing each other's values, as the
// system's hive never does.
std::mutex write_lock;

class HostRegistryKey final : public RegistryKey {
 public:
  HostRegistryKey(fs::path folder, bool writable) : folder_(std::move(folder)), writable_(writable) {}

  RegistryStatus set_value(std::string_view name, const RegistryValue& value) override {
    if (!writable_) return status::access_denied;
    const std::lock_guard lock(write_lock);
    auto values = host::load_registry_values(folder_);
    if (!values) return values.error();
    const std::string clean_name = utf8_lossy(name);
    const std::string wanted = folded(clean_name);
    auto existing = std::ranges::find_if(*values, [&](const auto& named) { return folded(named.name) == wanted; });
    if (existing != values->end()) {
      existing->value = value;
    } else {
      values->push_back({clean_name, value});
    }
    return host::store_registry_values(folder_, *values);
  }

  RegistryOutcome<RegistryValue> query_value(std::string_view name) override {
    if (writable_) return std::unexpected(status::access_denied);
    auto values = host::load_registry_values(folder_);
    if (!values) return std::unexpected(values.error());
    const std::string wanted = folded(utf8_lossy(name));
    for (auto& named : *values) {
      if (folded(named.name) == wanted) return std::move(named.value);
    }
    return std::unexpected(status::file_not_found);
  }

  RegistryOutcome<std::string> enum_subkey(std::uint32_t index) override {
    if (writable_) return std::unexpected(status::access_denied);
    auto subkeys = list_subkeys(folder_);
    if (!subkeys) return std::unexpected(subkeys.error());
    if (index >= subkeys->size()) return std::unexpected(status::no_more_items);
    return std::move((*subkeys)[index].name);
  }

  RegistryOutcome<NamedRegistryValue> enum_value(std::uint32_t index) override {
    if (writable_) return std::unexpected(status::access_denied);
    auto values = host::load_registry_values(folder_);
    if (!values) return std::unexpected(values.error());
    if (index >= values->size()) return std::unexpected(status::no_more_items);
    return std::move((*values)[index]);
  }

 private:
  fs::path folder_;
  bool writable_;
};

class HostRegistry final : public Registry {
 public:
  RegistryOutcome<std::unique_ptr<RegistryKey>> create_key(std::string_view path) override {
    auto folder = key_folder(path, true);
    if (!folder) return std::unexpected(folder.error());
    return std::make_unique<HostRegistryKey>(std::move(*folder), true);
  }

  RegistryOutcome<std::unique_ptr<RegistryKey>> open_key(std::string_view path) override {
    auto folder = key_folder(path, false);
    if (!folder) return std::unexpected(folder.error());
    return std::make_unique<HostRegistryKey>(std::move(*folder), false);
  }

  RegistryStatus delete_tree(std::string_view path) override {
    auto names = split_key_path(path);
    if (!names) return names.error();
    if (names->empty()) return status::access_denied;  // the hive itself stays
    const std::lock_guard lock(write_lock);
    auto folder = key_folder(path, false);
    if (!folder) return folder.error();
    // Renamed out of sight first: other readers see the whole key or none.
    const fs::path doomed = folder->parent_path() / host::registry_temporary_name(".deleting");
    if (::rename(folder->c_str(), doomed.c_str()) != 0) return host::registry_status_of_errno(errno);
    std::error_code error;
    fs::remove_all(doomed, error);
    return error ? host::registry_status_of(error) : status::success;
  }
};

}  // namespace

Registry& current_user_registry() {
  static HostRegistry instance;
  return instance;
}

}  // namespace ky::platform
