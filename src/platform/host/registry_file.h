#pragma once
// The files behind the host's registry stand-in: each key's values in
// ".values.json" inside the key's folder, and the Windows status codes for
// what the file system answers.
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "platform/registry.h"

namespace ky::platform::host {

inline constexpr std::string_view registry_values_file_name = ".values.json";

RegistryStatus registry_status_of_errno(int error);
RegistryStatus registry_status_of(const std::error_code& error);

// A name no key folder can have (key folders never start with '.'), unique
// within this process.
std::string registry_temporary_name(std::string_view stem);

// The values of the key in `key_folder`, in the order they were first
// written; key_deleted when the folder is gone, corrupt_database when the
// file cannot be understood.
RegistryOutcome<std::vector<NamedRegistryValue>> load_registry_values(const std::filesystem::path& key_folder);
// Replaces the file whole (written beside it, then renamed over it).
RegistryStatus store_registry_values(const std::filesystem::path& key_folder,
                                     const std::vector<NamedRegistryValue>& values);

}  // namespace ky::platform::host
