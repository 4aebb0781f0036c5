// Who besides the player may change a folder: the decisions from an owner
// and access list (Windows) and from an owner and mode bits (the host), and
// the walk up a target's folders.
#include "platform/folder_access.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/host_only.h"
#include "support/temp_dir.h"

#ifndef _WIN32
#include <sys/stat.h>
#endif

namespace ky::platform {
namespace {

constexpr std::string_view player = "S-1-5-21-1-2-3-1001";
constexpr std::string_view other_user = "S-1-5-21-1-2-3-1002";

AccessEntry allow(std::string_view sid, std::uint32_t mask, bool inherit_only = false) {
  return {.allow = true, .sid = std::string(sid), .mask = mask, .inherit_only = inherit_only};
}

TEST(FolderAccess, TheAccessListDecides) {
  constexpr std::uint32_t full = 0x1f01ff;
  constexpr std::uint32_t modify = 0x1301bf;
  constexpr std::uint32_t read_execute = 0x1200a9;
  struct Case {
    std::string scenario;
    FolderSecurity security;
    bool others;
  };
  const std::vector<Case> cases = {
      {"private: the player, SYSTEM and Administrators",
       {std::string(player), true, {allow(player, full), allow("S-1-5-18", full), allow("S-1-5-32-544", full)}},
       false},
      {"Explorer under C:\\: Authenticated Users may modify",
       {std::string(player), true, {allow("S-1-5-32-544", full), allow("S-1-5-18", full),
                                    allow("S-1-5-32-545", read_execute), allow("S-1-5-11", modify),
                                    allow("S-1-3-0", 0x10000000, true)}},
       true},
      {"Users may only add folders", {std::string(player), true, {allow("S-1-5-32-545", 0x4)}}, true},
      {"Everyone may delete children", {std::string(player), true, {allow("S-1-1-0", 0x40)}}, true},
      {"another account may rewrite the list", {std::string(player), true, {allow(other_user, 0x40000)}}, true},
      {"generic write", {std::string(player), true, {allow("S-1-5-11", 0x40000000)}}, true},
      {"Everyone reads", {std::string(player), true, {allow("S-1-1-0", read_execute)}}, false},
      {"write passed on only to what is made inside", {std::string(player), true, {allow("S-1-5-11", modify, true)}},
       false},
      {"made by an administrator", {"S-1-5-32-544", true, {allow("S-1-5-32-544", full), allow("S-1-5-32-545", read_execute)}},
       false},
      {"TrustedInstaller's", {"S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464", true,
                              {allow("S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464", full)}},
       false},
      {"owned by another account", {std::string(other_user), true, {allow(player, full)}}, true},
      {"no access list at all", {std::string(player), false, {}}, true},
      {"a denied right still counts as given",
       {std::string(player), true, {{.allow = false, .sid = "S-1-5-11", .mask = modify}, allow("S-1-5-11", modify)}},
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.scenario);
    EXPECT_EQ(others_may_change(c.security, player), c.others);
  }
}

TEST(FolderAccess, TheModeBitsDecideOnTheHost) {
  struct Case {
    std::string scenario;
    std::uint32_t owner;
    std::uint32_t mode;
    bool others;
  };
  const std::vector<Case> cases = {
      {"the player's, 0755", 1000, 0755, false},
      {"root's, 0755", 0, 0755, false},
      {"writable by everyone", 1000, 0777, true},
      {"writable by everyone with the sticky bit (/tmp)", 0, 01777, false},
      {"another account's", 1001, 0700, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.scenario);
    EXPECT_EQ(others_may_change_unix(c.owner, c.mode, 1000), c.others);
  }
}

TEST(FolderAccess, TheWalkNamesTheNearestExistingFolderOthersCanChange) {
  KY_HOST_ONLY("it sets mode bits, which Wine maps to an access list of its own");
#ifndef _WIN32
  test::TempDir root;
  const auto shared = root.path() / "Juegos";
  const auto target = shared / "Ky Arvendel" / "todavía no";
  std::filesystem::create_directories(shared / "Ky Arvendel");
  EXPECT_EQ(first_folder_others_can_change(target), std::nullopt);
  ASSERT_EQ(::chmod(shared.c_str(), 0777), 0);
  EXPECT_EQ(first_folder_others_can_change(target), shared);
  ASSERT_EQ(::chmod((shared / "Ky Arvendel").c_str(), 0777), 0);
  EXPECT_EQ(first_folder_others_can_change(target), shared / "Ky Arvendel");
#endif
}

}  // namespace
}  // namespace ky::platform
