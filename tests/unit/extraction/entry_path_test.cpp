/*
 * Checks where the names stored in a package land below the install folder, by Windows rules on
 * whatever system runs the tests. `destination_components` gives the parts of the path or refuses
 * the entry, and the `destination` helper turns either answer into one string for the tables.
 * `relative_destination` joins the parts with `/`, and link targets go through a check of their
 * own.
 */
#include "extraction/entry_path.h"
#include "extraction/extract_package.h"

#include <gtest/gtest.h>

#include <string>

namespace ky::extraction {
namespace {

// "" stands for the folder itself, "REFUSED" for a refused entry; otherwise
// the components joined with '|'.
std::string destination(std::string_view path) {
  const auto components = destination_components(path);
  if (!components) return "REFUSED";
  std::string joined;
  for (const auto part : *components) joined += (joined.empty() ? "" : "|") + std::string(part);
  return joined;
}

TEST(DestinationComponents, FollowsWindowsPathRulesOnEverySystem) {
  // Drive and share roots are dropped, not refused: `C:\Juegos\a.txt` leaves `Juegos|a.txt`. A
  // `..` refuses the entry even where it would stay inside, as in `a/../b`. The last path has an
  // explicit length so that the text after its null byte is seen.
  const struct {
    std::string_view path;
    std::string_view expected;
  } cases[] = {
      {"Launcher.exe", "Launcher.exe"},
      {"/Launcher.exe", "Launcher.exe"},
      {"models\\tree\\bark.dat", "models|tree|bark.dat"},
      {"./a//b/./c/", "a|b|c"},
      {"C:\\Juegos\\a.txt", "Juegos|a.txt"},
      {"c:relative.txt", "relative.txt"},
      {"\\\\server\\share\\b.txt", "b.txt"},
      {"//server/share/dir/b.txt", "dir|b.txt"},
      {"\\\\?\\C:\\x\\c.txt", "x|c.txt"},
      {"\\\\?\\UNC\\server\\share\\d.txt", "d.txt"},
      {"\\\\.\\COM1\\e.txt", "e.txt"},
      {"a/C:/b", "REFUSED"},  // past the start, "C:" names a data stream of "C"
      {"...", "REFUSED"},     // Windows drops trailing dots
      {".", ""},
      {"/", ""},
      {"C:\\", ""},
      {"", ""},
      {"../x.txt", "REFUSED"},
      {"a/../b", "REFUSED"},
      {"a\\..\\..\\b", "REFUSED"},
      {"C:..\\x", "REFUSED"},
      {"\\\\server\\share\\..\\x", "REFUSED"},
      {"/..", "REFUSED"},
      {std::string_view("a\0/../../b", 10), "REFUSED"},
  };
  for (const auto& c : cases) EXPECT_EQ(destination(c.path), c.expected) << c.path;
}

TEST(LinkTargetStaysBelow, AcceptsOnlyTargetsAtOrBelowTheLinksFolder) {
  // `...` passes as a link target although `destination_components` refuses it as an entry name. A
  // `..` part fails here too, even in `a\..\b`, which would end up inside.
  for (const std::string_view inside : {"a.txt", "sub/dir/file", "sub\\file", ".", "./x", "a..b", "...",
                                        "C/x"}) {
    EXPECT_TRUE(link_target_stays_below(inside)) << inside;
  }
  for (const std::string_view outside : {"", "/tmp", "\\tmp", "..", "../x", "a/../../x", "a\\..\\b", "C:\\x",
                                         "c:x", "\\\\server\\share", "//server/share"}) {
    EXPECT_FALSE(link_target_stays_below(outside)) << outside;
  }
  EXPECT_FALSE(link_target_stays_below(std::string_view("a\0b", 3)));
}

TEST(DestinationComponents, RefusesNamesWindowsReadsAsSomethingElse) {
  // Device names count in either case, in a subfolder and with extensions behind them, so
  // `aux.tar.gz` and `Data/COM3/x.dat` are both refused.
  for (const std::string_view name :
       {"CON", "con", "Prn.txt", "aux.tar.gz", "NUL", "nul.", "COM1", "com9.log", "LPT1", "lpt9.dat", "CON .txt",
        "Data/COM3/x.dat", "name.", "name ", "Data./x", "ab:c", "file.txt:stream", "a<b", "a>b", "a\"b", "a|b", "a?b",
        "a*b", "tab\there", "bell\x07"}) {
    EXPECT_EQ(destination(name), "REFUSED") << name;
  }
  // Only the names themselves: longer names, other digits and dots inside
  // stay ordinary.
  for (const std::string_view name : {"CONSOLA.txt", "COM0", "COM10", "LPT", "nul0", "a.b.c", ".oculto", "con_x",
                                      "Datos de partida.sav"}) {
    EXPECT_EQ(destination(name), std::string(name)) << name;
  }
}

TEST(RelativeDestination, IsTheDestinationBelowTheFolderWhateverToolMadeThePackage) {
  const std::pair<std::string_view, std::optional<std::string>> cases[] = {
      {"/Launcher.exe", "Launcher.exe"},
      {"./Data/x.dat", "Data/x.dat"},
      {"Data\\x.dat", "Data/x.dat"},
      {"models\\tree\\bark.dat", "models/tree/bark.dat"},
      {"a/b\\\\c", "a/b/c"},
      {"C:\\Juegos\\x", "Juegos/x"},
      {".//./a/./b", "a/b"},
      {".", std::nullopt},
      {"/", std::nullopt},
      {"a/../b", std::nullopt},
  };
  // The folder itself and a refused path both give no value, so this result alone cannot tell a
  // caller which of the two it met.
  for (const auto& [stored, expected] : cases) EXPECT_EQ(relative_destination(stored), expected) << stored;
}

}  // namespace
}  // namespace ky::extraction
