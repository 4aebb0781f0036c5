/*
 * Finds paths in a package that Windows would take for one file. NameCollisions::add walks a path
 * from the top folder down, building a folded and an as-written form of each prefix. The folded
 * form finds names that differ in case; lists kept per folder pair long names with 8.3 aliases
 * through is_short_alias_of. The state grows with each call, so one object has to be given all
 * paths of a package, and a pair is found whichever of the two comes first.
 */
#include "extraction/name_collisions.h"

#include <algorithm>

#include "common/text.h"

namespace ky::extraction {
namespace {

// Changes a to z only, whatever the locale; the bytes of other UTF-8 characters stay as they are.
std::string upper_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// Splits at the last dot: "a.tar.gz" gives "a.tar" and "gz". A name whose only dot comes first has
// no extension. Both parts are views into `name`.
std::pair<std::string_view, std::string_view> split_extension(std::string_view name) {
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return {name, {}};
  return {name.substr(0, dot), name.substr(dot + 1)};
}

// 1 to 6 characters (no dot, no tilde), "~", 1 to 6 digits, then an
// optional extension of 1 to 3 characters.
bool alias_shaped(std::string_view name) {
  const auto [base, extension] = split_extension(name);
  const auto tilde = base.rfind('~');
  // The tilde's index is the length of the prefix: 6 in "PROGRA~1.TXT".
  if (tilde == std::string_view::npos || tilde == 0 || tilde > 6) return false;
  const std::string_view number = base.substr(tilde + 1);
  if (number.empty() || number.size() > 6 || !std::ranges::all_of(number, [](char c) { return c >= '0' && c <= '9'; })) {
    return false;
  }
  if (base.substr(0, tilde).find_first_of(".~") != std::string_view::npos) return false;
  return extension.size() <= 3 && extension.find('.') == std::string_view::npos;
}

// Names Windows leaves without an alias: at most 8 characters, an optional
// extension of at most 3, one dot at most, no space, ASCII only.
bool fits_eight_three(std::string_view name) {
  // "read me.txt" fails for its space and "a.b.c" for its second dot, though both are short.
  const auto [base, extension] = split_extension(name);
  if (base.empty() || base.size() > 8 || extension.size() > 3) return false;
  return std::ranges::none_of(name, [](char c) { return c == ' ' || static_cast<unsigned char>(c) >= 0x80; }) &&
         std::ranges::count(name, '.') <= 1;
}

std::string folded_key(std::string_view key, std::string_view name) {
  return key.empty() ? unicode_lower(name) : std::string(key) + '/' + unicode_lower(name);
}

}  // namespace

bool is_short_alias_of(std::string_view alias, std::string_view name) {
  // A name that already fits 8.3 gets no alias, so nothing can collide with it this way.
  if (!alias_shaped(alias) || fits_eight_three(name)) return false;
  const auto [alias_base, alias_extension] = split_extension(alias);
  const std::string prefix = upper_ascii(alias_base.substr(0, alias_base.rfind('~')));
  const auto [base, extension] = split_extension(name);
  std::string letters;
  // Spaces and dots are dropped before comparing. "my.long name.html" gives MYLONGNAME and, cut to
  // three letters, HTM, so "MYLONG~1.HTM" matches. The number after the tilde is not compared.
  for (const char c : upper_ascii(base)) {
    if (c != ' ' && c != '.') letters += c;
  }
  std::string extension_letters = upper_ascii(extension);
  std::erase(extension_letters, ' ');
  return letters.starts_with(prefix) && upper_ascii(alias_extension) == extension_letters.substr(0, 3);
}

std::optional<std::string> NameCollisions::add(std::span<const std::string_view> components) {
  std::string folded;
  std::string written;
  for (const auto name : components) {
    // The parent's two forms are kept before this name is appended: the folded one is the key into
    // folders_, the written one serves the answer.
    const std::string folder = folded;
    const std::string folder_written = written;
    folded = folded_key(folded, name);
    written = written.empty() ? std::string(name) : written + '/' + std::string(name);
    const auto [seen, fresh] = spelled_.try_emplace(folded, written);
    if (!fresh) {
      // After "Data/a.txt", the path "data/b.txt" stops at its first component and answers "Data".
      // Going on only when the spellings agree means that a folder has a single written form below
      // this point.
      if (seen->second != written) return seen->second;
      continue;
    }
    // A new name in this folder: an alias of another one there, or one
    // that has an alias there already.
    Folder& names = folders_[folder];
    const auto shown = [&](const std::string& other) {
      return folder_written.empty() ? other : folder_written + '/' + other;
    };
    // A plain short name such as "readme.txt" enters neither list; the folded map alone covers it.
    if (alias_shaped(name)) {
      for (const auto& other : names.long_names) {
        if (is_short_alias_of(name, other)) return shown(other);
      }
      names.alias_names.emplace_back(name);
    }
    if (!fits_eight_three(name)) {
      for (const auto& other : names.alias_names) {
        if (is_short_alias_of(other, name)) return shown(other);
      }
      names.long_names.emplace_back(name);
    }
  }
  return std::nullopt;
}

}  // namespace ky::extraction
