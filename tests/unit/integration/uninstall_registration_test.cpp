// Host only: it reads the entry back from the host's file-backed hive under an isolated HOME (the Win32 hive has its own tests under Wine).
// The client's entry in the installed-applications list: its name, its
// values as the hive receives them, and the status codes in its failures.
#include "integration/uninstall_registration.h"

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace ky::test {
namespace {

namespace fs = std::filesystem;
namespace status = platform::registry_status;
using platform::RegistryValue;
using platform::RegistryValueType;

TEST(UninstallEntryNameTest, EveryCharacterOtherThanAsciiLettersAndDigitsBecomesAnUnderscore) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"5.1", "KyArvendel_5_1"},
      {"5.2-beta_1", "KyArvendel_5_2_beta_1"},
      {"", "KyArvendel_"},
      {"v10 RC", "KyArvendel_v10_RC"},
      {"5.1ñ", "KyArvendel_5_1_"},     // one character, one underscore
      {"5\xF0\x9F\x8E\xAE", "KyArvendel_5_"},
      {"5\xFF" "1", "KyArvendel_5_1"},  // an invalid byte counts as one character
      {"Ω1", "KyArvendel__1"},
  };
  for (const auto& [version, name] : cases) EXPECT_EQ(integration::uninstall_entry_name(version), name) << version;
  EXPECT_EQ(integration::uninstall_key_path("KyArvendel_5_1"),
            "Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\KyArvendel_5_1");
}

integration::UninstallEntry entry_for(std::string version, const fs::path& folder) {
  return {integration::uninstall_entry_name(version),
          "Ky Arvendel - Episodio " + version,
          version,
          folder / "Main.ico",
          folder,
          folder / "Uninstallers" / "Desinstalar Ky Arvendel.exe",
          "Arvendel Studios"};
}

class UninstallRegistrationTest : public ::testing::Test {
 protected:
  using Values = std::vector<std::pair<std::string, RegistryValue>>;

  Values values_of(std::string_view entry_name) {
    auto key = registry_.open_key(integration::uninstall_key_path(entry_name));
    EXPECT_TRUE(key);
    Values out;
    for (std::uint32_t i = 0; key; ++i) {
      auto value = (*key)->enum_value(i);
      if (!value) break;
      out.emplace_back(value->name, value->value);
    }
    return out;
  }

  IsolatedHome home_;
  platform::Registry& registry_ = platform::current_user_registry();
};

TEST_F(UninstallRegistrationTest, WritesTheEightValuesInOrderAsUtf16WithTerminators) {
  const fs::path folder = home_.home() / "Juegos" / "Año Ky" / "Cliente 🎮";
  ASSERT_TRUE(integration::register_uninstall_entry(entry_for("5.1", folder)));

  const std::string folder_text = folder.string();
  const std::string uninstaller = (folder / "Uninstallers" / "Desinstalar Ky Arvendel.exe").string();
  const Values expected = {
      {"DisplayName", platform::registry_string("Ky Arvendel - Episodio 5.1")},
      {"DisplayVersion", platform::registry_string("5.1")},
      {"DisplayIcon", platform::registry_string(folder_text + "/Main.ico")},
      {"InstallLocation", platform::registry_string(folder_text)},
      {"UninstallString", platform::registry_string("\"" + uninstaller + "\"")},
      {"Publisher", platform::registry_string("Arvendel Studios")},
      {"NoModify", platform::registry_dword(1)},
      {"NoRepair", platform::registry_dword(1)},
  };
  const Values actual = values_of("KyArvendel_5_1");
  EXPECT_EQ(actual, expected);

  // Sizes in UTF-16 units plus the terminator: "Año" is three units, the
  // game pad a surrogate pair, whatever their UTF-8 lengths.
  ASSERT_EQ(actual.size(), 8u);
  EXPECT_EQ(actual[0].second.type, RegistryValueType::string);
  EXPECT_EQ(actual[0].second.data.size(), (26u + 1u) * 2u);
  const std::size_t folder_units = folder_text.size() - 1 /* ñ */ - 2 /* 🎮: 4 bytes, 2 units */;
  EXPECT_EQ(actual[3].second.data.size(), (folder_units + 1) * 2);
  EXPECT_EQ(actual[6].second.type, RegistryValueType::dword);
  EXPECT_EQ(actual[6].second.data.size(), 4u);
  EXPECT_EQ(platform::registry_string_text(actual[4].second), "\"" + uninstaller + "\"");
}

