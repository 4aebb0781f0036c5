// The folders an installation makes carry rights of their own: full control
// for the current user, SYSTEM and Administrators, inherited by what is
// made inside them later, and nothing inherited from the folder above
// (under C:\ that would let every local account replace Launcher.exe).
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <set>
#include <string>

#include "platform/private_folders.h"
#include "platform/win32/private_rights.h"
#include "platform/win32/system_calls.h"

namespace ky::platform {
namespace {

namespace fs = std::filesystem;

std::wstring sid_text(PSID sid) {
  wchar_t* text = nullptr;
  if (!::ConvertSidToStringSidW(sid, &text)) return L"?";
  std::wstring result(text);
  ::LocalFree(text);
  return result;
}

std::wstring current_user() {
  HANDLE token = nullptr;
  ::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token);
  std::byte buffer[256];
  DWORD size = 0;
  ::GetTokenInformation(token, TokenUser, buffer, sizeof(buffer), &size);
  ::CloseHandle(token);
  return sid_text(reinterpret_cast<TOKEN_USER*>(buffer)->User.Sid);
}

struct Rights {
  bool protected_list = false;
  // Each allowed entry as "SID:mask:flags".
  std::set<std::wstring> allowed;
  int denied = 0;
};

Rights rights_of(const fs::path& path) {
  PACL list = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  Rights rights;
  const DWORD status = ::GetNamedSecurityInfoW(path.wstring().c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION,
                                               nullptr, nullptr, &list, nullptr, &descriptor);
  EXPECT_EQ(status, ERROR_SUCCESS) << path.string();
  if (status != ERROR_SUCCESS) return rights;
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  ::GetSecurityDescriptorControl(descriptor, &control, &revision);
  rights.protected_list = (control & SE_DACL_PROTECTED) != 0;
  for (DWORD i = 0; list != nullptr && i < list->AceCount; ++i) {
    ACE_HEADER* header = nullptr;
    ::GetAce(list, i, reinterpret_cast<void**>(&header));
    if (header->AceType == ACCESS_ALLOWED_ACE_TYPE) {
      auto* ace = reinterpret_cast<ACCESS_ALLOWED_ACE*>(header);
      rights.allowed.insert(sid_text(&ace->SidStart) + L":" + std::to_wstring(ace->Mask) + L":" +
                            std::to_wstring(header->AceFlags & (OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE)));
    } else {
      ++rights.denied;
    }
  }
  ::LocalFree(descriptor);
  return rights;
}

// Whether this system keeps a folder's access list as it was set, given
// both ways the installer gives it (at creation, then once more on the
// folder made). Wine 8 rebuilds it from the Unix mode bits (the user,
// SYSTEM, Everyone), so there the folders are read back only on Windows,
// and the descriptor they are given is checked below instead.
bool keeps_access_lists(const fs::path& scratch) {
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(L"D:P(A;OICI;FA;;;BA)", SDDL_REVISION_1, &descriptor,
                                                              nullptr)) {
    return false;
  }
  SECURITY_ATTRIBUTES attributes{static_cast<DWORD>(sizeof(attributes)), descriptor, FALSE};
  bool made = ::CreateDirectoryW(scratch.wstring().c_str(), &attributes) != 0;
  BOOL present = FALSE;
  BOOL defaulted = FALSE;
  PACL list = nullptr;
  std::wstring name = scratch.wstring();
  made = made && ::GetSecurityDescriptorDacl(descriptor, &present, &list, &defaulted) &&
         ::SetNamedSecurityInfoW(name.data(), SE_FILE_OBJECT,
                                 DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, nullptr, nullptr,
                                 list, nullptr) == ERROR_SUCCESS;
  ::LocalFree(descriptor);
  if (!made) return false;
  const Rights rights = rights_of(scratch);
  return rights.protected_list && rights.allowed.size() == 1 && rights.allowed.begin()->starts_with(L"S-1-5-32-544:");
}

// What every folder is given, wherever the system shows it or not: full
// control inherited by files and folders for the current user, SYSTEM and
// Administrators, and nothing from the parent (P).
TEST(Win32PrivateFolders, TheRightsGivenAreTheUserSystemAndAdministratorsOnlyProtected) {
  const auto text = win32::private_folder_rights_text();
  ASSERT_TRUE(text) << text.error();
  EXPECT_EQ(*text, L"D:P(A;OICI;FA;;;" + current_user() + L")(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)");
}

