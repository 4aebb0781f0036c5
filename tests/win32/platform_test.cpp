// The Win32 ports on the system they were written for, run under Wine on
// every test run: the registry, data protection, attributes, known folders
// and the machine probes.
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "platform/data_protection.h"
#include "platform/file_attributes.h"
#include "platform/known_folders.h"
#include "platform/machine_info.h"
#include "platform/registry.h"
#include "platform/win32/win32_text.h"

namespace ky::platform {
namespace {

namespace fs = std::filesystem;

std::span<const std::byte> bytes(std::string_view text) { return std::as_bytes(std::span(text)); }

// A folder of its own in the temporary folder, removed at the end.
class Scratch {
 public:
  Scratch() {
    path_ = fs::temp_directory_path() / ("ky-win32-" + std::to_string(std::random_device{}()));
    fs::create_directories(path_);
  }
  ~Scratch() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

TEST(Win32Registry, ValuesGoAndComeBackAndTheTreeGoesWhole) {
  auto& registry = current_user_registry();
  const std::string root = "Software\\KyArvendelPruebas\\KyArvendel_5_1";
  auto key = registry.create_key(root);
  ASSERT_TRUE(key) << key.error();
  EXPECT_EQ((*key)->set_value("DisplayName", registry_string("Ky Arvendel - Episodio 5.1 ñ")), 0u);
  EXPECT_EQ((*key)->set_value("NoModify", registry_dword(1)), 0u);
  ASSERT_TRUE(registry.create_key(root + "\\Sub"));
  key->reset();

  auto read = registry.open_key(root);
  ASSERT_TRUE(read);
  const auto name = (*read)->query_value("DisplayName");
  ASSERT_TRUE(name);
  EXPECT_EQ(name->type, RegistryValueType::string);
  EXPECT_EQ(registry_string_text(*name), "Ky Arvendel - Episodio 5.1 ñ");
  EXPECT_EQ(*name, registry_string("Ky Arvendel - Episodio 5.1 ñ"));  // UTF-16 with its terminator
  EXPECT_EQ(registry_dword_number(*(*read)->query_value("NoModify")), 1u);
  EXPECT_EQ((*read)->query_value("Falta").error(), registry_status::file_not_found);
  EXPECT_EQ(*(*read)->enum_subkey(0), "Sub");
  EXPECT_EQ((*read)->enum_subkey(1).error(), registry_status::no_more_items);
  EXPECT_EQ((*read)->enum_value(0)->name, "DisplayName");
  // A key opened for reading cannot be written through.
  EXPECT_EQ((*read)->set_value("Otro", registry_dword(2)), registry_status::access_denied);
  read->reset();

  EXPECT_EQ(registry.delete_tree("Software\\KyArvendelPruebas"), registry_status::success);
  EXPECT_EQ(registry.open_key(root).error(), registry_status::file_not_found);
  EXPECT_EQ(registry.delete_tree("Software\\KyArvendelPruebas"), registry_status::file_not_found);
}

TEST(Win32DataProtection, RoundTripsAndRefusesAnotherEntropyOrADamagedBlob) {
  auto& protection = system_data_protection();
  const std::string entropy = "KyArvendel/diagnostico/registro/4";
  const auto blob = protection.protect(bytes("línea del registro"), bytes(entropy));
  ASSERT_TRUE(blob) << blob.error();
  EXPECT_FALSE(blob->empty());
  const auto back = protection.unprotect(*blob, bytes(entropy));
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(back->data()), back->size()), "línea del registro");

