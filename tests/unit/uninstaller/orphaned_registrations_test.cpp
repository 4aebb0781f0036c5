// Host only: it makes links with std::filesystem, which Wine cannot.
// Older uninstall entries of the product: which ones the scan finds, what the
// cleaning removes with them, and what it must never touch.
#include "uninstaller/orphaned_registrations.h"
#include "common/path_key.h"
#include "records/uninstaller_config.h"

#include <algorithm>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/registry.h"
#include "support/temp_dir.h"
#include "uninstaller/self_removal.h"
#include "integration/uninstall_registration.h"

namespace ky::test {
namespace {

namespace fs = std::filesystem;
namespace status = platform::registry_status;
using platform::RegistryValue;

// Where an entry's InstallLocation points.
enum class Location {
  absent,          // no InstallLocation value
  spaces,          // "   "
  deleted,         // a folder that no longer exists
  with_launcher,   // a folder holding Launcher.exe
  launcher_is_folder,
  linked_launcher,  // a folder link whose Launcher.exe is itself a link to a file
};

// One row of the fixture's hive together with the verdict the scan owes it. An unset display_name
// or publisher means the value is not written at all. The orphaned flag feeds both
// expected_orphans() and the per-key checks after a cleaning, so a new row needs no other change
// to be covered.
struct EntryCase {
  std::string key;
  // Holds a RegistryValue, not a string, so that a row can store a value of the wrong type, as the
  // row with registry_dword(7) does.
  std::optional<RegistryValue> display_name;
  std::optional<std::string> publisher;
  Location location;
  bool orphaned;
};

// The current user's hive on the host, with failures put in at chosen places.
class FaultyRegistry final : public platform::Registry {
 public:
  // Applies to opening the uninstall root. Keys below it have other paths and still open through
  // the host, so a test can tell an unreadable list from missing entries.
  std::optional<platform::RegistryStatus> root_open_failure;
  // An index into the hive's own enumeration order, which need not be the order of cases_.
  std::optional<std::uint32_t> failing_slot;
  bool every_slot_fails = false;
  // A name listed here is answered without reaching the host, so its key stays in the hive
  // whatever the answer says, even file_not_found.
  std::map<std::string, platform::RegistryStatus> delete_answers;  // by key name

  platform::RegistryOutcome<std::unique_ptr<platform::RegistryKey>> create_key(std::string_view path) override {
    return host_.create_key(path);
  }
  platform::RegistryOutcome<std::unique_ptr<platform::RegistryKey>> open_key(std::string_view path) override {
    // Just this exact path gets the fault handling. The enumeration of the installed-applications
    // list goes through the handle opened here, while handles to single entries come straight from
    // the host.
    if (path == integration::uninstall_root_key) {
      if (root_open_failure) return std::unexpected(*root_open_failure);
      auto key = host_.open_key(path);
      // A failed open goes back as the host reported it, and without a slot fault the host's key
      // is returned unwrapped.
      if (!key || (!failing_slot && !every_slot_fails)) return key;
      return std::make_unique<SlotFailingKey>(std::move(*key), failing_slot, every_slot_fails);
    }
    return host_.open_key(path);
  }
  platform::RegistryStatus delete_tree(std::string_view path) override {
    for (const auto& [name, answer] : delete_answers) {
      if (path == integration::uninstall_key_path(name)) return answer;
    }
    return host_.delete_tree(path);
  }

 private:
  // Forwards to the real key it owns and interferes with enum_subkey alone. The fault settings are
  // copied when the key is opened, so changing failing_slot or every_slot_fails later does not
  // affect a handle that is already open.
  class SlotFailingKey final : public platform::RegistryKey {
   public:
    SlotFailingKey(std::unique_ptr<platform::RegistryKey> inner, std::optional<std::uint32_t> slot, bool every)
        : inner_(std::move(inner)), slot_(slot), every_(every) {}
    platform::RegistryStatus set_value(std::string_view name, const RegistryValue& value) override {
      return inner_->set_value(name, value);
    }
    platform::RegistryOutcome<RegistryValue> query_value(std::string_view name) override {
      return inner_->query_value(name);
    }
    platform::RegistryOutcome<std::string> enum_subkey(std::uint32_t index) override {
      // Comparing an index with an empty optional gives false, so an unset slot_ matches no index.
      // The status is io_failed so that the scan meets a broken slot and not the end of the list.
      if (every_ || index == slot_) return std::unexpected(status::io_failed);
      return inner_->enum_subkey(index);
    }
    platform::RegistryOutcome<platform::NamedRegistryValue> enum_value(std::uint32_t index) override {
      return inner_->enum_value(index);
    }

