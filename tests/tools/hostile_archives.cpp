// Writes the extraction suite's hostile packages as .tar.zst files, for the
// runs that unpack them with another build of kyctl (the Windows one under
// Wine). Each package is NAME.tar.zst; cases.tsv lists NAME, the refusal
// the extraction must give (empty where the text names a local path), and
// "link" where the package makes a link first and reaches its refusal
// through it (a system that cannot make the link stops there instead).
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/tar_builder.h"

namespace {

using ky::test::TarBuilder;

struct Case {
  std::string name;
  TarBuilder tar;
  std::string refusal;
  bool through_link = false;
};

std::string unsafe(const std::string& path) { return "El paquete contiene una ruta insegura: " + path; }

std::vector<Case> cases() {
  const std::string long_escape = std::string(120, 'a') + "/../../fuera.txt";
  std::vector<Case> all = {
      {"parent", TarBuilder().file("dentro.txt", "x").file("../fuera.txt", "x"), unsafe("../fuera.txt")},
      {"parent-inside", TarBuilder().file("Data/../../fuera.txt", "x"), unsafe("Data/../../fuera.txt")},
      {"gnu-long-name", TarBuilder().gnu_long_name(long_escape).file("inofensivo.txt", "x"), unsafe(long_escape)},
      {"pax-path", TarBuilder().pax({{"path", "ok/../../fuera.txt"}}).file("inofensivo.txt", "x"),
       unsafe("ok/../../fuera.txt")},
      {"ustar-prefix", TarBuilder().entry({.name = "fuera.txt", .data = "x", .prefix = "a/../.."}),
       unsafe("a/../../fuera.txt")},
      {"link-up", TarBuilder().symlink("arriba", ".."), unsafe("arriba")},
      {"link-deep-up", TarBuilder().symlink("hondo/arriba", "../../.."), unsafe("hondo/arriba")},
      {"link-absolute", TarBuilder().symlink("tmp", "/tmp").file("tmp/fuera.txt", "x"), unsafe("tmp")},
      {"link-drive", TarBuilder().symlink("unidad", "C:\\Windows"), unsafe("unidad")},
      {"link-self-climb", TarBuilder().symlink("yo", ".").symlink("yo/sube", ".."), unsafe("yo/sube"), true},
      {"link-long-target", TarBuilder().gnu_long_link("../" + std::string(120, 'o')).symlink("largo", "corto"),
       unsafe("largo")},
      {"link-then-file", TarBuilder().dir("datos/real/").symlink("datos/alias", "real").file("datos/alias/x.txt", "x"),
       ""},
      {"hard-link-outside", TarBuilder().hard_link("copia.txt", "../fuera/partida.sav"), ""},
      {"hard-link-self", TarBuilder().file("base.txt", "b").hard_link("self.txt", "self.txt"), unsafe("self.txt")},
  };
  // Names Windows reads as something else.
  int number = 0;
  for (const std::string name : {"Data/CON.txt", "Data/lpt1", "Data/aux", "Data/partida.", "Data/nota ",
                                 "Data/a.txt:oculto", "Data/a?b", "Data/CLIENTE~1|x", "Data/a<b", "Data/ctl\x01"}) {
    all.push_back({"windows-name-" + std::to_string(++number), TarBuilder().file(name, "x"), unsafe(name)});
  }
  return all;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fputs("usage: ky_hostile_archives OUTPUT_FOLDER\n", stderr);
    return 2;
  }
  const std::filesystem::path folder = argv[1];
  std::filesystem::create_directories(folder);
  std::ofstream list(folder / "cases.tsv", std::ios::binary);
  for (const auto& c : cases()) {
    std::ofstream(folder / (c.name + ".tar.zst"), std::ios::binary) << ky::test::zstd_compress(c.tar.finish());
    list << c.name << '\t' << c.refusal << '\t' << (c.through_link ? "link" : "") << '\n';
  }
  return list ? 0 : 1;
}
