#include "extraction/entry_path.h"

#include <string>

#include <fmt/format.h>

namespace ky::extraction {
namespace {

bool is_separator(char ch) { return ch == '/' || ch == '\\'; }

bool is_ascii_letter(char ch) { return (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z'); }

bool starts_with_drive(std::string_view path) {
  return path.size() >= 2 && is_ascii_letter(path[0]) && path[1] == ':';
}

// Position just past the next separator-delimited component starting at `pos`
// (at the separator that ends it, or the end of the text).
std::size_t past_component(std::string_view path, std::size_t pos) {
  while (pos < path.size() && !is_separator(path[pos])) ++pos;
  return pos;
}

std::size_t after_separators(std::string_view path, std::size_t pos) {
  while (pos < path.size() && is_separator(path[pos])) ++pos;
  return pos;
}

bool equals_ascii_nocase(std::string_view text, std::string_view upper) {
  if (text.size() != upper.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char ch = (text[i] >= 'a' && text[i] <= 'z') ? static_cast<char>(text[i] - 'a' + 'A') : text[i];
    if (ch != upper[i]) return false;
  }
  return true;
}

// Length of the Windows prefix at the start of `path`: "C:", "\\server\share",
// "\\?\C:", "\\?\UNC\server\share", "\\.\device" (either separator).
std::size_t prefix_length(std::string_view path) {
  if (path.size() >= 2 && is_separator(path[0]) && is_separator(path[1])) {
    std::size_t pos = 2;
    const bool verbatim_or_device =
        path.size() >= 4 && (path[2] == '?' || path[2] == '.') && is_separator(path[3]);
    if (verbatim_or_device) {
      pos = 4;
      const std::size_t end = past_component(path, pos);
      if (path[2] == '?' && equals_ascii_nocase(path.substr(pos, end - pos), "UNC")) {
        pos = past_component(path, after_separators(path, end));  // server
        return past_component(path, after_separators(path, pos));  // share
      }
      return end;  // drive, volume or device name
    }
    pos = past_component(path, pos);                           // server
    return past_component(path, after_separators(path, pos));  // share
  }
  return starts_with_drive(path) ? 2 : 0;
}

// Names Windows would read as something else than a file of that name: a
// device (CON, NUL, COM1 ... with any extension, any case), a name whose
// trailing dots or spaces it drops, an alternate data stream ("a:b"), and
// characters it refuses in names. Refused on every system, so that a
// package unpacks to the same files wherever it is unpacked.
bool is_windows_reserved_device(std::string_view name) {
  std::string_view base = name.substr(0, name.find('.'));
  while (base.ends_with(' ')) base.remove_suffix(1);
  if (base.size() == 3) {
    for (const std::string_view device : {"CON", "PRN", "AUX", "NUL"}) {
      if (equals_ascii_nocase(base, device)) return true;
    }
    return false;
  }
  if (base.size() != 4 || base[3] < '1' || base[3] > '9') return false;
  return equals_ascii_nocase(base.substr(0, 3), "COM") || equals_ascii_nocase(base.substr(0, 3), "LPT");
}

// The rule a component breaks, or nullopt.
std::optional<std::string_view> component_problem(std::string_view name) {
  if (name == "..") return "a `..` component leaves the folder";
  if (name.ends_with('.') || name.ends_with(' ')) return "Windows drops a trailing dot or space from a name";
  for (const char ch : name) {
    const auto byte = static_cast<unsigned char>(ch);
    if (byte < 0x20) return "a control character is not allowed in a Windows name";
    if (ch == ':') return "`:` names a data stream on Windows, not a file";
    if (std::string_view("<>\"|?*").find(ch) != std::string_view::npos) {
      return "none of <>\"|?* is allowed in a Windows name";
    }
  }
  if (is_windows_reserved_device(name)) return "Windows reads it as a device (CON, PRN, AUX, NUL, COM1-9, LPT1-9)";
  return std::nullopt;
}

}  // namespace

std::optional<std::vector<std::string_view>> destination_components(std::string_view entry_path) {
  if (entry_path.find('\0') != std::string_view::npos) return std::nullopt;
  std::vector<std::string_view> components;
  std::size_t pos = prefix_length(entry_path);
  while (pos < entry_path.size()) {
    const std::size_t end = past_component(entry_path, pos);
    const std::string_view part = entry_path.substr(pos, end - pos);
    pos = end + 1;
    if (part.empty() || part == ".") continue;
    if (component_problem(part)) return std::nullopt;
    components.push_back(part);
  }
  return components;
}

std::optional<std::string> refused_path_reason(std::string_view entry_path) {
  if (entry_path.find('\0') != std::string_view::npos) return std::string("a NUL byte ends a path early");
  for (std::size_t pos = prefix_length(entry_path); pos < entry_path.size();) {
    const std::size_t end = past_component(entry_path, pos);
    const std::string_view part = entry_path.substr(pos, end - pos);
    pos = end + 1;
    if (part.empty() || part == ".") continue;
    if (const auto problem = component_problem(part)) return fmt::format("`{}`: {}", part, *problem);
  }
  return std::nullopt;
}

bool link_target_stays_below(std::string_view target) {
  if (target.empty() || target.find('\0') != std::string_view::npos) return false;
  if (is_separator(target[0]) || starts_with_drive(target)) return false;
  std::size_t pos = 0;
  while (pos < target.size()) {
    const std::size_t end = past_component(target, pos);
    if (target.substr(pos, end - pos) == "..") return false;
    pos = end + 1;
  }
  return true;
}

}  // namespace ky::extraction