TEST(Win32PrivateFolders, TheFoldersMadeGrantTheUserSystemAndAdministratorsOnly) {
  const fs::path root = fs::temp_directory_path() / ("ky-derechos-" + std::to_string(std::random_device{}()));
  fs::create_directories(root);
  if (!keeps_access_lists(root / "sonda")) {
    std::error_code ignored;
    fs::remove_all(root, ignored);
    GTEST_SKIP() << "this system rebuilds a folder's access list from other rights (Wine): only Windows shows them";
  }
  const Rights before = rights_of(root);
  const fs::path client = root / "Juegos" / "Ky Arvendel - Cliente 5.1";
  const auto made = create_private_folders(client);
  ASSERT_TRUE(made) << made.error();

  const std::wstring inherit = std::to_wstring(OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE);
  const std::wstring full = std::to_wstring(FILE_ALL_ACCESS);
  const std::set<std::wstring> expected = {current_user() + L":" + full + L":" + inherit, L"S-1-5-18:" + full + L":" + inherit,
                                           L"S-1-5-32-544:" + full + L":" + inherit};
  for (const fs::path& folder : {root / "Juegos", client}) {
    const Rights rights = rights_of(folder);
    EXPECT_TRUE(rights.protected_list) << folder.string();
    EXPECT_EQ(rights.allowed, expected) << folder.string();
    EXPECT_EQ(rights.denied, 0) << folder.string();
  }
  // A folder that was there keeps its own rights, and a second call
  // changes nothing.
  const Rights after = rights_of(root);
  EXPECT_EQ(after.allowed, before.allowed);
  EXPECT_EQ(after.protected_list, before.protected_list);
  EXPECT_TRUE(create_private_folders(client));

  // What the player makes inside later inherits the three entries.
  HANDLE file = ::CreateFileW((client / "ajustes.cfg").wstring().c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  ::CloseHandle(file);
  const Rights later = rights_of(client / "ajustes.cfg");
  EXPECT_EQ(later.allowed.size(), 3u);
  EXPECT_EQ(later.denied, 0);
  std::error_code ignored;
  fs::remove_all(root, ignored);
}

// A memory card or an external drive formatted FAT32 or exFAT keeps no
// access lists, and Windows refuses to set one there: the folder is made
// all the same (the installation must not fail after making it), and no
// rights are asked for.
int rights_asked = 0;
BOOL WINAPI volume_without_lists(LPCWSTR, LPWSTR, DWORD, LPDWORD, LPDWORD, LPDWORD flags, LPWSTR, DWORD) {
  *flags = FILE_CASE_PRESERVED_NAMES | FILE_UNICODE_ON_DISK;
  return TRUE;
}
DWORD WINAPI refused_rights(LPWSTR, SE_OBJECT_TYPE, SECURITY_INFORMATION, PSID, PSID, PACL, PACL) {
  ++rights_asked;
  return ERROR_NOT_SUPPORTED;
}
BOOL WINAPI volume_with_lists(LPCWSTR, LPWSTR, DWORD, LPDWORD, LPDWORD, LPDWORD flags, LPWSTR, DWORD) {
  *flags = FILE_PERSISTENT_ACLS | FILE_CASE_PRESERVED_NAMES;
  return TRUE;
}

TEST(Win32PrivateFolders, AVolumeWithoutAccessListsGetsItsFoldersWithoutRights) {
  auto& calls = win32::system_calls();
  const auto saved = calls;
  const fs::path base = fs::temp_directory_path() / ("ky-fat-" + std::to_string(std::random_device{}()));
  calls.set_named_security = refused_rights;
  calls.get_volume_information = volume_without_lists;
  rights_asked = 0;
  const auto made = create_private_folders(base / "Juegos" / "Cliente");
  EXPECT_TRUE(made) << made.error();
  EXPECT_TRUE(fs::is_directory(base / "Juegos" / "Cliente"));
  EXPECT_EQ(rights_asked, 0);
  // Where the volume keeps them, a refusal is still the failure it is.
  calls.get_volume_information = volume_with_lists;
  EXPECT_FALSE(create_private_folders(base / "Otra"));
  EXPECT_EQ(rights_asked, 1);
  calls = saved;
  std::error_code ignored;
  fs::remove_all(base, ignored);
}

}  // namespace
}  // namespace ky::platform
