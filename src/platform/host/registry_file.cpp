// The values file of the host's registry stand-in. Values are kept readable:
// a string whose bytes are exactly what its text encodes to is stored as that
// text, a DWORD as its number, anything else as hexadecimal bytes, so every
// value reads back byte for byte.
#include "platform/host/registry_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <optional>

#include <fmt/format.h>

#include "common/strict_json.h"

namespace ky::platform::host {
namespace {

namespace fs = std::filesystem;
namespace status = registry_status;

// An upper bound on what read_file_text gathers in memory: a file of exactly 16 MiB still loads,
// and one that grows past it is reported as corrupt_database.
constexpr std::uint64_t values_file_limit = 16u * 1024u * 1024u;

// Shared by every thread that makes a temporary name. Being atomic, it hands two simultaneous
// calls different numbers, so they cannot pick the same file.
std::atomic<unsigned> temporary_counter{0};

// Picks the most readable form that can be turned back into the same data. The type is stored in
// every case, because the chosen form alone does not tell it.
Json value_to_json(const NamedRegistryValue& named) {
  Json entry = Json::object();
  entry["name"] = named.name;
  entry["type"] = registry_type_name(named.value.type);
  const auto& value = named.value;
  const bool string_type = value.type == RegistryValueType::string || value.type == RegistryValueType::expand_string;
  // Having text is not enough: the text is encoded again and compared with the stored bytes. A
  // string whose bytes would come back different falls through to the later forms, so nothing is
  // normalised silently.
  if (auto text = registry_string_text(value); string_type && text && registry_string(*text).data == value.data) {
    entry["text"] = *text;
  } else if (auto number = registry_dword_number(value)) {
    entry["number"] = *number;
  } else {
    std::string hex;
    for (std::byte b : value.data) hex += fmt::format("{:02x}", std::to_integer<unsigned>(b));
    entry["hex"] = hex;
  }
  return entry;
}

// Turns a stored type name back into its number by naming each known type and comparing, so the
// spelling lives only in registry_type_name. A name that matches none of them is read as a plain
// decimal number.
std::optional<RegistryValueType> type_of_name(std::string_view name) {
  for (std::uint32_t number : {0u, 1u, 2u, 3u, 4u, 7u, 11u}) {
    if (registry_type_name(static_cast<RegistryValueType>(number)) == name) return static_cast<RegistryValueType>(number);
  }
  std::uint32_t number = 0;
  for (char ch : name) {
    // Tested before the multiplication so the number cannot wrap: the largest value let through,
    // 400,000,000, becomes at most 4,000,000,009 with its last digit, which still fits in 32 bits.
    if (ch < '0' || ch > '9' || number > 400'000'000u) return std::nullopt;
    number = number * 10 + static_cast<std::uint32_t>(ch - '0');
  }
  // An empty name passes the loop without a single digit and would otherwise be taken for type 0.
  if (name.empty()) return std::nullopt;
  return static_cast<RegistryValueType>(number);
}

// The reverse of value_to_json. The forms are tried in the order text, number, hex, and the first
// usable one decides the data; an entry with none of them gives nullopt, which
// load_registry_values treats as a corrupt file.
std::optional<NamedRegistryValue> value_from_json(const Json& entry) {
  if (!entry.is_object() || !entry.contains("name") || !entry["name"].is_string()) return std::nullopt;
  if (!entry.contains("type") || !entry["type"].is_string()) return std::nullopt;
  const auto type = type_of_name(entry["type"].get<std::string>());
  if (!type) return std::nullopt;
  NamedRegistryValue named{entry["name"].get<std::string>(), {*type, {}}};
  if (entry.contains("text") && entry["text"].is_string()) {
    named.value.data = registry_string(entry["text"].get<std::string>()).data;
  } else if (entry.contains("number") && entry["number"].is_number_unsigned() &&
             entry["number"].get<std::uint64_t>() <= 0xFFFFFFFFu) {
    named.value.data = registry_dword(static_cast<std::uint32_t>(entry["number"].get<std::uint64_t>())).data;
  } else if (entry.contains("hex") && entry["hex"].is_string()) {
    const std::string hex = entry["hex"].get<std::string>();
    // Two digits make one byte. An empty string is accepted and gives a value with no data.
    if (hex.size() % 2 != 0) return std::nullopt;
    for (std::size_t i = 0; i < hex.size(); i += 2) {
      unsigned byte = 0;
      for (char h : hex.substr(i, 2)) {
        // Only lower-case digits count, as value_to_json writes them. For "3f" the digits 3 and 15
        // give 3 * 16 + 15 = 63.
        const int digit = h >= '0' && h <= '9' ? h - '0' : h >= 'a' && h <= 'f' ? h - 'a' + 10 : -1;
        if (digit < 0) return std::nullopt;
        byte = byte * 16 + static_cast<unsigned>(digit);
      }
      named.value.data.push_back(static_cast<std::byte>(byte));
    }
  } else {
    return std::nullopt;
  }
  return named;
}

RegistryOutcome<std::string> read_file_text(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(errno == ENOENT ? status::file_not_found : registry_status_of_errno(errno));
  std::string text;
  char buffer[8192];
  while (true) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      // Kept before close, which may overwrite errno.
      const int error = errno;
      ::close(fd);
      return std::unexpected(registry_status_of_errno(error));
    }
    if (got == 0) break;
    text.append(buffer, static_cast<std::size_t>(got));
    if (text.size() > values_file_limit) {
      ::close(fd);
      return std::unexpected(status::corrupt_database);
    }
  }
  ::close(fd);
  return text;
}

}  // namespace

