// The shell link written and read back through the shell's own link
// object, the restart deletion recorded in the system's list, and the name
// resolver.
#include <windows.h>
#include <objbase.h>
#include <shlobj.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "platform/delayed_deletion.h"
#include "platform/resolver.h"
#include "platform/shell_link.h"
#include "platform/win32/win32_text.h"

namespace ky::platform {
namespace {

namespace fs = std::filesystem;

// The random suffix keeps runs that share the temporary folder apart. The name passed in is only
// the beginning of the folder's name.
fs::path scratch_folder(const char* name) {
  const fs::path folder = fs::temp_directory_path() / (std::string(name) + std::to_string(std::random_device{}()));
  fs::create_directories(folder);
  return folder;
}

TEST(Win32ShellLink, ASavedShortcutReadsBackWithItsTargetFolderAndIcon) {
  const fs::path folder = scratch_folder("ky-lnk-");
  const fs::path client = folder / "Juegos" / "Ky Arvendel - Cliente 5.1";
  fs::create_directories(client);
  // The temporary stream closes at the end of the statement, so the target exists on disk before
  // the shortcut is saved.
  std::ofstream(client / "Launcher.exe") << "MZ";
  const fs::path link = folder / "Ky Arvendel - Episodio 5.1.lnk";
  // Main.ico is never created: the link only records the icon's path, and that is what is read
  // back below.
  const auto saved = system_shell_links().save({link, client / "Launcher.exe", client, client / "Main.ico", 0});
  ASSERT_TRUE(saved) << saved.error();
  ASSERT_TRUE(fs::exists(link));

  // COM has to be initialized on this thread before the link object can be created. Reading
  // through the shell's own interfaces, not through the port, keeps the check independent of the
  // code that wrote the link.
  ASSERT_TRUE(SUCCEEDED(::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED)));
  IShellLinkW* shell_link = nullptr;
  ASSERT_TRUE(SUCCEEDED(::CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER, IID_IShellLinkW,
                                           reinterpret_cast<void**>(&shell_link))));
  // Loading from disk belongs to a second interface of the same object, so Load fills what
  // shell_link then returns.
  IPersistFile* file = nullptr;
  ASSERT_TRUE(SUCCEEDED(shell_link->QueryInterface(IID_IPersistFile, reinterpret_cast<void**>(&file))));
  ASSERT_TRUE(SUCCEEDED(file->Load(link.wstring().c_str(), STGM_READ)));
  wchar_t text[MAX_PATH] = {};
  ASSERT_TRUE(SUCCEEDED(shell_link->GetPath(text, MAX_PATH, nullptr, 0)));
  EXPECT_EQ(fs::path(text), client / "Launcher.exe");
  ASSERT_TRUE(SUCCEEDED(shell_link->GetWorkingDirectory(text, MAX_PATH)));
  EXPECT_EQ(fs::path(text), client);
  int index = -1;
  ASSERT_TRUE(SUCCEEDED(shell_link->GetIconLocation(text, MAX_PATH, &index)));
  EXPECT_EQ(fs::path(text), client / "Main.ico");
  // Both references must go before COM is shut down, as the interfaces may not be used after that.
  file->Release();
  shell_link->Release();
  ::CoUninitialize();
  fs::remove_all(folder);
}

TEST(Win32DelayedDeletion, TheRequestLandsInTheSystemsListOrIsRefusedWithItsText) {
  const fs::path folder = scratch_folder("ky-reboot-");
  const fs::path file = folder / "Desinstalar Ky Arvendel.exe";
  std::ofstream(file) << "MZ";
  const auto scheduled = schedule_delete_on_reboot(file);
  // Both outcomes are valid, depending on the rights of the user who runs the test. Without them
  // nothing was recorded, so there is no list to inspect.
  if (!scheduled) {
    // A user without administrator rights is refused (access denied).
    EXPECT_TRUE(scheduled.error().text().ends_with("(os error 5)")) << scheduled.error();
    return;
  }
  HKEY key = nullptr;
  ASSERT_EQ(::RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SYSTEM\\CurrentControlSet\\Control\\Session Manager", 0, KEY_READ,
                            &key),
            ERROR_SUCCESS);
  // The first query passes no buffer and only asks for the size, which comes in bytes. It is
  // divided by the size of a wchar_t for the string that the second query fills.
  DWORD size = 0;
  ASSERT_EQ(::RegQueryValueExW(key, L"PendingFileRenameOperations", nullptr, nullptr, nullptr, &size), ERROR_SUCCESS);
  std::wstring list(size / sizeof(wchar_t), L'\0');
  ASSERT_EQ(::RegQueryValueExW(key, L"PendingFileRenameOperations", nullptr, nullptr,
                               reinterpret_cast<BYTE*>(list.data()), &size),
            ERROR_SUCCESS);
  ::RegCloseKey(key);
  // The value is a series of null-terminated strings. The wstring has an explicit length, so find
  // searches past the nulls between them. Only the file name is sought, because the system stores
  // the path with a prefix of its own.
  EXPECT_NE(list.find(L"Desinstalar Ky Arvendel.exe"), std::wstring::npos);
  EXPECT_TRUE(fs::exists(file));  // nothing goes before the restart
  EXPECT_EQ(run_pending_deletions(), 0u);
}

TEST(Win32Resolver, LoopbackResolvesAndAnUnknownNameCarriesTheSystemsText) {
  // A numeric address needs no name server, so this half works without a network.
  const auto found = system_resolver().resolve("127.0.0.1", 443);
  ASSERT_TRUE(found) << found.error();
  ASSERT_FALSE(found->empty());
  EXPECT_EQ(found->front().family, ResolvedAddress::Family::ipv4);
  EXPECT_EQ(found->front().text, "127.0.0.1");
  // The .invalid ending is reserved and never resolves. Only the presence of a system code is
  // checked, as the number can vary with the state of the network.
  const auto unknown = system_resolver().resolve("nombre-que-no-existe.invalid", 443);
  ASSERT_FALSE(unknown);
  EXPECT_NE(unknown.error().text().find("(os error "), std::string::npos) << unknown.error();
}

}  // namespace
}  // namespace ky::platform