   private:
    std::unique_ptr<platform::RegistryKey> inner_;
    std::optional<std::uint32_t> slot_;
    bool every_;
  };

  platform::Registry& host_ = platform::current_user_registry();
};

// SetUp() writes the thirteen rows of cases_ into the hive before each test, seven of them
// orphans. Tests then add faults to registry_ or deploy uninstaller folders, and compare the scan
// and the cleaning with the flags in the rows.
class OrphanedRegistrationsTest : public ::testing::Test {
 protected:
  // Every kind of entry the installed-applications list can hold.
  const std::vector<EntryCase> cases_ = {
      {"KyArvendel_5_0", platform::registry_string("Ky Arvendel 5.0"), "Arvendel Studios", Location::deleted, true},
      {"KyArvendel_5_1", platform::registry_string("Ky Arvendel 5.1"), "Arvendel Studios", Location::with_launcher,
       false},
      {"KYARVENDELEP4", std::nullopt, std::nullopt, Location::absent, true},
      {"KyArvendel_5_2", platform::registry_string("Ky Arvendel 5.2"), "Arvendel Studios", Location::spaces, true},
      {"KyArvendel_6_0", platform::registry_string("Ky Arvendel 6.0"), "Arvendel Studios",
       Location::launcher_is_folder, true},
      {"KyArvendel_6_1", platform::registry_string("Ky Arvendel 6.1"), "Arvendel Studios",
       Location::linked_launcher, false},
      // Another maker's program named after the game: never the product's.
      {"ArvendelCompanion", platform::registry_string("Ky Arvendel Companion"), "Otra Casa S.L.", Location::absent,
       false},
      {"NoPublisher", platform::registry_string("Ky Arvendel Herramientas"), std::nullopt, Location::absent, false},
      {"CommunityPack", platform::registry_string("KY ARVENDEL Mapas"), "Amigos de ARVENDEL", Location::deleted,
       true},
      // Without a DisplayName the key name is the display text.
      {"Ky Arvendel Beta", std::nullopt, "arvendel", Location::absent, true},
      {"Ky Arvendel Numeric", platform::registry_dword(7), "Arvendel", Location::absent, true},
      {"UnrelatedGame", platform::registry_string("Unrelated"), "Arvendel Studios", Location::absent, false},
      // The running uninstaller's own entry, written in another case.
      {"kyarvendel_9_9", platform::registry_string("Ky Arvendel 9.9"), "Arvendel Studios", Location::absent, false},
  };
  // Differs in case from the row "kyarvendel_9_9". That row has a matching name and publisher and
  // no location, so nothing but a comparison that ignores case keeps the running uninstaller's
  // entry out of the orphans.
  static constexpr std::string_view own_key = "KyArvendel_9_9";

  void SetUp() override {
    for (const auto& entry : cases_) add_entry(entry);
  }

  // A failed ASSERT leaves this helper, not the caller. When it happens during SetUp(), GoogleTest
  // sees the fatal failure and skips the test body.
  void add_entry(const EntryCase& entry) {
    auto key = registry_.create_key(integration::uninstall_key_path(entry.key));
    ASSERT_TRUE(key);
    if (entry.display_name) ASSERT_EQ((*key)->set_value("DisplayName", *entry.display_name), status::success);
    if (entry.publisher) {
      ASSERT_EQ((*key)->set_value("Publisher", platform::registry_string(*entry.publisher)), status::success);
    }
    // The call also builds the folders and links on disk that the row's location describes, so it
    // must run even though the text alone is stored here.
    if (auto location = location_text(entry)) {
      ASSERT_EQ((*key)->set_value("InstallLocation", platform::registry_string(*location)), status::success);
    }
  }