// Gives the general meaning of an error number. Callers that know more, such as that a missing
// folder means a deleted key, decide that before coming here. Anything not listed becomes
// io_failed, including 0, so call it only after a real failure.
RegistryStatus registry_status_of_errno(int error) {
  switch (error) {
    case ENOENT: return status::file_not_found;
    case ENOTDIR: return status::path_not_found;
    case EACCES:
    case EPERM:
    case EROFS: return status::access_denied;
    default: return status::io_failed;
  }
}

RegistryStatus registry_status_of(const std::error_code& error) { return registry_status_of_errno(error.value()); }

RegistryOutcome<std::vector<NamedRegistryValue>> load_registry_values(const fs::path& key) {
  std::error_code error;
  // Checked first because a missing values file has two meanings: with the folder present the key
  // merely has no values yet, without it the key is gone.
  if (!fs::is_directory(key, error)) return std::unexpected(status::key_deleted);
  auto text = read_file_text(key / registry_values_file_name);
  if (!text) {
    if (text.error() == status::file_not_found) return std::vector<NamedRegistryValue>{};
    return std::unexpected(text.error());
  }
  auto document = parse_strict_json_object(*text);
  if (!document || !document->contains("values") || !(*document)["values"].is_array()) {
    return std::unexpected(status::corrupt_database);
  }
  std::vector<NamedRegistryValue> values;
  for (const auto& entry : (*document)["values"]) {
    auto value = value_from_json(entry);
    // One unreadable entry fails the whole load. Skipping it would lose it for good, since
    // set_value writes back the list it loaded here.
    if (!value) return std::unexpected(status::corrupt_database);
    values.push_back(std::move(*value));
  }
  return values;
}

std::string registry_temporary_name(std::string_view stem) {
  // The process id separates processes and the counter separates calls: in process 1234 the first
  // call with ".values.tmp" gives ".values.tmp-1234-0".
  return fmt::format("{}-{}-{}", stem, ::getpid(), temporary_counter.fetch_add(1));
}

// Written beside the final name and renamed over it, so a reader never sees
// half a file.
RegistryStatus store_registry_values(const fs::path& key, const std::vector<NamedRegistryValue>& values) {
  Json document = Json::object();
  document["values"] = Json::array();
  for (const auto& value : values) document["values"].push_back(value_to_json(value));
  const std::string text = document.dump(2) + "\n";
  // Placed in the key's own folder so the rename stays within one file system, where it replaces
  // the old file in a single step.
  const fs::path temporary = key / registry_temporary_name(".values.tmp");
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  // With O_CREAT, ENOENT points to the folder rather than the file, so the key was deleted in the
  // meantime.
  if (fd < 0) return errno == ENOENT ? status::key_deleted : registry_status_of_errno(errno);
  std::size_t written = 0;
  // write may take only part of the text, so the loop continues from the first byte not yet
  // accepted.
  while (written < text.size()) {
    const ssize_t put = ::write(fd, text.data() + written, text.size() - written);
    if (put < 0 && errno == EINTR) continue;
    if (put < 0) {
      const int error = errno;
      ::close(fd);
      ::unlink(temporary.c_str());
      return registry_status_of_errno(error);
    }
    written += static_cast<std::size_t>(put);
  }
  // close can still report a failed write, so it comes before the rename. If it fails, the rename
  // is not attempted and the previous values stay in place.
  if (::close(fd) != 0 || ::rename(temporary.c_str(), (key / registry_values_file_name).c_str()) != 0) {
    const int error = errno;
    ::unlink(temporary.c_str());
    return registry_status_of_errno(error);
  }
  return status::success;
}

}  // namespace ky::platform::host
