// Host only: it checks the host's file-backed hive under an isolated HOME (the Win32 hive has its own tests under Wine).
// The host's file-backed stand-in for the current user's registry hive, and
// the value encodings every implementation shares.
#include "platform/registry.h"

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace ky::test {
namespace {

namespace fs = std::filesystem;
namespace status = platform::registry_status;
using platform::RegistryValue;
using platform::RegistryValueType;

// The error of a failed operation; 0 (success) otherwise.
template <class T>
platform::RegistryStatus status_of(const platform::RegistryOutcome<T>& outcome) {
  return outcome ? status::success : outcome.error();
}

// Takes unsigned values so that characters and numbers can be mixed in one list; each must fit in
// a byte.
std::vector<std::byte> bytes(std::initializer_list<unsigned> values) {
  std::vector<std::byte> out;
  for (unsigned v : values) out.push_back(static_cast<std::byte>(v));
  return out;
}

TEST(RegistryValueTest, StringsAreUtf16WithTheirTerminatorCounted) {
  // Two letters and the terminator make three units, so six bytes, each unit with its low byte
  // first.
  EXPECT_EQ(platform::registry_string("Ky").data, bytes({'K', 0, 'y', 0, 0, 0}));
  EXPECT_EQ(platform::registry_string("").data, bytes({0, 0}));
  // One UTF-16 unit for ñ (two UTF-8 bytes), a surrogate pair for 🎮.
  EXPECT_EQ(platform::registry_string("ñ").data, bytes({0xF1, 0, 0, 0}));
  // U+1F3AE less 0x10000 is 0xF3AE. Its upper ten bits, 0x3C, give D83C and its lower ten, 0x3AE,
  // give DFAE; both are stored low byte first.
  EXPECT_EQ(platform::registry_string("\xF0\x9F\x8E\xAE").data, bytes({0x3C, 0xD8, 0xAE, 0xDF, 0, 0}));
  // An invalid byte becomes U+FFFD.
  EXPECT_EQ(platform::registry_string("a\xFF").data, bytes({'a', 0, 0xFD, 0xFF, 0, 0}));
  EXPECT_EQ(platform::registry_dword(0x01020304).data, bytes({4, 3, 2, 1}));
}

TEST(RegistryValueTest, StringTextFollowsTheReadingRules) {
  struct Case {
    RegistryValue value;
    std::optional<std::string> text;
  };
  // Only the two string types give text, and only when at least one whole unit is stored. A lone
  // terminator is therefore an empty text, while one byte or none is no text at all.
  const Case cases[] = {
      {platform::registry_string("Ky Arvendel"), "Ky Arvendel"},
      {{RegistryValueType::expand_string, bytes({'%', 0, 'A', 0, '%', 0, 0, 0})}, "%A%"},  // not expanded
      {{RegistryValueType::string, bytes({0, 0})}, ""},
      {{RegistryValueType::string, bytes({'a', 0, 0, 0, 'b', 0})}, "a"},       // up to the first null
      {{RegistryValueType::string, bytes({'a', 0, 'b', 0})}, "ab"},            // no terminator stored
      {{RegistryValueType::string, bytes({'a', 0, 'b'})}, "a"},                // odd byte left out
      {{RegistryValueType::string, bytes({0x00, 0xD8, 'x', 0})}, "\xEF\xBF\xBDx"},  // unpaired surrogate
      {{RegistryValueType::string, bytes({'a'})}, std::nullopt},
      {{RegistryValueType::string, {}}, std::nullopt},
      {platform::registry_dword(1), std::nullopt},
      {{RegistryValueType::binary, bytes({'a', 0, 0, 0})}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(platform::registry_string_text(c.value), c.text);
  EXPECT_EQ(platform::registry_dword_number(platform::registry_dword(7)), 7u);
  // A dword must hold exactly its four bytes; two are not padded into a number.
  EXPECT_EQ(platform::registry_dword_number({RegistryValueType::dword, bytes({1, 0})}), std::nullopt);
}

class HostRegistryTest : public ::testing::Test {
 protected:
  // Keys are nested folders below this one, each with its values in a .values.json file.
  fs::path hive() const { return home_.home() / ".config/ky-arvendel/registry/HKEY_CURRENT_USER"; }

  // The key it returns is for writing: reading through it gives access_denied, so tests read back
  // through open().
  std::unique_ptr<platform::RegistryKey> create(std::string_view path) {
    auto key = registry_.create_key(path);
    EXPECT_TRUE(key) << path << ": " << status_of(key);
    return key ? std::move(*key) : nullptr;
  }
  // The key it returns is for reading, and set_value on it gives access_denied.
  std::unique_ptr<platform::RegistryKey> open(std::string_view path) {
    auto key = registry_.open_key(path);
    EXPECT_TRUE(key) << path << ": " << status_of(key);
    return key ? std::move(*key) : nullptr;
  }
  // Counts up until the key reports an error. The end of the list is the one error expected; any
  // other fails the test but still ends the loop.
  static std::vector<std::string> subkeys(platform::RegistryKey& key) {
    std::vector<std::string> names;
    for (std::uint32_t i = 0;; ++i) {
      auto name = key.enum_subkey(i);
      if (!name) {
        EXPECT_EQ(name.error(), status::no_more_items);
        return names;
      }
      names.push_back(*name);
    }
  }
  // Returns the values in the order the key lists them, which the order checks below rely on.
  static std::vector<std::pair<std::string, RegistryValue>> values(platform::RegistryKey& key) {
    std::vector<std::pair<std::string, RegistryValue>> out;
    for (std::uint32_t i = 0;; ++i) {
      auto value = key.enum_value(i);
      if (!value) {
        EXPECT_EQ(value.error(), status::no_more_items);
        return out;
      }
      out.emplace_back(value->name, value->value);
    }
  }

  // Built before registry_ is obtained, so the hive is looked for under the isolated home.
  IsolatedHome home_;
  platform::Registry& registry_ = platform::current_user_registry();
};

TEST_F(HostRegistryTest, MissingKeysAnswerFileNotFound) {
  EXPECT_EQ(status_of(registry_.open_key("Software\\Nada")), status::file_not_found);
  EXPECT_EQ(registry_.delete_tree("Software\\Nada"), status::file_not_found);
  create("Software\\Algo");
  EXPECT_EQ(status_of(open("Software\\Algo")->query_value("Falta")), status::file_not_found);
  // The doubled separator leaves an empty name in the path. That is a malformed path and not a
  // missing key, even though Software\Algo exists by now.
  EXPECT_EQ(status_of(registry_.open_key("Software\\\\Algo")), status::invalid_parameter);
}

TEST_F(HostRegistryTest, ValuesKeepTheirOrderTypesAndExactBytes) {
  // A string of odd length without a terminator, and below it a type number with no name: both
  // must come back byte for byte, neither repaired nor rejected.
  const RegistryValue unterminated{RegistryValueType::string, bytes({'a', 0, 'b'})};
  const RegistryValue binary{RegistryValueType::binary, bytes({0, 0xFF, 7})};
  const RegistryValue odd_type{static_cast<RegistryValueType>(42), bytes({1})};
  auto key = create("Software\\Prueba");
  ASSERT_EQ(key->set_value("Zeta", platform::registry_string("Ky Arvendel - Episodio 5.1")), status::success);
  ASSERT_EQ(key->set_value("Alfa", platform::registry_dword(1)), status::success);
  ASSERT_EQ(key->set_value("Corta", unterminated), status::success);
  ASSERT_EQ(key->set_value("Binaria", binary), status::success);
  ASSERT_EQ(key->set_value("Rara", odd_type), status::success);
  // Replacing a value (names compare without letter case) keeps its place.
  ASSERT_EQ(key->set_value("ZETA", platform::registry_string("otra")), status::success);

  // A new key opened in another letter case shows that the values were stored and not just held by
  // the writer.
  const auto read = values(*open("software\\PRUEBA"));
  // Six writes leave five values, because "ZETA" replaced the data of "Zeta". The first spelling
  // stays.
  ASSERT_EQ(read.size(), 5u);
  EXPECT_EQ(read[0].first, "Zeta");
  EXPECT_EQ(read[0].second, platform::registry_string("otra"));
  EXPECT_EQ(read[1].first, "Alfa");
  EXPECT_EQ(read[1].second, platform::registry_dword(1));
  EXPECT_EQ(read[2].second, unterminated);
  EXPECT_EQ(read[3].second, binary);
  EXPECT_EQ(read[4].second, odd_type);
  EXPECT_EQ(*open("Software\\Prueba")->query_value("alfa"), platform::registry_dword(1));

  // One file per key, readable by a person.
  const std::string file = read_file(hive() / "Software/Prueba/.values.json");
  EXPECT_NE(file.find("\"text\": \"otra\""), std::string::npos) << file;
  EXPECT_NE(file.find("\"type\": \"REG_DWORD\""), std::string::npos) << file;
}

TEST_F(HostRegistryTest, AccessFollowsHowTheKeyWasOpened) {
  auto writer = create("Software\\Acceso");
  ASSERT_EQ(writer->set_value("A", platform::registry_dword(1)), status::success);
  EXPECT_EQ(status_of(writer->query_value("A")), status::access_denied);
  EXPECT_EQ(writer->enum_subkey(0).error(), status::access_denied);
  EXPECT_EQ(open("Software\\Acceso")->set_value("B", platform::registry_dword(2)), status::access_denied);
}

TEST_F(HostRegistryTest, SubkeysAreListedWithoutRegardToCaseAndDeletedAsATree) {
  const std::string root = "Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall";
  // "a/b" cannot be a folder name as it stands, and ".oculto" begins with a dot like the hive's
  // own .values.json. Both must still be listed under their exact names.
  for (std::string name : {"KyArvendel_5_2", "kyarvendelep4", "KyArvendel_5_1", "a/b", ".oculto", "100%"}) {
    auto key = create(root + "\\" + name);
    ASSERT_EQ(key->set_value("DisplayName", platform::registry_string(name)), status::success);
  }
  create(root + "\\KyArvendel_5_1\\Sub\\Deeper");
  // Opening an existing key in another letter case reaches the same key.
  create(root + "\\KYARVENDEL_5_2");
  // Names sort as if in upper case: "kyarvendelep4" comes before "KyArvendel_5_1" because E (0x45)
  // is below the underscore (0x5F). Folding to lower case would swap them, since e is 0x65. The
  // create call above added no entry and did not change the spelling of KyArvendel_5_2.
  EXPECT_EQ(subkeys(*open(root)),
            (std::vector<std::string>{".oculto", "100%", "a/b", "kyarvendelep4", "KyArvendel_5_1", "KyArvendel_5_2"}));
  EXPECT_EQ(platform::registry_string_text(*open(root + "\\A/B")->query_value("DisplayName")), "a/b");

  // Opened before the deletion so that a handle to a deleted key can be tried afterwards.
  auto doomed = create(root + "\\KyArvendel_5_1");
  EXPECT_EQ(registry_.delete_tree(root + "\\kyarvendel_5_1"), status::success);
  // The subkeys go with the key, though only the parent was named, and in another letter case.
  EXPECT_EQ(status_of(registry_.open_key(root + "\\KyArvendel_5_1\\Sub")), status::file_not_found);
  EXPECT_EQ(subkeys(*open(root)), (std::vector<std::string>{".oculto", "100%", "a/b", "kyarvendelep4", "KyArvendel_5_2"}));
  // A handle outlives its key, as on Windows, but can no longer write.
  EXPECT_EQ(doomed->set_value("X", platform::registry_dword(1)), status::key_deleted);
  // An empty path means the root of the hive, which may not be deleted.
  EXPECT_EQ(registry_.delete_tree(""), status::access_denied);
}

TEST_F(HostRegistryTest, DamagedValuesFileIsACorruptDatabase) {
  create("Software\\Roto");
  // This is valid JSON of the wrong shape, since the name is a number, so a check of the syntax
  // alone would let it pass.
  write_file(hive() / "Software/Roto/.values.json", "{\"values\": [{\"name\": 1}]}");
  // Opening the key still succeeds; the damage shows only when a value is used.
  EXPECT_EQ(status_of(open("Software\\Roto")->query_value("x")), status::corrupt_database);
  // Writing fails as well, so the damaged file is not quietly treated as an empty list of values.
  EXPECT_EQ(create("Software\\Roto")->set_value("x", platform::registry_dword(1)), status::corrupt_database);
}

}  // namespace
}  // namespace ky::test
