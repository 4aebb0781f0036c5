// The in-memory file system the extraction fuzz target unpacks into: its
// checks are the target's property, so they must see what they look for.
#include "fakes/memory_unpack_file_system.h"

#include <gtest/gtest.h>

namespace ky::test {
namespace {

TEST(MemoryUnpackFileSystem, NamesThatAreNotOnePlainComponentAreNoted) {
  MemoryUnpackFileSystem file_system("/juegos/ky");
  auto root = file_system.open_target("/juegos/ky");
  ASSERT_TRUE(root);
  EXPECT_TRUE((*root)->create_directory("Data"));
  EXPECT_TRUE(file_system.violations().empty());
  for (const char* name : {"..", ".", "", "a/b", "a\\b", "C:x"}) {
    EXPECT_FALSE((*root)->create_file(name, false)) << name;
  }
  EXPECT_EQ(file_system.violations().size(), 6u);
  EXPECT_FALSE(file_system.open_target("/juegos"));
  EXPECT_EQ(file_system.violations().size(), 7u);
}

TEST(MemoryUnpackFileSystem, LinksAreNeverEnteredAndThoseLeadingOutAreFound) {
  MemoryUnpackFileSystem file_system("/juegos/ky");
  auto root = file_system.open_target("/juegos/ky");
  ASSERT_TRUE(root);
  ASSERT_TRUE((*root)->create_directory("deep"));
  auto deep = (*root)->open_folder("deep");
  ASSERT_TRUE(deep);
  // Each link alone points at its own folder or below...
  ASSERT_TRUE((*deep)->create_symlink("up", "."));
  ASSERT_TRUE((*root)->create_symlink("inside", "deep/up/file"));
  EXPECT_TRUE(file_system.links_escaping().empty());
  EXPECT_FALSE((*root)->open_folder("inside"));
  // ...but resolved through another link, ".." climbs out.
  ASSERT_TRUE((*deep)->create_symlink("root", ".."));
  ASSERT_TRUE((*root)->create_symlink("out", "deep/root/.."));
  ASSERT_TRUE((*root)->create_symlink("absolute", "/etc/passwd"));
  EXPECT_EQ(file_system.links_escaping(), (std::vector<std::string>{"absolute -> /etc/passwd",
                                                                    "out -> deep/root/.."}));
  EXPECT_TRUE(file_system.violations().empty());
}

}  // namespace
}  // namespace ky::test
