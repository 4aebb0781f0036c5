// What Windows reads from our programs before running them, and the texts
// of errors the standard library reports in the system's words.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <vector>

#include "common/text.h"
#include "platform/error_text.h"
#include "platform/win32/win32_text.h"

namespace ky::platform {
namespace {

namespace fs = std::filesystem;

fs::path beside_tests(const wchar_t* name) {
  std::wstring self(MAX_PATH, L'\0');
  self.resize(::GetModuleFileNameW(nullptr, self.data(), static_cast<DWORD>(self.size())));
  return fs::path(self).parent_path() / name;
}

std::string manifest_of(const fs::path& program) {
  HMODULE image = ::LoadLibraryExW(program.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
  if (image == nullptr) return {};
  std::string text;
  if (HRSRC found = ::FindResourceW(image, MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(24))) {
    const auto* bytes = static_cast<const char*>(::LockResource(::LoadResource(image, found)));
    text.assign(bytes, ::SizeofResource(image, found));
  }
  ::FreeLibrary(image);
  return text;
}

std::wstring version_value(const fs::path& program, const wchar_t* name) {
  DWORD ignored = 0;
  const DWORD size = ::GetFileVersionInfoSizeW(program.c_str(), &ignored);
  if (size == 0) return {};
  std::vector<std::byte> block(size);
  if (!::GetFileVersionInfoW(program.c_str(), 0, size, block.data())) return {};
  wchar_t* value = nullptr;
  UINT length = 0;
  const std::wstring key = std::wstring(L"\\StringFileInfo\\0c0a04b0\\") + name;
  if (!::VerQueryValueW(block.data(), key.c_str(), reinterpret_cast<void**>(&value), &length) || length == 0) return {};
  return std::wstring(value, length - 1);
}

TEST(Win32ProgramResources, EveryProgramCarriesItsManifestAndVersion) {
  std::vector<std::pair<fs::path, const wchar_t*>> programs = {{beside_tests(L"kyctl.exe"), L"kyctl"},
                                                               {beside_tests(L"bin\\ky-uninstaller.exe"), L"ky-uninstaller"}};
  // The installer is built only with the WebView2 SDK; then it is here.
  if (fs::exists(beside_tests(L"bin\\ky-installer.exe"))) {
    programs.emplace_back(beside_tests(L"bin\\ky-installer.exe"), L"ky-installer");
  }
  for (const auto& [program, name] : programs) {
    ASSERT_TRUE(fs::exists(program)) << program.string();
    const std::string manifest = manifest_of(program);
    for (const char* setting : {"<activeCodePage xmlns=\"http://schemas.microsoft.com/SMI/2019/WindowsSettings\">UTF-8<",
                                "<longPathAware xmlns=\"http://schemas.microsoft.com/SMI/2016/WindowsSettings\">true<",
                                ">PerMonitorV2<", "level=\"asInvoker\"",
                                "<supportedOS Id=\"{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}\"/>"}) {
      EXPECT_NE(manifest.find(setting), std::string::npos) << program.string() << ": " << setting;
    }
    EXPECT_EQ(version_value(program, L"ProductName"), L"Ky Arvendel") << program.string();
    EXPECT_EQ(version_value(program, L"InternalName"), name) << program.string();
  }
}

// The COFF header of a program: where its symbol table is and how many
// symbols it holds (none once stripped; the table's place stays set when
// a long section name, the link to the symbols, needs its string table).
struct SymbolTable {
  std::uint32_t offset = 0xFFFFFFFF;
  std::uint32_t count = 0xFFFFFFFF;
};

SymbolTable symbol_table_of(const fs::path& program) {
  std::ifstream in(program, std::ios::binary);
  char dos[0x40] = {};
  in.read(dos, sizeof(dos));
  std::uint32_t pe = 0;
  std::memcpy(&pe, dos + 0x3C, sizeof(pe));
  char header[24] = {};
  in.seekg(pe);
  in.read(header, sizeof(header));
  SymbolTable table;
  if (!in || std::memcmp(header, "PE\0\0", 4) != 0) return table;
  std::memcpy(&table.offset, header + 4 + 8, sizeof(table.offset));
  std::memcpy(&table.count, header + 4 + 12, sizeof(table.count));
  return table;
}

// What a player gets: each program with its icon (the taskbar, Alt+Tab, the
// list of installed programs show it), without its symbols, which are kept
// beside the build; the installer a download of at most 8 MB.
TEST(Win32ProgramResources, EveryShippedProgramHasItsIconAndNoSymbols) {
  std::vector<fs::path> programs = {beside_tests(L"kyctl.exe"), beside_tests(L"bin\\ky-uninstaller.exe")};
  if (fs::exists(beside_tests(L"bin\\ky-installer.exe"))) programs.push_back(beside_tests(L"bin\\ky-installer.exe"));
  for (const auto& program : programs) {
    SCOPED_TRACE(program.string());
    HMODULE image = ::LoadLibraryExW(program.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
    ASSERT_NE(image, nullptr);
    EXPECT_NE(::FindResourceW(image, MAKEINTRESOURCEW(1), RT_GROUP_ICON), nullptr);
    for (const int size : {16, 32, 48, 256}) {
      HANDLE icon = ::LoadImageW(image, MAKEINTRESOURCEW(1), IMAGE_ICON, size, size, 0);
      EXPECT_NE(icon, nullptr) << size;
      if (icon != nullptr) ::DestroyIcon(static_cast<HICON>(icon));
    }
    ::FreeLibrary(image);
    const auto symbols = symbol_table_of(program);
    EXPECT_NE(symbols.offset, 0xFFFFFFFFu) << "no PE header read";
    EXPECT_EQ(symbols.count, 0u);
    EXPECT_TRUE(fs::exists(beside_tests(L"symbols") / (program.filename().wstring() + L".debug")));
  }
  if (fs::exists(beside_tests(L"bin\\ky-installer.exe"))) {
    EXPECT_LE(fs::file_size(beside_tests(L"bin\\ky-installer.exe")), 8u * 1024 * 1024);
  }
}

// The standard library describes a system error in the ANSI code page; in
// Spanish that is not UTF-8. The player's text comes from the system's own
// UTF-16 description instead.
TEST(Win32ErrorText, ASystemErrorReadsInValidUtf8WhateverTheLanguage) {
  const LANGID before = ::GetThreadUILanguage();
  ::SetThreadUILanguage(MAKELANGID(LANG_SPANISH, SUBLANG_SPANISH_MODERN));
  const std::error_code sharing(ERROR_SHARING_VIOLATION, std::system_category());
  const std::string text = error_text(sharing);
  const std::string library = sharing.message();
  const std::string wide = win32::error_text(ERROR_SHARING_VIOLATION);
  ::SetThreadUILanguage(before);
  EXPECT_TRUE(is_valid_utf8(text)) << text;
  EXPECT_EQ(text, wide);
  EXPECT_TRUE(text.ends_with(" (os error 32)")) << text;
  // Where the library's text is not UTF-8 (Spanish accents in the ANSI
  // code page), what the player read before was that text made lossy.
  if (!is_valid_utf8(library)) EXPECT_NE(text.find(utf8_lossy(library)), 0u);
}

}  // namespace
}  // namespace ky::platform
