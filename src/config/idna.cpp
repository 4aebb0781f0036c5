// Domain-to-ASCII on libidn2.
//
// libidn2 implements IDNA2008 with the UTS #46 mapping in front of it, while
// browsers (and so the URLs our configuration is written against) apply
// UTS #46 alone. The two disagree in a few ways that this port evens out:
//   - libidn2 refuses symbols, punctuation and emoji that IDNA2008 disallows
//     and UTS #46 keeps ("☃.net", "💩.la", "xn--ls8h.la");
//   - it enforces the hyphen rules (no leading, trailing or "--" in the
//     third and fourth positions), which the URL options switch off;
//   - it enforces the 63-byte label and 255-byte name limits, which the URL
//     options switch off too;
//   - its A-label round trip refuses ASCII punctuation inside a Unicode
//     label ("ü!x");
//   - it refuses an A-label that decodes to ASCII alone ("xn--abc-"), which
//     Node's URL accepts (as UTS #46 did before version 15.1);
//   - its bidirectional check leaves out the rule against mixing
//     Arabic-Indic with European digits, which is added here;
//   - it checks ASCII labels not at all, so each label goes to it alone and
//     the URL parser checks the characters a host forbids.
// When libidn2 refuses a label for one of those reasons, the label is
// mapped in pieces that cannot influence each other under normalisation
// (split before and around code points that never combine with what
// precedes them), the kept symbols pass through unchanged, and the result
// is encoded with our own Punycode. The bidirectional rule needs the whole
// label, so right-to-left labels are not mapped in pieces but refused.
// Still refused, where a browser would accept: letters newer than
// libidn2's Unicode tables, symbols UTS #46 maps to other symbols ("½"),
// and right-to-left labels that libidn2 refuses as a whole (with a tatweel,
// an emoji or ASCII punctuation). Each fails closed.
#include "config/idna.h"

#include <idn2.h>

#include <cstdint>
#include <string>
#include <vector>

#include "common/text.h"
#include "config/punycode.h"

