#pragma once
// The checks a configuration block's values must pass.
#include <string_view>

namespace ky::config {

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
