// Reparse points that are not links: a cloud-storage placeholder (an
// installation inside a synced Documents or Desktop) is the folder or file
// it stands for; only name surrogates (symbolic links, junctions, mount
// points) are links. Wine makes neither kind, so the entry lookup reports a
// real folder with the tag under test.
#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <utility>
#include <variant>

#include "common/path_key.h"
#include "extraction/pack_folder.h"
#include "removal/entry_removal.h"
#include "platform/file_removal.h"
#include "platform/unpack_file_system.h"
#include "platform/win32/system_calls.h"
#include "platform/win32/win32_entry.h"
#include "unpack_in_memory.h"

namespace ky {
namespace {

namespace fs = std::filesystem;
using platform::win32::link_attributes;
using platform::win32::system_calls;

constexpr DWORD cloud_tag = 0x9000601A;  // IO_REPARSE_TAG_CLOUD_6

TEST(ReparseTags, OnlyNameSurrogatesAreLinks) {
  struct Case {
    DWORD tag;
    bool link;
  };
  for (const auto& [tag, link] : {Case{IO_REPARSE_TAG_SYMLINK, true}, Case{IO_REPARSE_TAG_MOUNT_POINT, true},
                                  Case{cloud_tag, false}, Case{0x9000001A, false} /* CLOUD */,
                                  Case{IO_REPARSE_TAG_DEDUP, false}, Case{0x8000001B, false} /* APPEXECLINK */,
                                  Case{0x80000018, false} /* WCI */, Case{0, true} /* none: Wine's Unix links */}) {
    const DWORD word = link_attributes(FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT, tag);
    EXPECT_EQ((word & FILE_ATTRIBUTE_REPARSE_POINT) != 0, link) << std::hex << tag;
    EXPECT_NE(word & FILE_ATTRIBUTE_DIRECTORY, 0u) << std::hex << tag;
  }
  EXPECT_EQ(link_attributes(FILE_ATTRIBUTE_ARCHIVE, cloud_tag), static_cast<DWORD>(FILE_ATTRIBUTE_ARCHIVE));
}

// The lookup as the system answers it, except that the entry whose path
// ends with `planted.name` carries the reparse attribute and `planted.tag`.
// Wine shows a Unix link to a file as the file itself; Windows shows a
// symbolic link to a file with the reparse attribute and the symbolic
// link's tag.
struct PlantedTag {
  std::wstring_view name;
  DWORD tag = 0;
};
PlantedTag planted;

BOOL tagged_lookup(const wchar_t* path, WIN32_FIND_DATAW* found) {
  HANDLE search = ::FindFirstFileExW(path, FindExInfoBasic, found, FindExSearchNameMatch, nullptr, 0);
  if (search == INVALID_HANDLE_VALUE) return FALSE;
  ::FindClose(search);
  if (!planted.name.empty() && std::wstring_view(path).ends_with(planted.name)) {
    found->dwFileAttributes |= FILE_ATTRIBUTE_REPARSE_POINT;
    found->dwReserved0 = planted.tag;
  }
  return TRUE;
}

class TaggedFolder : public ::testing::TestWithParam<DWORD> {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("ky-etiquetas-" + std::to_string(std::random_device{}()));
    fs::create_directories(root_ / "Cliente/Documentos/Partidas");
    std::ofstream(root_ / "Cliente/Documentos/Partidas/partida.sav") << "mia";
    saved_ = system_calls().find_entry;
    system_calls().find_entry = tagged_lookup;
    planted = {L"\\Documentos", GetParam()};
  }
  void TearDown() override {
    system_calls().find_entry = saved_;
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }
  bool link() const { return GetParam() != cloud_tag; }

  fs::path root_;
  decltype(platform::win32::SystemCalls::find_entry) saved_ = nullptr;
};

TEST_P(TaggedFolder, TheRemovalPortEntersAPlaceholderAndNeverALink) {
  auto client = platform::system_file_removal().open_folder(root_ / "Cliente");
  ASSERT_TRUE(client) << client.error();
  const auto word = (*client)->attributes("Documentos");
  ASSERT_TRUE(word && *word);
  EXPECT_EQ((**word & FILE_ATTRIBUTE_REPARSE_POINT) != 0, link());
  auto opened = (*client)->open_folder("Documentos");
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_EQ(std::holds_alternative<platform::NotAFolder>(*opened), link());
  opened->emplace<platform::NothingThere>();  // lets go of the folder before it is removed
  client->reset();

  const auto removed = removal::remove_path(root_ / "Cliente");
  if (link()) {
    // Removed as the link it claims to be, which a full folder refuses;
    // nothing behind it is touched.
    ASSERT_FALSE(removed);
    EXPECT_TRUE(removed.error().text().starts_with("No se pudo eliminar el vínculo ")) << removed.error();
    EXPECT_TRUE(fs::exists(root_ / "Cliente/Documentos/Partidas/partida.sav"));
  } else {
    ASSERT_TRUE(removed) << removed.error();
    EXPECT_FALSE(fs::exists(root_ / "Cliente"));
  }
}

TEST_P(TaggedFolder, TheExtractionWritesIntoAPlaceholderAndNeverThroughALink) {
  const auto files = test::unpack_into(root_ / "Cliente", {{"Documentos/Partidas/nueva.dat", "dato"}});
  EXPECT_EQ(files.has_value(), !link()) << (files ? std::string() : files.error().text());
  EXPECT_EQ(fs::exists(root_ / "Cliente/Documentos/Partidas/nueva.dat"), !link());
}

INSTANTIATE_TEST_SUITE_P(Tags, TaggedFolder, ::testing::Values(cloud_tag, IO_REPARSE_TAG_SYMLINK),
                         [](const auto& info) { return info.param == cloud_tag ? "Cloud" : "Symlink"; });

TEST(ReparseTags, PackRefusesALinkToAFileAndTakesAPlaceholderFile) {
  const fs::path root = fs::temp_directory_path() / ("ky-empaquetar-" + std::to_string(std::random_device{}()));
  fs::create_directories(root / "Cliente/Data");
  std::ofstream(root / "Cliente/Launcher.exe") << "MZ";
  std::ofstream(root / "Cliente/Data/mapa.dat") << "mapa";
  const auto saved = system_calls().find_entry;
  system_calls().find_entry = tagged_lookup;
  for (const auto& [tag, link] : {std::pair{IO_REPARSE_TAG_SYMLINK, true}, std::pair{cloud_tag, false}}) {
    planted = {L"\\Launcher.exe", tag};
    const auto packed = extraction::pack_folder(root / "Cliente", root / "cliente.tar.zst", 3);
    if (link) {
      ASSERT_FALSE(packed) << std::hex << tag;
      EXPECT_EQ(packed.error(), "`" + path_to_utf8_lossy(root / "Cliente" / "Launcher.exe") +
                                    "` is neither a folder nor a regular file");
    } else {
      ASSERT_TRUE(packed) << packed.error();
      EXPECT_EQ(packed->files, 2u);
    }
  }
  system_calls().find_entry = saved;
  std::error_code ignored;
  fs::remove_all(root, ignored);
}

}  // namespace
}  // namespace ky