  const auto other = protection.unprotect(*blob, bytes("otra entropía"));
  ASSERT_FALSE(other);
  EXPECT_TRUE(other.error().text().ends_with(")")) << other.error();
  EXPECT_NE(other.error().text().find("(os error "), std::string::npos) << other.error();
  auto damaged = *blob;
  damaged[damaged.size() / 2] ^= std::byte{0x55};
  EXPECT_FALSE(protection.unprotect(damaged, bytes(entropy)));
}

TEST(Win32FileAttributes, HiddenReadOnlyAndNormalAsTheFileSystemKeepsThem) {
  Scratch scratch;
  const fs::path file = scratch.path() / "ky_installer_log.kyalog";
  std::ofstream(file) << "x";
  auto& attributes = system_file_attributes();
  // Wine keeps no not-content-indexed bit (NTFS does), so only the hidden
  // one is looked at here.
  ASSERT_TRUE(attributes.set(file, file_attribute::hidden | file_attribute::not_content_indexed));
  EXPECT_EQ(*attributes.get(file) & file_attribute::hidden, file_attribute::hidden);
  ASSERT_TRUE(attributes.set(file, file_attribute::read_only));
  EXPECT_EQ(*attributes.get(file) & file_attribute::read_only, file_attribute::read_only);
  // Back to no attribute of ours (Wine then reports the archive bit, which
  // Windows may set on its own too).
  ASSERT_TRUE(attributes.set(file, file_attribute::normal));
  EXPECT_EQ(*attributes.get(file) & (file_attribute::hidden | file_attribute::read_only |
                                     file_attribute::not_content_indexed),
            0u);
  EXPECT_NE(*attributes.get(scratch.path()) & file_attribute::directory, 0u);

  const auto missing = attributes.get(scratch.path() / "no-existe");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().text().ends_with("(os error 2)")) << missing.error();
}

TEST(Win32KnownFolders, TheShellsFoldersAndTheProtectedLocations) {
  const auto desktop = desktop_folder();
  ASSERT_TRUE(desktop);
  EXPECT_TRUE(desktop->is_absolute());
  const auto local = local_app_data();
  ASSERT_TRUE(local);
  EXPECT_TRUE(local->is_absolute());
  EXPECT_EQ(default_games_root().wstring(), L"C:\\Juegos\\");

  const auto locations = protected_locations();
  std::vector<std::string> names;
  for (const auto& location : locations) names.push_back(location.name);
  ASSERT_GE(names.size(), 3u);
  EXPECT_EQ(names[0], "USERPROFILE");
  EXPECT_EQ(names[1], "WINDIR");
  EXPECT_NE(std::ranges::find(names, "C:\\"), names.end());
}

TEST(Win32MachineInfo, SpaceOfAFolderStillToBeMadeAndTheMemory) {
  // The system's own counts, asked here directly: the free space before
  // and after (other processes write meanwhile, give or take 16 MiB) and the
  // memory, so that a count in the wrong unit fails.
  Scratch scratch;
  auto& machine = system_machine_info();
  const auto free_bytes = [&] {
    ULARGE_INTEGER available{};
    EXPECT_TRUE(::GetDiskFreeSpaceExW(scratch.path().wstring().c_str(), &available, nullptr, nullptr));
    return static_cast<std::uint64_t>(available.QuadPart);
  };
  const std::uint64_t before = free_bytes();
  const auto space = machine.available_space(scratch.path() / "Juegos" / "Ky Arvendel");
  const std::uint64_t after = free_bytes();
  ASSERT_TRUE(space) << space.error();
  const std::uint64_t slack = 16u << 20;
  ASSERT_GT(std::min(before, after), std::uint64_t{1} << 30) << "too little free space to tell the units apart";
  EXPECT_GE(*space, std::min(before, after) - slack);
  EXPECT_LE(*space, std::max(before, after) + slack);
  MEMORYSTATUSEX status{};
  status.dwLength = sizeof(status);
  ASSERT_TRUE(::GlobalMemoryStatusEx(&status));
  const auto memory = machine.total_physical_memory();
  ASSERT_TRUE(memory) << memory.error();
  EXPECT_EQ(*memory, status.ullTotalPhys);
}

TEST(Win32Text, ErrorTextsAreTheSystemsTrimmedWithTheirCode) {
  const std::string text = win32::error_text(ERROR_FILE_NOT_FOUND);
  EXPECT_TRUE(text.ends_with(" (os error 2)")) << text;
  EXPECT_EQ(text.find('\n'), std::string::npos);
  EXPECT_EQ(win32::to_utf8(win32::to_wide("Configuración ñ ü €")), "Configuración ñ ü €");
  EXPECT_EQ(win32::verbatim(fs::path(L"C:\\Juegos\\a\\..\\b")), L"\\\\?\\C:\\Juegos\\b");
  // An HRESULT reads as its documented hexadecimal code.
  const std::string com = win32::error_text(static_cast<DWORD>(E_ACCESSDENIED));
  EXPECT_TRUE(com.ends_with(" (os error 0x80070005)")) << com;
  EXPECT_EQ(com.find('-'), std::string::npos) << com;
}

}  // namespace
}  // namespace ky::platform
