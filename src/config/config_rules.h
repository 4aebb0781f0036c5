#pragma once
// The checks a configuration block's values must pass, and the keys a block
// may hold.
#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ky::config {

// Every key a block may hold, in block order: the six every block carries,
// then the optional ones added since. This table is the one list of keys:
// the reader takes its values from it, and the tools that write blocks
// refuse a key that is not in it. A new key gets its row here and its rule
// in value_problem (config_rules.cpp).
struct BlockKey {
  std::string_view name;
  bool required;
};
inline constexpr std::array<BlockKey, 9> block_keys = {{
    {"schemaVersion", true},
    {"clientVersion", true},
    {"downloadUrl", true},
    {"displayName", true},
    {"defaultInstallFolder", true},
    {"publisher", true},
    {"packageSha256", false},
    {"contentUrl", false},
    {"contentSha256", false},
}};

bool is_block_key(std::string_view name);
// The known key a misspelt `name` most likely meant (case aside, a few
// letters off); nullopt when none is that close.
std::optional<std::string_view> nearest_block_key(std::string_view name);

// One problem of a release JSON: the key it concerns ("" for the text as a
// whole) and what is wrong, in the installer's own words where the
// installer would refuse it.
struct BlockProblem {
  std::string key;
  std::string text;
};

// Every problem of `json_text` as the JSON of a block, where the installer
// stops at the first: its size, its syntax, each known key's presence, type
// and rule (the texts the installer gives), and each key the installer does
// not know. The installer ignores those, so that newer blocks stay
// readable; for a tool writing a block an unknown key is a mistake that
// would drop a setting without a word.
std::vector<BlockProblem> block_problems(std::string_view json_text);

// 1 to 32 bytes, at least one digit, only ASCII letters, digits, '.', '-', '_'.
bool is_valid_client_version(std::string_view trimmed);
// A name that can serve as a Windows folder name (display name, default
// folder): 1 to 100 bytes, not "." or "..", not ending in space or '.', no
// control character, none of <>:"/\|?*.
bool is_valid_folder_name(std::string_view trimmed);
// Not empty once trimmed; the untrimmed text at most 100 bytes without any
// control character.
bool is_valid_publisher(std::string_view untrimmed);

// Exactly 64 hexadecimal digits, either case: a SHA-256 as text.
bool is_valid_sha256_hex(std::string_view text);

// U+0000 to U+001F and U+007F to U+009F.
bool has_control_character(std::string_view text);

}  // namespace ky::config