  // Answers the InstallLocation text for a row and creates what that text should lead to, in a
  // folder named after the key. No value means that InstallLocation is not written, which the scan
  // must treat differently from a failure.
  std::optional<std::string> location_text(const EntryCase& entry) {
    const fs::path folder = home_.home() / "Juegos" / entry.key;
    switch (entry.location) {
      case Location::absent: return std::nullopt;
      // Returned directly, so the text stays three spaces and gets no folder path from the common
      // return at the end.
      case Location::spaces: return "   ";
      // Nothing is created, so the registry receives a well-formed path to a folder that does not
      // exist.
      case Location::deleted: break;
      case Location::with_launcher:
        fs::create_directories(folder);
        write_file(folder / "Launcher.exe", "MZ");
        break;
      // A bare existence check would accept this folder as a client. The row is expected to be an
      // orphan, so the scan has to ask for a file.
      case Location::launcher_is_folder: fs::create_directories(folder / "Launcher.exe"); break;
      // Two links have to be followed: Juegos/KyArvendel_6_1 leads to Real/KyArvendel_6_1, and
      // Launcher.exe in there leads to Client.bin. The row counts as a living installation, so a
      // scan that stopped at either link would condemn it wrongly.
      case Location::linked_launcher: {
        const fs::path real = home_.home() / "Real" / entry.key;
        fs::create_directories(real);
        write_file(real / "Client.bin", "MZ");
        // The relative target is resolved from the folder that holds the link, so it is found
        // through the folder link as well.
        fs::create_symlink("Client.bin", real / "Launcher.exe");
        // Creates the parent alone, because the link itself has to take the folder's name and
        // cannot be made over an existing folder.
        fs::create_directories(folder.parent_path());
        fs::create_directory_symlink(real, folder);
        break;
      }
    }
    // Spaces around a real location are not part of it.
    return " " + folder.string() + " ";
  }

  // The names the scan must answer, in the order the hive enumerates them.
  std::vector<std::string> expected_orphans() {
    std::set<std::string> orphaned;
    for (const auto& entry : cases_) {
      if (entry.orphaned) orphaned.insert(entry.key);
    }
    std::vector<std::string> names;
    auto root = registry_.open_key(integration::uninstall_root_key);
    // A root that did not open ends the loop before the first dereference and gives an empty list.
    // The loop otherwise stops at the first enumeration error of whatever kind, so call this
    // before a slot fault is set.
    for (std::uint32_t i = 0; root; ++i) {
      auto name = (*root)->enum_subkey(i);
      if (!name) break;
      if (orphaned.contains(*name)) names.push_back(*name);
    }
    return names;
  }

  static std::vector<std::string> names_of(const std::vector<uninstaller::OrphanedRegistration>& found) {
    std::vector<std::string> names;
    for (const auto& entry : found) names.push_back(entry.key_name);
    return names;
  }

  // Any failure to open counts as absent, including a refusal, not just a missing key.
  bool key_exists(std::string_view name) {
    return registry_.open_key(integration::uninstall_key_path(name)).has_value();
  }

  // Creates or refreshes the folder of a deployed uninstaller. Its configuration is an empty
  // object that names neither an entry nor a target, and the cleaning test expects such entries
  // still to be judged by the registry. uninstallers_folder() must have an answer, since it is
  // dereferenced unchecked.
  fs::path deployed_folder(std::string_view name) {
    const fs::path folder = *uninstaller::uninstallers_folder() / std::string(name);
    fs::create_directories(folder);
    write_file(folder / "uninstall_config.json", "{}");
    write_file(folder / "Desinstalar Ky Arvendel.exe", "MZ");
    return folder;
  }

