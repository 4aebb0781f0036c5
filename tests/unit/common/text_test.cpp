#include "common/text.h"

#include <gtest/gtest.h>

#include <string>

#include "common/path_key.h"
#include "common/system_error.h"

namespace ky {
namespace {

TEST(Utf8Lossy, ReplacesEachMaximalInvalidSubpartOnce) {
  struct Case {
    std::string input;
    std::string expected;
  };
  const Case cases[] = {
      {"plain ñ text", "plain ñ text"},
      {"a\xFF" "b", "a\uFFFD" "b"},
      {"\xE2\x82", "\uFFFD"},                       // truncated 3-byte sequence: one replacement
      {"\xE2\x82" "A", "\uFFFD" "A"},               // the byte that breaks it starts again
      {"\xED\xA0\x80", "\uFFFD\uFFFD\uFFFD"},       // encoded surrogate
      {"\xC0\xAF", "\uFFFD\uFFFD"},                 // overlong
      {"\xF4\x90\x80\x80", "\uFFFD\uFFFD\uFFFD\uFFFD"},  // above U+10FFFF
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
  };
  for (const auto& c : cases) EXPECT_EQ(utf8_lossy(c.input), c.expected) << c.input;
}

TEST(Utf16Lossy, UnpairedSurrogatesBecomeReplacement) {
  EXPECT_EQ(utf16_to_utf8_lossy(u"a\xD83D\xDE00" "b"), "a\xF0\x9F\x98\x80" "b");
  EXPECT_EQ(utf16_to_utf8_lossy(std::u16string{u'x', char16_t{0xD800}, u'y'}), "x\uFFFD" "y");
  EXPECT_EQ(utf16_to_utf8_lossy(std::u16string{char16_t{0xDC00}}), "\uFFFD");
}

TEST(TrimUnicode, RemovesUnicodeWhiteSpaceOnly) {
  EXPECT_EQ(trim_unicode("  5.2  "), "5.2");
  EXPECT_EQ(trim_unicode("\u3000\u00A0\t\n x y\u2003\u0085"), "x y");
  EXPECT_EQ(trim_unicode("\u200Bx"), "\u200Bx");  // zero-width space is not white space
  EXPECT_EQ(trim_unicode(" \t "), "");
}

TEST(CompactErrorText, CollapsesWhiteSpaceAndCutsAt150Scalars) {
  EXPECT_EQ(compact_error_text("  connect\n\n failed:\t\u00A0timed   out  "), "connect failed: timed out");
  EXPECT_EQ(compact_error_text(""), "");
  EXPECT_EQ(compact_error_text(std::string(150, 'x')), std::string(150, 'x'));

  // 400 characters with line breaks: the first 150 on one line, then "...".
  std::string long_text;
  for (int i = 0; i < 40; ++i) long_text += "línea 123\n";
  const std::string compact = compact_error_text(long_text);
  ASSERT_TRUE(compact.ends_with("..."));
  const std::string kept = compact.substr(0, compact.size() - 3);
  EXPECT_EQ(count_scalars(kept), 150u);
  EXPECT_EQ(kept.find('\n'), std::string::npos);
  EXPECT_TRUE(kept.starts_with("línea 123 línea 123"));
}

TEST(UnicodeLower, FullMappingIncludingSpecialCases) {
  EXPECT_EQ(unicode_lower("C:\\JUEGOS\\ÁRBOL Ñ"), "c:\\juegos\\árbol ñ");
  EXPECT_EQ(unicode_lower("\u0130"), "i\u0307");        // I with dot above
  EXPECT_EQ(unicode_lower("ΟΔΟΣ"), "οδος");             // final sigma at the end of a word
  EXPECT_EQ(unicode_lower("ΣΑ"), "σα");
  EXPECT_EQ(unicode_lower("Ꙁ Ⴀ 𐐀"), "ꙁ ⴀ 𐐨");          // outside Latin, Greek and Cyrillic
  EXPECT_EQ(ascii_lower("ÁBC"), "Ábc");
}

TEST(PathKey, UnifiesSeparatorsDropsTrailingAndLowers) {
  EXPECT_EQ(installer_path_key(path_from_utf8("C:/Juegos/Ky Ñ//")), "c:\\juegos\\ky ñ");
  EXPECT_EQ(ascii_path_key(path_from_utf8("C:/Juegos/Ky Ñ//")), "c:\\juegos\\ky Ñ");
  // A name the system holds but that is not valid text: bytes on the host,
  // an unpaired surrogate on Windows.
#ifdef _WIN32
  EXPECT_EQ(installer_path_key(std::filesystem::path(L"C:\\a\xD800" L"b")), "c:\\a\uFFFD" "b");
#else
  EXPECT_EQ(installer_path_key(std::filesystem::path("/home/a\xFF" "b")), "\\home\\a\uFFFD" "b");
#endif
}

TEST(PathKey, LiesInsideNeedsASeparatorBoundary) {
  const std::string folder = installer_path_key("C:\\Juegos\\Ky");
  EXPECT_TRUE(key_lies_inside(installer_path_key("c:/juegos/ky"), folder));
  EXPECT_TRUE(key_lies_inside(installer_path_key("C:\\JUEGOS\\KY\\Data\\x.bmd"), folder));
  EXPECT_FALSE(key_lies_inside(installer_path_key("C:\\Juegos\\Ky2"), folder));
  EXPECT_FALSE(key_lies_inside(installer_path_key("C:\\Juegos"), folder));
  EXPECT_TRUE(key_lies_inside(installer_path_key("/usr/bin"), installer_path_key("/")));
}

TEST(SystemErrorText, DescriptionThenCode) {
  EXPECT_EQ(system_error_text("Acceso denegado.", 5), "Acceso denegado. (os error 5)");
  EXPECT_EQ(system_error_text(std::error_code(2, std::generic_category())),
            "No such file or directory (os error 2)");
}

}  // namespace
}  // namespace ky
