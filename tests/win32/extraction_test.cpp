// Unpacking on Windows through folders held open: a tree arrives whole, a
// link planted in the folder carries nothing outside, and names Windows
// would read as something else are refused before anything is written.
#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "platform/unpack_file_system.h"
#include "platform/win32/system_calls.h"
#include "unpack_in_memory.h"

namespace ky::extraction {
namespace {

namespace fs = std::filesystem;

std::string read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class Win32Extraction : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("ky-unpack-" + std::to_string(std::random_device{}()));
    fs::create_directories(target());
    fs::create_directories(outside());
  }
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }
  fs::path target() const { return root_ / "Ky Arvendel"; }
  fs::path outside() const { return root_ / "fuera"; }

  Outcome<std::vector<std::string>> extract(const std::vector<test::TarFile>& files) {
    return test::unpack_into(target(), files);
  }

  fs::path root_;
};

TEST_F(Win32Extraction, ATreeArrivesWholeAndIsListedRelatively) {
  const auto files = extract({{"Launcher.exe", "MZ"}, {"Data/Mapas/mapa_01.dat", "mapa"}, {"Data/Item.bmd", "o"}});
  ASSERT_TRUE(files) << files.error();
  EXPECT_EQ(*files, (std::vector<std::string>{"Launcher.exe", "Data/Mapas/mapa_01.dat", "Data/Item.bmd"}));
  EXPECT_EQ(read(target() / "Data/Mapas/mapa_01.dat"), "mapa");
  // A second run replaces what is there.
  ASSERT_TRUE(extract({{"Data/Item.bmd", "nuevo"}}));
  EXPECT_EQ(read(target() / "Data/Item.bmd"), "nuevo");
}

// The folder link planted by the test run (see the removal tests).
TEST_F(Win32Extraction, ALinkPlantedInTheFolderCarriesNothingOutside) {
  const fs::path fixture = L"C:\\ky-fixture";
  if (!fs::exists(fixture / "Instalacion")) GTEST_SKIP() << "no planted link in " << fixture.string();
  const auto files =
      test::unpack_into(fixture / "Instalacion", {{"Partidas/escape.txt", "x"}, {"Partidas/Sub/escape.txt", "x"}});
  ASSERT_FALSE(files);
  EXPECT_TRUE(files.error().text().starts_with("No se extrae Partidas/escape.txt: ")) << files.error();
  EXPECT_FALSE(fs::exists(fixture / "fuera-instalacion/escape.txt"));
}

TEST_F(Win32Extraction, NamesWindowsReadsAsSomethingElseAreRefusedBeforeAnythingIsWritten) {
  for (const std::string name : {"Data/CON.txt", "Data/nul", "Data/com1.log", "Data/nota.", "Data/a.txt:oculto"}) {
    const auto files = extract({{name, "x"}});
    ASSERT_FALSE(files) << name;
    EXPECT_EQ(files.error(), "El paquete contiene una ruta insegura: " + name);
    EXPECT_FALSE(fs::exists(target() / "Data")) << name;
  }
}

// Planted by the Windows workflow (mklink): C:\ky-fixture\Lectura\solo.txt,
// a symbolic link to a read-only file outside the folder. Wine cannot make
// one, and a planted Unix link to a file is written through by Wine's own
// calls (its DeleteFileW on the link deletes the file it points to, and
// leaves the link), so the Wine run plants none.
TEST_F(Win32Extraction, ReplacingALinkLeavesWhatItPointsToAsItWas) {
  const fs::path fixture = L"C:\\ky-fixture";
  if (!fs::exists(fixture / "Lectura")) GTEST_SKIP() << "no planted link in " << fixture.string();
  const std::wstring outside = (fixture / "fuera-lectura/solo.txt").wstring();
  ASSERT_NE(::GetFileAttributesW(outside.c_str()) & FILE_ATTRIBUTE_READONLY, 0u);
  const auto files = test::unpack_into(fixture / "Lectura", {{"solo.txt", "nuevo"}});
  ASSERT_TRUE(files) << files.error();
  EXPECT_EQ(read(fixture / "Lectura/solo.txt"), "nuevo");
  EXPECT_NE(::GetFileAttributesW(outside.c_str()) & FILE_ATTRIBUTE_READONLY, 0u);
  EXPECT_EQ(read(outside), "original");
}

BOOLEAN WINAPI refused_without_developer_mode(LPCWSTR, LPCWSTR, DWORD) {
  ::SetLastError(ERROR_PRIVILEGE_NOT_HELD);
  return FALSE;
}

TEST_F(Win32Extraction, ASymbolicLinkWindowsRefusesSaysWhatItNeeds) {
  auto& calls = platform::win32::system_calls();
  const auto saved = calls.create_symbolic_link;
  calls.create_symbolic_link = refused_without_developer_mode;
  auto folder = platform::system_unpack_file_system().open_target(target());
  ASSERT_TRUE(folder) << folder.error();
  const auto made = (*folder)->create_symlink("enlace", "Data/destino.dat");
  calls.create_symbolic_link = saved;
  ASSERT_FALSE(made);
  EXPECT_TRUE(made.error().text().starts_with("Windows no permite crear el vínculo simbólico sin el modo de desarrollador "
                                       "activado ni permisos de administrador: "))
      << made.error();
  EXPECT_TRUE(made.error().text().ends_with("(os error 1314)")) << made.error();
}

}  // namespace
}  // namespace ky::extraction
