#pragma once
// UTF-8 and text helpers shared by every component.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ky {

// Decodes one UTF-8 scalar at `pos`. On a valid sequence returns the code
// point and advances `pos` past it; on an invalid one returns nullopt and
// advances `pos` past the maximal invalid subpart (at least one byte), which
// is where the lossy conversion puts one U+FFFD.
std::optional<char32_t> decode_utf8(std::string_view text, std::size_t& pos);
void append_utf8(std::string& out, char32_t code_point);

bool is_valid_utf8(std::string_view text);
// Invalid sequences become U+FFFD; valid text is returned unchanged.
std::string utf8_lossy(std::string_view bytes);
// UTF-16 to UTF-8, unpaired surrogates becoming U+FFFD.
std::string utf16_to_utf8_lossy(std::u16string_view text);

// The White_Space property of the Unicode character database.
bool is_unicode_whitespace(char32_t c);
// An assigned code point that is not a control, surrogate, private-use
// character or separator (the Unicode database the build was made with).
bool is_unicode_graphic(char32_t c);
// Leading and trailing Unicode white space removed. Expects valid UTF-8;
// invalid bytes count as non-white.
std::string_view trim_unicode(std::string_view text);

// The full Unicode lower-case mapping of a whole text, including the
// final-sigma rule. Invalid sequences become U+FFFD.
std::string unicode_lower(std::string_view text);
// A-Z lowered, every other byte kept.
std::string ascii_lower(std::string_view text);

// Number of Unicode scalar values in valid UTF-8.
std::size_t count_scalars(std::string_view text);

// One-line form of an error text: white-space runs collapsed to single
// spaces, ends trimmed, more than 150 scalars cut to 150 followed by "...".
std::string compact_error_text(std::string_view text);

}  // namespace ky
