// The decision about other accounts, fed with security descriptors written
// as SDDL and read back through the system's own conversion, as the port
// reads a real folder's.
#include <windows.h>
#include <sddl.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/folder_access.h"
#include "platform/win32/folder_security.h"
#include "platform/win32/win32_text.h"

namespace ky::platform {
namespace {

// The decision for the descriptor `sddl`, in which {} stands for the
// player's SID.
bool others_for(std::string sddl, const std::string& player) {
  for (auto at = sddl.find("{}"); at != std::string::npos; at = sddl.find("{}")) sddl.replace(at, 2, player);
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  const std::wstring wide = win32::to_wide(sddl);
  if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(wide.c_str(), SDDL_REVISION_1, &descriptor, nullptr)) {
    ADD_FAILURE() << "SDDL refused: " << sddl << ": " << win32::last_error_text();
    return false;
  }
  auto security = win32::folder_security_of(descriptor);
  ::LocalFree(descriptor);
  if (!security) {
    ADD_FAILURE() << security.error();
    return false;
  }
  return others_may_change(*security, player);
}

TEST(Win32FolderAccess, SecurityDescriptorsAsWindowsWritesThem) {
  const auto player = win32::current_user_sid_text();
  ASSERT_TRUE(player) << player.error();
  struct Case {
    std::string scenario;
    std::string sddl;
    bool others;
  };
  const std::vector<Case> cases = {
      // A folder made by Explorer under C:\ inherits the root's entries.
      {"Explorer's default under C:\\",
       "O:{}D:AI(A;ID;FA;;;BA)(A;OICIIOID;GA;;;BA)(A;ID;FA;;;SY)(A;OICIIOID;GA;;;SY)(A;OICIID;0x1200a9;;;BU)"
       "(A;ID;0x1301bf;;;AU)(A;OICIIOID;SDGXGWGR;;;AU)",
       true},
      {"made by an administrator under Program Files",
       "O:BAD:P(A;OICI;FA;;;BA)(A;OICI;FA;;;SY)(A;OICI;0x1200a9;;;BU)"
       "(A;;FA;;;S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464)",
       false},
      {"private, as the installer makes its folders", "O:{}D:P(A;OICI;FA;;;{})(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)", false},
      {"owned by another account", "O:S-1-5-21-1-2-3-1002D:P(A;OICI;FA;;;{})(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)",
       true},
      {"the owner given to no one else, Users reading", "O:{}D:(A;OICI;FA;;;{})(A;OICI;0x1200a9;;;BU)", false},
      {"Users passing on write to what is made inside only", "O:{}D:(A;OICI;FA;;;{})(A;OICIIO;GW;;;BU)", false},
      {"Everyone allowed to delete children", "O:{}D:(A;;0x40;;;WD)", true},
      // What Wine builds from mode bits 0777 and 0755.
      {"Wine's 0777", "O:{}D:(A;OICI;FA;;;SY)(A;OICI;FA;;;{})(A;OICI;0x1301ff;;;WD)", true},
      {"Wine's 0755", "O:{}D:(A;OICI;FA;;;SY)(A;OICI;FA;;;{})(A;OICI;0x1200a9;;;WD)", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.scenario);
    EXPECT_EQ(others_for(c.sddl, *player), c.others);
  }
}

// No access list at all lets everyone do everything. Written directly: Wine 8
// reads the SDDL "D:NO_ACCESS_CONTROL" as an empty list (no one may do
// anything), where Windows gives the null list.
TEST(Win32FolderAccess, ANullAccessListLetsEveryoneChangeTheFolder) {
  const auto player = win32::current_user_sid_text();
  ASSERT_TRUE(player) << player.error();
  PSID owner = nullptr;
  ASSERT_TRUE(::ConvertStringSidToSidW(win32::to_wide(*player).c_str(), &owner));
  SECURITY_DESCRIPTOR descriptor{};
  ASSERT_TRUE(::InitializeSecurityDescriptor(&descriptor, SECURITY_DESCRIPTOR_REVISION));
  ASSERT_TRUE(::SetSecurityDescriptorOwner(&descriptor, owner, FALSE));
  ASSERT_TRUE(::SetSecurityDescriptorDacl(&descriptor, TRUE, nullptr, FALSE));
  const auto security = win32::folder_security_of(&descriptor);
  ::LocalFree(owner);
  ASSERT_TRUE(security) << security.error();
  EXPECT_FALSE(security->has_list);
  EXPECT_TRUE(others_may_change(*security, *player));
}

}  // namespace
}  // namespace ky::platform