TEST_F(UninstallRegistrationTest, APathThatIsNotUnicodeIsStoredWithReplacementCharacters) {
  const fs::path folder = home_.home() / "Juegos\xFF";
  ASSERT_TRUE(integration::register_uninstall_entry(entry_for("5.1", folder)));
  const auto location = platform::registry_string_text(values_of("KyArvendel_5_1").at(3).second);
  EXPECT_EQ(location, home_.home().string() + "/Juegos\xEF\xBF\xBD");
}

TEST_F(UninstallRegistrationTest, SameVersionOverwritesOneKeyAndAnotherVersionAddsOne) {
  ASSERT_TRUE(integration::register_uninstall_entry(entry_for("5.1", home_.home() / "Primera")));
  ASSERT_TRUE(integration::register_uninstall_entry(entry_for("5.1", home_.home() / "Segunda")));
  ASSERT_TRUE(integration::register_uninstall_entry(entry_for("5.2", home_.home() / "Tercera")));

  auto root = registry_.open_key(integration::uninstall_root_key);
  ASSERT_TRUE(root);
  EXPECT_EQ((*root)->enum_subkey(0), "KyArvendel_5_1");
  EXPECT_EQ((*root)->enum_subkey(1), "KyArvendel_5_2");
  EXPECT_FALSE((*root)->enum_subkey(2));

  const Values later = values_of("KyArvendel_5_1");
  ASSERT_EQ(later.size(), 8u);
  EXPECT_EQ(later[0].first, "DisplayName");
  EXPECT_EQ(platform::registry_string_text(later[3].second), (home_.home() / "Segunda").string());
}

// Records what reaches the hive and fails where told.
class FakeRegistry final : public platform::Registry {
 public:
  platform::RegistryStatus create_status = status::success;
  std::string failing_value;
  platform::RegistryStatus value_status = status::success;
  std::vector<std::string> created;
  std::vector<std::string> written;
  int open_keys = 0;

  platform::RegistryOutcome<std::unique_ptr<platform::RegistryKey>> create_key(std::string_view path) override {
    created.emplace_back(path);
    if (create_status != status::success) return std::unexpected(create_status);
    return std::make_unique<Key>(*this);
  }
  platform::RegistryOutcome<std::unique_ptr<platform::RegistryKey>> open_key(std::string_view) override {
    return std::unexpected(status::file_not_found);
  }
  platform::RegistryStatus delete_tree(std::string_view) override { return status::access_denied; }

 private:
  class Key final : public platform::RegistryKey {
   public:
    explicit Key(FakeRegistry& owner) : owner_(owner) { ++owner_.open_keys; }
    ~Key() override { --owner_.open_keys; }
    platform::RegistryStatus set_value(std::string_view name, const RegistryValue&) override {
      if (name == owner_.failing_value) return owner_.value_status;
      owner_.written.emplace_back(name);
      return status::success;
    }
    platform::RegistryOutcome<RegistryValue> query_value(std::string_view) override {
      return std::unexpected(status::access_denied);
    }
    platform::RegistryOutcome<std::string> enum_subkey(std::uint32_t) override {
      return std::unexpected(status::access_denied);
    }
    platform::RegistryOutcome<platform::NamedRegistryValue> enum_value(std::uint32_t) override {
      return std::unexpected(status::access_denied);
    }

   private:
    FakeRegistry& owner_;
  };
};

TEST(UninstallRegistrationFailureTest, KeyThatCannotBeCreatedGivesItsStatusCode) {
  FakeRegistry registry;
  registry.create_status = status::access_denied;
  const auto result = integration::register_uninstall_entry(entry_for("5.1", "/juegos"), registry);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "Windows no pudo crear la entrada de desinstalación (código 5).");
  EXPECT_EQ(registry.created,
            std::vector<std::string>{"Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\KyArvendel_5_1"});
}

TEST(UninstallRegistrationFailureTest, ValueThatCannotBeWrittenStopsWithItsNameAndCode) {
  FakeRegistry registry;
  registry.failing_value = "Publisher";
  registry.value_status = status::access_denied;
  const auto result = integration::register_uninstall_entry(entry_for("5.1", "/juegos"), registry);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "No se pudo registrar Publisher en Windows (código 5).");
  // What came before stays; nothing after is attempted; the key is closed.
  EXPECT_EQ(registry.written, (std::vector<std::string>{"DisplayName", "DisplayVersion", "DisplayIcon",
                                                        "InstallLocation", "UninstallString"}));
  EXPECT_EQ(registry.open_keys, 0);

  registry.failing_value = "NoRepair";
  registry.value_status = 1016;
  EXPECT_EQ(integration::register_uninstall_entry(entry_for("5.1", "/juegos"), registry).error(),
            "No se pudo registrar NoRepair en Windows (código 1016).");
}

}  // namespace
}  // namespace ky::test