  // Must stay above registry_: members are built in order of declaration, so the home is isolated
  // before FaultyRegistry asks for the current user's registry, and it is taken down after it.
  IsolatedHome home_;
  FaultyRegistry registry_;
};

TEST_F(OrphanedRegistrationsTest, ScanFindsTheProductsEntriesWhoseFoldersHoldNoClient) {
  const auto found = uninstaller::scan_orphaned_registrations(own_key, registry_);
  ASSERT_TRUE(found) << found.error();
  // Comparing whole lists checks the order too, and shows a missing, extra or repeated entry.
  EXPECT_EQ(names_of(*found), expected_orphans());

  std::map<std::string, uninstaller::OrphanedRegistration> by_name;
  for (const auto& entry : *found) by_name[entry.key_name] = entry;
  EXPECT_EQ(by_name.at("KyArvendel_5_0").display_name, "Ky Arvendel 5.0");
  EXPECT_EQ(by_name.at("KYARVENDELEP4").display_name, "KYARVENDELEP4");
  // A DisplayName that is a number counts like a missing one: the key name takes its place.
  EXPECT_EQ(by_name.at("Ky Arvendel Numeric").display_name, "Ky Arvendel Numeric");
  // The location is reported as stored, with its spaces, although the scan ignores them when it
  // judges the entry. An absent value comes back as empty text.
  EXPECT_EQ(by_name.at("KyArvendel_5_2").install_location, "   ");
  EXPECT_EQ(by_name.at("KYARVENDELEP4").install_location, "");
}

TEST_F(OrphanedRegistrationsTest, CleaningRemovesTheOrphansWithTheirUninstallerFoldersAndNothingElse) {
  // Survivors and other makers' entries get a folder as well, so a cleaning that removes too much
  // shows up in the loop below.
  for (const auto& entry : cases_) deployed_folder(entry.key);

  // Taken before the cleaning, because the helper filters the live hive and would no longer find
  // the removed keys.
  const auto expected = expected_orphans();
  EXPECT_EQ(uninstaller::clean_orphaned_registrations(own_key, registry_), expected.size());

  for (const auto& entry : cases_) {
    EXPECT_EQ(key_exists(entry.key), !entry.orphaned) << entry.key;
    EXPECT_EQ(fs::exists(*uninstaller::uninstallers_folder() / entry.key), !entry.orphaned) << entry.key;
  }
  // A surviving installation keeps its client.
  EXPECT_TRUE(fs::exists(home_.home() / "Juegos" / "KyArvendel_5_1" / "Launcher.exe"));
  // A second scan finds nothing, so no entry that still qualifies was passed over.
  EXPECT_TRUE(uninstaller::scan_orphaned_registrations(own_key, registry_)->empty());
}

TEST_F(OrphanedRegistrationsTest, AKeyThatCannotBeDeletedIsNotCountedAndKeepsItsFolder) {
  const fs::path kept = deployed_folder("KyArvendel_5_0");
  const fs::path removed = deployed_folder("KyArvendel_5_2");
  // The refusal comes from the wrapper in place of the host's deletion. Entry and folder must then
  // both stay, or the list would keep an entry whose uninstaller is gone.
  registry_.delete_answers["KyArvendel_5_0"] = status::access_denied;
  // Gone since the scan: still a success.
  registry_.delete_answers["KYARVENDELEP4"] = status::file_not_found;

  EXPECT_EQ(uninstaller::clean_orphaned_registrations(own_key, registry_), expected_orphans().size() - 1);
  EXPECT_TRUE(key_exists("KyArvendel_5_0"));
  EXPECT_TRUE(fs::exists(kept / "Desinstalar Ky Arvendel.exe"));
  EXPECT_FALSE(fs::exists(removed));
}

// The registry is any program's to write: an entry whose deployed
// uninstaller's configuration names another entry, or another folder than
// the registry says, is not taken for an orphan on the registry's word.
TEST_F(OrphanedRegistrationsTest, TheDeployedConfigurationDecidesOverTheRegistrysLocation) {
  // Builds a complete configuration in which the entry name and the target folder vary, so those
  // two fields alone decide the outcomes below.
  const auto config_of = [](std::string_view key, const fs::path& target) {
    records::UninstallerConfig config{.product = "Ky Arvendel",
                                      .client_version = "5.0",
                                      .display_name = "Ky Arvendel 5.0",
                                      .registry_key = std::string(key),
                                      .desktop_shortcut = "Ky Arvendel.lnk",
                                      .target_path = path_to_utf8_lossy(target)};
    return records::to_json(config).dump(2);
  };
  const fs::path gone = home_.home() / "Juegos" / "Borrada";
  // KyArvendel_5_0 says its folder is gone; its configuration names the
  // living installation of KyArvendel_5_1 instead.
  const fs::path living = home_.home() / "Juegos" / "KyArvendel_5_1";
  // Replaces the empty configuration that deployed_folder() has just written. The folder is
  // created while the arguments are evaluated, before the write begins.
  write_file(deployed_folder("KyArvendel_5_0") / "uninstall_config.json", config_of("KyArvendel_5_0", living));
  // KyArvendel_5_2's configuration is another entry's.
  write_file(deployed_folder("KyArvendel_5_2") / "uninstall_config.json", config_of("KyArvendel_9_9", gone));
  // The legacy entry's configuration cannot be read as one of ours (its
  // name is not an entry name the installer makes): the registry decides.
  write_file(deployed_folder("KYARVENDELEP4") / "uninstall_config.json", config_of("KyArvendelEP4", gone));

  const auto found = uninstaller::scan_orphaned_registrations(own_key, registry_);
  ASSERT_TRUE(found) << found.error();
  const auto names = names_of(*found);
  EXPECT_EQ(std::count(names.begin(), names.end(), "KyArvendel_5_0"), 0);
  EXPECT_EQ(std::count(names.begin(), names.end(), "KyArvendel_5_2"), 0);
  EXPECT_EQ(std::count(names.begin(), names.end(), "KYARVENDELEP4"), 1);
  // The cleaning has to reach the same verdicts as the scan: the two entries with a contradicting
  // configuration keep their keys and the legacy one goes.
  uninstaller::clean_orphaned_registrations(own_key, registry_);
  EXPECT_TRUE(key_exists("KyArvendel_5_0"));
  EXPECT_TRUE(key_exists("KyArvendel_5_2"));
  EXPECT_FALSE(key_exists("KYARVENDELEP4"));
}

TEST_F(OrphanedRegistrationsTest, AnUnreadableListIsAMessageAndTheCleaningRemovesNothing) {
  registry_.root_open_failure = status::access_denied;
  const auto found = uninstaller::scan_orphaned_registrations(own_key, registry_);
  ASSERT_FALSE(found);
  EXPECT_EQ(found.error(), "Windows no pudo revisar las aplicaciones instaladas (código 5).");
  // The cleaning has no way to report the error, so an unreadable list and an empty one both count
  // as zero removed. The keys are checked below to tell them apart.
  EXPECT_EQ(uninstaller::clean_orphaned_registrations(own_key, registry_), 0u);
  registry_.root_open_failure.reset();
  for (const auto& entry : cases_) EXPECT_TRUE(key_exists(entry.key)) << entry.key;

  // A missing list is not a failure: where no uninstall root exists nothing is registered, so the
  // scan succeeds with no entries.
  for (const auto missing : {status::file_not_found, status::path_not_found}) {
    registry_.root_open_failure = missing;
    const auto none = uninstaller::scan_orphaned_registrations(own_key, registry_);
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());
  }
}

TEST_F(OrphanedRegistrationsTest, AFailingEnumerationSlotSkipsOnlyThatEntry) {
  // Read before the fault is set, since the helper stops at the first failing slot.
  auto expected = expected_orphans();
  std::vector<std::string> all;
  auto root = registry_.open_key(integration::uninstall_root_key);
  for (std::uint32_t i = 0; root; ++i) {
    auto name = (*root)->enum_subkey(i);
    if (!name) break;
    all.push_back(*name);
  }
  // The fault needs a position in the whole list, not among the orphans. If two other entries came
  // before the first orphan, the slot would be 2. The search cannot miss, because both lists come
  // from the same hive.
  const auto slot = static_cast<std::uint32_t>(std::ranges::find(all, expected.front()) - all.begin());
  registry_.failing_slot = slot;

  const auto found = uninstaller::scan_orphaned_registrations(own_key, registry_);
  ASSERT_TRUE(found) << found.error();
  expected.erase(expected.begin());
  EXPECT_EQ(names_of(*found), expected);
}

TEST_F(OrphanedRegistrationsTest, AListThatFailsAtEverySlotEndsTheScanInsteadOfLoopingForever) {
  // No slot ever reports the end of the list, so a scan that waited for that status would not
  // return. Failing slots are skipped, not reported, hence a success without entries.
  registry_.every_slot_fails = true;
  const auto found = uninstaller::scan_orphaned_registrations(own_key, registry_);
  ASSERT_TRUE(found) << found.error();
  EXPECT_TRUE(found->empty());
  EXPECT_EQ(uninstaller::clean_orphaned_registrations(own_key, registry_), 0u);
}

TEST_F(OrphanedRegistrationsTest, AKeyNameThatIsNoPlainFolderNameLeavesTheFileSystemAlone) {
  // The parent of the uninstallers folder must survive a key named "..".
  add_entry({"..", platform::registry_string("Ky Arvendel"), "Arvendel", Location::absent, true});
  // KyArvendel_5_1 has a launcher, so the cleaning has no reason of its own to take this folder.
  // It would vanish only if the name \"..\" were joined to the uninstallers folder and the
  // resulting parent removed.
  const fs::path sibling = deployed_folder("KyArvendel_5_1");
  const auto before = uninstaller::scan_orphaned_registrations(own_key, registry_);
  ASSERT_TRUE(before);
  const auto names = names_of(*before);
  // Makes sure the odd key really is among the orphans; otherwise the checks below could pass
  // without the cleaning ever handling it.
  ASSERT_NE(std::ranges::find(names, ".."), names.end());

  uninstaller::clean_orphaned_registrations(own_key, registry_);
  EXPECT_FALSE(key_exists(".."));
  EXPECT_TRUE(fs::exists(sibling / "Desinstalar Ky Arvendel.exe"));
}

}  // namespace
}  // namespace ky::test
