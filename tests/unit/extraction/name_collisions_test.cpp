// Names one file system takes as one file: refused in a package on every
// system, and never packed.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "extraction/name_collisions.h"
#include "extraction_fixture.h"

namespace ky::extraction {
namespace {

namespace fs = std::filesystem;
using test::TarBuilder;

std::vector<std::string_view> split(std::string_view path) {
  std::vector<std::string_view> parts;
  for (std::size_t start = 0; start <= path.size();) {
    const auto end = std::min(path.find('/', start), path.size());
    parts.push_back(path.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

TEST(NameCollisions, PathsThatDifferOnlyInCaseOrByAnAliasAreOneFile) {
  const struct {
    std::vector<std::string_view> paths;
    std::string collides_with;  // empty: all accepted
  } cases[] = {
      {{"A.txt", "a.txt"}, "A.txt"},
      {{"Data/mapa.dat", "data"}, "Data"},
      {{"data", "Data/mapa.dat"}, "data"},
      {{"Data/Mapas/x", "Data/MAPAS/y"}, "Data/Mapas"},
      {{"Datos/Ñandú.txt", "Datos/ñANDÚ.TXT"}, "Datos/Ñandú.txt"},
      {{"Program Files.dat", "PROGRA~1.DAT"}, "Program Files.dat"},
      {{"Bin/PROGRA~1.DAT", "Bin/Program Files.dat"}, "Bin/PROGRA~1.DAT"},
      {{"Bin/longname.text", "Bin/longna~2.tex"}, "Bin/longname.text"},
      // Accepted: the same path twice, names that only look alike, and an
      // alias-shaped name with no long name it could stand for.
      {{"a.txt", "a.txt", "Data/a.txt"}, ""},
      {{"Program Files.dat", "PROGRA~1.TXT", "OTHER~1.DAT", "Data/PROGRA~1.DAT"}, ""},
      {{"mapa.dat", "MAPA~1.DAT"}, ""},
  };
  for (const auto& c : cases) {
    NameCollisions names;
    std::string found;
    for (const auto path : c.paths) {
      if (auto earlier = names.add(split(path))) {
        found = *earlier;
        break;
      }
    }
    EXPECT_EQ(found, c.collides_with) << c.paths.front() << " / " << c.paths.back();
  }
}

TEST_F(ExtractionTest, APackageWithNamesThatDifferOnlyInCaseIsRefused) {
  const auto files = extract(TarBuilder().file("Data/A.txt", "mayúscula").file("Data/a.txt", "minúscula"));
  ASSERT_FALSE(files);
  EXPECT_EQ(files.error(), "El paquete contiene dos nombres que Windows toma por el mismo archivo: Data/A.txt y Data/a.txt");
  // The first one stays as it was, alone (on Windows "Data/a.txt" names it
  // too, so the folder's listing tells).
  EXPECT_EQ(test::read_file(target() / "Data/A.txt"), "mayúscula");
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(target() / "Data")) names.push_back(entry.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"A.txt"});
}

}  // namespace
}  // namespace ky::extraction
