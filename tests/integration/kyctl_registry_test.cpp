// kyctl registry list / show: the host's uninstall entries as support staff
// and the end-to-end tests see them.
#include <string>

#include <gtest/gtest.h>

#include "common/strict_json.h"
#include "support/temp_dir.h"
#include "integration/uninstall_registration.h"

namespace ky::test {
namespace {

class KyctlRegistryTest : public ::testing::Test {
 protected:
  static CommandResult kyctl(const std::string& args) { return run_command(std::string(KYCTL_PATH) + " " + args + " 2>&1"); }

  void register_version(const std::string& version) {
    const auto folder = home_.home() / ("Ky " + version);
    ASSERT_TRUE(integration::register_uninstall_entry({integration::uninstall_entry_name(version),
                                                   "Ky Arvendel - Episodio " + version, version, folder / "Main.ico",
                                                   folder, folder / "Desinstalar Ky Arvendel.exe", "Arvendel"}));
  }

  IsolatedHome home_;
};

TEST_F(KyctlRegistryTest, ListNamesEachEntryWithItsDisplayName) {
  EXPECT_EQ(kyctl("registry list").out, "");
  register_version("5.2");
  register_version("5.1");
  const auto listed = kyctl("registry list");
  EXPECT_EQ(listed.status, 0);
  EXPECT_EQ(listed.out, "KyArvendel_5_1\tKy Arvendel - Episodio 5.1\nKyArvendel_5_2\tKy Arvendel - Episodio 5.2\n");
}

TEST_F(KyctlRegistryTest, ShowPrintsTheValuesInOrderWithTypesAndSizes) {
  register_version("5.1");
  const auto shown = kyctl("registry show KyArvendel_5_1");
  ASSERT_EQ(shown.status, 0) << shown.out;
  auto json = parse_strict_json_object(shown.out);
  ASSERT_TRUE(json) << shown.out;
  EXPECT_EQ((*json)["key"], "Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\KyArvendel_5_1");
  const auto& values = (*json)["values"];
  ASSERT_EQ(values.size(), 8u);
  const std::string folder = (home_.home() / "Ky 5.1").string();
  EXPECT_EQ(values[0], Json::parse(R"({"name":"DisplayName","type":"REG_SZ","size":54,"data":"Ky Arvendel - Episodio 5.1"})"));
  EXPECT_EQ(values[4]["name"], "UninstallString");
  EXPECT_EQ(values[4]["data"], "\"" + folder + "/Desinstalar Ky Arvendel.exe\"");
  EXPECT_EQ(values[7], Json::parse(R"({"name":"NoRepair","type":"REG_DWORD","size":4,"data":1})"));

  const auto missing = kyctl("registry show KyArvendel_9_9");
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.out,
            "kyctl: no se pudo abrir Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\KyArvendel_9_9 (código 2)\n");
  EXPECT_EQ(kyctl("registry").status, 2);
}

}  // namespace
}  // namespace ky::test