namespace ky::url {
namespace {

constexpr std::string_view invalid_name = "invalid international domain name";

bool is_ascii_alnum(char32_t c) {
  return (c >= U'0' && c <= U'9') || (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z');
}

bool is_ascii(std::u32string_view text) {
  for (const char32_t c : text) {
    if (c >= 0x80) return false;
  }
  return true;
}

char32_t ascii_lower_char(char32_t c) { return c >= U'A' && c <= U'Z' ? c + (U'a' - U'A') : c; }

bool starts_with_ace_prefix(std::u32string_view label) {
  return label.size() >= 4 && ascii_lower_char(label[0]) == U'x' && ascii_lower_char(label[1]) == U'n' &&
         label[2] == U'-' && label[3] == U'-';
}

std::string to_utf8(std::u32string_view text) {
  std::string out;
  for (const char32_t c : text) append_utf8(out, c);
  return out;
}

// The full stops UTS #46 maps to '.'.
bool is_full_stop(char32_t c) { return c == U'.' || c == 0x3002 || c == 0xFF0E || c == 0xFF61; }

struct Lookup {
  int status = IDN2_OK;
  std::string ascii;
};

Lookup idn2_label(std::u32string_view label) {
  const std::string text = to_utf8(label);
  std::uint8_t* out = nullptr;
  Lookup result;
  result.status = idn2_lookup_u8(reinterpret_cast<const std::uint8_t*>(text.c_str()), &out,
                                 IDN2_NONTRANSITIONAL | IDN2_NFC_INPUT);
  if (result.status == IDN2_OK && out != nullptr) result.ascii = reinterpret_cast<const char*>(out);
  idn2_free(out);
  return result;
}

// The refusals where libidn2 is stricter than UTS #46 with the URL options.
bool is_stricter_refusal(int status) {
  // The A-label round trip fails on ASCII punctuation inside a Unicode
  // label ("ü!x"), which UTS #46 keeps.
  return status == IDN2_DISALLOWED || status == IDN2_2HYPHEN || status == IDN2_HYPHEN_STARTEND ||
         status == IDN2_TOO_BIG_LABEL || status == IDN2_TOO_BIG_DOMAIN || status == IDN2_PUNYCODE_BIG_OUTPUT ||
         status == IDN2_ALABEL_ROUNDTRIP_FAILED;
}

bool in_symbol_blocks(char32_t c) {
  return (c >= 0xA1 && c <= 0xBF) || c == 0xD7 || c == 0xF7 || (c >= 0x2010 && c <= 0x20CF) ||
         (c >= 0x2100 && c <= 0x2BFF) || (c >= 0x2E00 && c <= 0x2EFF) || (c >= 0x3001 && c <= 0x303F) ||
         (c >= 0x4DC0 && c <= 0x4DFF) || (c >= 0xFE10 && c <= 0xFE6F) || (c >= 0x1F000 && c <= 0x1FBFF);
}

// The enclosing marks of emoji keycaps ("1️⃣"): combining, but they never
// reorder or compose, so they are kept like symbols except at a label's
// start.
bool is_enclosing_mark(char32_t c) { return (c >= 0x20DD && c <= 0x20E0) || (c >= 0x20E2 && c <= 0x20E4); }

// Inside the symbol blocks, the code points UTS #46 does not keep as they
// are: format characters; forms whose compatibility mapping holds a full
// stop ("…", "⒈") and a few others ("Ↄ"), which it refuses; and forms it
// maps to other symbols ("½" to "1⁄2", "℃" to "°c", "‑" to "‐", "⁻" to "−",
// "﹝" to "〔"). Without the mapping data those are refused here too, which
// fails closed where a browser would map them.
bool not_kept_as_is(char32_t c) {
  return c == 0xA8 || c == 0xAF || c == 0xB4 || c == 0xB8 || (c >= 0xBC && c <= 0xBE) || c == 0x2011 ||
         c == 0x2017 || (c >= 0x2024 && c <= 0x2026) || (c >= 0x2028 && c <= 0x202E) || c == 0x2033 ||
         c == 0x2034 || c == 0x2036 || c == 0x2037 || c == 0x203E || c == 0x2057 || (c >= 0x2060 && c <= 0x206F) ||
         c == 0x2103 || c == 0x2109 || c == 0x2140 || (c >= 0x2150 && c <= 0x215F) || c == 0x2189 ||
         c == 0x222C || c == 0x222D || c == 0x222F || c == 0x2230 || c == 0x2329 || c == 0x232A ||
         (c >= 0x2488 && c <= 0x249B) || c == 0x2A0C || c == 0x2ADC || c == 0x3036 || c == 0xFE11 ||
         (c >= 0xFE17 && c <= 0xFE19) || c == 0xFE12 || (c >= 0xFE30 && c <= 0xFE32) || (c >= 0xFE39 && c <= 0xFE44) ||
         (c >= 0xFE49 && c <= 0xFE4C) || (c >= 0xFE51 && c <= 0xFE52) || c == 0xFE58 || c == 0xFE5D ||
         c == 0xFE5E || c == 0x207B || c == 0x208B || c == 0x2132 || c == 0x2183 || c == 0x1F100 || c == 0x1F12A ||
         (c >= 0x1F240 && c <= 0x1F248);
}

// A symbol UTS #46 keeps as it is although IDNA2008 disallows it. libidn2
// gives the same answer for these and for truly invalid code points, so the
// graphic class of the Unicode database (which leaves out unassigned code
// points) tells them apart inside the symbol blocks. A symbol UTS #46 maps to
// letters passes libidn2 alone and is mapped with its piece instead.
bool is_kept_symbol(char32_t c) {
  if (is_enclosing_mark(c)) return true;
  if (!in_symbol_blocks(c) || not_kept_as_is(c)) return false;
  if (!is_unicode_graphic(c)) return false;
  return idn2_label(std::u32string_view(&c, 1)).status == IDN2_DISALLOWED;
}

// Starters that are never the second half of a canonical composition, so a
// piece boundary before them cannot change the normalised result.
bool starts_independent_piece(char32_t c) {
  return is_ascii_alnum(c) || (c >= 0xC0 && c <= 0x2AF && c != 0xD7 && c != 0xF7) ||
         (c >= 0x370 && c <= 0x3FF) || (c >= 0x400 && c <= 0x482) || (c >= 0x48A && c <= 0x52F) ||
         (c >= 0x3041 && c <= 0x3096) || (c >= 0x30A1 && c <= 0x30FA) || (c >= 0x3400 && c <= 0x4DBF) ||
         (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0xAC00 && c <= 0xD7A3) || (c >= 0x20000 && c <= 0x3FFFF);
}

// Maps and normalises one piece through libidn2 and gives it back as
// Unicode. A piece that follows a kept symbol may begin with combining
// marks, which libidn2 refuses at a label's start; such a piece is mapped
// behind a 'q', a base letter no mark composes with, which is then dropped.
Outcome<void> append_mapped_piece(std::u32string_view piece, bool label_start, std::u32string& out) {
  if (piece.empty()) return {};
  Lookup mapped = idn2_label(piece);
  const bool carried = mapped.status == IDN2_LEADING_COMBINING && !label_start;
  if (carried) {
    std::u32string behind_base(1, U'q');
    behind_base.append(piece);
    mapped = idn2_label(behind_base);
  }
  if (mapped.status != IDN2_OK || mapped.ascii.find('.') != std::string::npos) return fail(std::string(invalid_name));
  std::u32string text;
  if (mapped.ascii.starts_with("xn--")) {
    auto decoded = punycode_decode(std::string_view(mapped.ascii).substr(4));
    if (!decoded) return fail(std::string(invalid_name));
    text = std::move(*decoded);
  } else {
    for (const char c : mapped.ascii) text += static_cast<char32_t>(c);
  }
  if (carried) {
    if (!text.starts_with(U'q')) return fail(std::string(invalid_name));
    text.erase(0, 1);
  }
  out += text;
  return {};
}

// Hebrew, Arabic and the other right-to-left blocks, less the extended
// Arabic-Indic digits, which are European numbers to the bidirectional rule.
bool is_right_to_left(char32_t c) {
  return ((c >= 0x590 && c <= 0x8FF) && !(c >= 0x6F0 && c <= 0x6F9)) || (c >= 0xFB1D && c <= 0xFDFF) ||
         (c >= 0xFE70 && c <= 0xFEFF) || (c >= 0x10800 && c <= 0x10FFF) || (c >= 0x1E800 && c <= 0x1EFFF);
}

// The one part of the bidirectional rule libidn2 leaves out: a label may
// not mix Arabic-Indic digits with European or extended Arabic-Indic ones.
bool mixes_digit_kinds(std::u32string_view label) {
  bool arabic_indic = false;
  bool european = false;
  for (const char32_t c : label) {
    arabic_indic = arabic_indic || (c >= 0x660 && c <= 0x669) || c == 0x66B || c == 0x66C;
    european = european || (c >= U'0' && c <= U'9') || (c >= 0x6F0 && c <= 0x6F9);
  }
  return arabic_indic && european;
}

// The UTS #46 mapping of a label libidn2 refused as a whole. The
// bidirectional rule needs the whole label, so a right-to-left label that
// only passes in pieces is refused.
Outcome<std::u32string> map_in_pieces(std::u32string_view label) {
  for (const char32_t c : label) {
    if (is_right_to_left(c)) return fail(std::string(invalid_name));
  }
  std::u32string out;
  std::size_t piece_start = 0;
  for (std::size_t i = 0; i <= label.size(); ++i) {
    const bool end = i == label.size();
    const char32_t c = end ? 0 : label[i];
    const bool kept = !end && ((c < 0x80 && !is_ascii_alnum(c)) || is_kept_symbol(c));
    if (end || kept || starts_independent_piece(c)) {
      auto piece = append_mapped_piece(label.substr(piece_start, i - piece_start), piece_start == 0, out);
      if (!piece) return fail(piece.error());
      piece_start = i;
    }
    if (kept) {
      if (i == 0 && is_enclosing_mark(c)) return fail(std::string(invalid_name));
      out += c;
      piece_start = i + 1;
    }
  }
  // Mapping can bring right-to-left letters in ("ℸ" becomes Hebrew dalet),
  // and the A-label of the result is checked as its decoded form: both
  // must get the same answer.
  for (const char32_t c : out) {
    if (is_right_to_left(c)) return fail(std::string(invalid_name));
  }
  return out;
}

Outcome<std::string> ascii_label(std::u32string_view label) {
  std::string lower;
  for (const char32_t c : label) lower += static_cast<char>(ascii_lower_char(c));
  if (!lower.starts_with("xn--")) return lower;
  const Lookup checked = idn2_label(label);
  if (checked.status == IDN2_OK) {
    const auto decoded = punycode_decode(std::string_view(lower).substr(4));
    if (!decoded || mixes_digit_kinds(*decoded)) return fail(std::string(invalid_name));
    return lower;
  }
  // libidn2 also refuses an A-label that decodes to ASCII alone
  // ("xn--abc-"); see the top of the file.
  if (!is_stricter_refusal(checked.status) && checked.status != IDN2_PUNYCODE_BAD_INPUT) {
    return fail(std::string(invalid_name));
  }
  // An A-label libidn2 refuses may still hold only what UTS #46 keeps: it
  // must decode to a label that mapping leaves unchanged.
  const auto decoded = punycode_decode(std::string_view(lower).substr(4));
  if (!decoded || decoded->empty()) return fail(std::string(invalid_name));
  if (is_ascii(*decoded)) return lower;
  const auto mapped = map_in_pieces(*decoded);
  if (!mapped || *mapped != *decoded) return fail(std::string(invalid_name));
  return lower;
}

Outcome<std::string> unicode_label(std::u32string_view label) {
  // An A-label must be ASCII once mapped ("xn--zca" with a soft hyphen).
  if (starts_with_ace_prefix(label)) {
    const auto mapped = map_in_pieces(label);
    if (!mapped || !is_ascii(*mapped)) return fail(std::string(invalid_name));
    return ascii_label(*mapped);
  }
  if (label.find(U'\0') == std::u32string_view::npos) {
    const Lookup whole = idn2_label(label);
    if (whole.status == IDN2_OK) {
      if (whole.ascii.starts_with("xn--")) {
        const auto decoded = punycode_decode(std::string_view(whole.ascii).substr(4));
        if (!decoded || mixes_digit_kinds(*decoded)) return fail(std::string(invalid_name));
      }
      return whole.ascii;
    }
    if (!is_stricter_refusal(whole.status)) return fail(std::string(invalid_name));
  }
  const auto mapped = map_in_pieces(label);
  if (!mapped) return fail(mapped.error());
  // Mapping can leave an A-label behind ("\u00ADxn--ls8h"); it is checked
  // as one.
  if (is_ascii(*mapped)) return ascii_label(*mapped);
  if (starts_with_ace_prefix(*mapped)) return fail(std::string(invalid_name));
  const auto encoded = punycode_encode(*mapped);
  if (!encoded) return fail(std::string(invalid_name));
  return "xn--" + *encoded;
}

}  // namespace

Outcome<std::string> domain_to_ascii(std::string_view utf8) {
  std::vector<std::u32string> labels(1);
  for (std::size_t pos = 0; pos < utf8.size();) {
    const auto c = decode_utf8(utf8, pos);
    if (!c) return fail(std::string(invalid_name));
    if (is_full_stop(*c)) {
      labels.emplace_back();
    } else {
      labels.back() += *c;
    }
  }
  std::string out;
  for (std::size_t i = 0; i < labels.size(); ++i) {
    auto label = is_ascii(labels[i]) ? ascii_label(labels[i]) : unicode_label(labels[i]);
    if (!label) return fail(label.error());
    if (i > 0) out += '.';
    out += *label;
  }
  return out;
}

}  // namespace ky::url
