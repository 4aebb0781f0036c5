// Unpacking on Windows through folders held open: a tree arrives whole, a
// link planted in the folder carries nothing outside, and names Windows
// would read as something else are refused before anything is written.
#include <windows.h>

#include <gtest/gtest.h>

#include <cwctype>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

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
// leaves the link), so the Wine run plants none; there the next test shows
// the same through a link the system calls answer for as Windows would.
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

// A symbolic link to a file, as Windows shows one to the port, for the run
// here: the entry is a plain file standing in for the link, the listing
// (FindFirstFileW) shows it as a reparse point of the symbolic-link kind with
// the link's own attributes, and an open that does not ask for the entry
// itself (FILE_FLAG_OPEN_REPARSE_POINT) reaches the file outside, as it would
// on Windows. Deleting the entry by name deletes the stand-in, as Windows
// deletes a link and not what it points to.
struct FileLinkOnWindows {
  std::wstring link;  // lower case, no \\?\ prefix
  std::wstring outside;
  int listed = 0;
  std::vector<std::wstring> followed;
  BOOL (*find_entry)(const wchar_t*, WIN32_FIND_DATAW*) = nullptr;
  decltype(&::CreateFileW) create_file = nullptr;
};
FileLinkOnWindows* file_link = nullptr;

bool names_the_link(const wchar_t* path) {
  std::wstring name(path);
  if (name.starts_with(L"\\\\?\\")) name.erase(0, 4);
  for (auto& c : name) c = static_cast<wchar_t>(::towlower(c));
  return name == file_link->link && ::GetFileAttributesW(path) != INVALID_FILE_ATTRIBUTES;
}

BOOL find_the_link(const wchar_t* path, WIN32_FIND_DATAW* found) {
  if (!file_link->find_entry(path, found)) return FALSE;
  if (names_the_link(path)) {
    ++file_link->listed;
    found->dwFileAttributes = FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_ARCHIVE;
    found->dwReserved0 = IO_REPARSE_TAG_SYMLINK;
  }
  return TRUE;
}

HANDLE WINAPI open_through_the_link(LPCWSTR path, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES security,
                                    DWORD disposition, DWORD flags, HANDLE model) {
  if (names_the_link(path) && (flags & FILE_FLAG_OPEN_REPARSE_POINT) == 0) {
    file_link->followed.push_back(path);
    return file_link->create_file(file_link->outside.c_str(), access, share, security, disposition, flags, model);
  }
  return file_link->create_file(path, access, share, security, disposition, flags, model);
}

TEST_F(Win32Extraction, AFileLinkIsReplacedAsItselfAndWhatItPointsToStaysAsItWas) {
  const fs::path link = target() / "solo.txt";
  const fs::path pointed = outside() / "solo.txt";
  std::ofstream(pointed, std::ios::binary) << "original";
  std::ofstream(link, std::ios::binary) << "enlace";
  ASSERT_TRUE(::SetFileAttributesW(pointed.c_str(), FILE_ATTRIBUTE_READONLY));

  auto& calls = platform::win32::system_calls();
  std::wstring lowered = link.wstring();
  for (auto& c : lowered) c = static_cast<wchar_t>(::towlower(c == L'/' ? L'\\' : c));
  FileLinkOnWindows planted{lowered, pointed.wstring(), 0, {}, calls.find_entry, calls.create_file};
  file_link = &planted;
  calls.find_entry = find_the_link;
  calls.create_file = open_through_the_link;
  const auto files = extract({{"solo.txt", "nuevo"}});
  calls.find_entry = planted.find_entry;
  calls.create_file = planted.create_file;
  file_link = nullptr;

  const DWORD pointed_attributes = ::GetFileAttributesW(pointed.c_str());
  ::SetFileAttributesW(pointed.c_str(), FILE_ATTRIBUTE_NORMAL);
  ASSERT_TRUE(files) << files.error();
  EXPECT_GT(planted.listed, 0) << "the port never looked at the entry it replaced";
  for (const auto& path : planted.followed) ADD_FAILURE() << "opened through the link: " << fs::path(path).string();
  EXPECT_EQ(read(link), "nuevo");
  EXPECT_EQ(read(pointed), "original");
  EXPECT_NE(pointed_attributes & FILE_ATTRIBUTE_READONLY, 0u);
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
