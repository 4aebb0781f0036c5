// The uninstaller's configuration file and the check that decides whether
// the configured folder may be touched.
#include "uninstaller/installation_check.h"

#include <gtest/gtest.h>

#include "uninstall_fixture.h"
#include "support/host_only.h"

namespace ky::uninstaller {
namespace {

// The valid baseline that with() and without() alter one member at a time. Inside the raw string
// each double backslash is a JSON escape for a single one, and "extra" is there to be ignored.
constexpr std::string_view complete_config = R"({
  "schemaVersion": 1, "product": "Ky Arvendel", "clientVersion": "5.1", "displayName": "Ky Arvendel - Episodio 5.1",
  "publisher": "Comunidad Arvendel", "registryKey": "KyArvendel_5_1", "desktopShortcut": "Ky Arvendel.lnk",
  "targetPath": "C:\\Juegos\\Ky Arvendel", "extra": [1, 2]
})";

// json_value is JSON text and not a plain string, so a text value brings its own quotes: "2" sets
// the number 2, while R"("")" sets an empty string.
std::string with(std::string_view key, std::string_view json_value) {
  Json json = Json::parse(complete_config);
  json[std::string(key)] = Json::parse(json_value);
  return json.dump();
}

std::string without(std::string_view key) {
  Json json = Json::parse(complete_config);
  json.erase(std::string(key));
  return json.dump();
}

TEST(UninstallerConfig, ReadsTheEightMembersAsWrittenAndIgnoresOthers) {
  // The Windows path is fine on every host because parsing only keeps its text; whether the folder
  // exists or may be touched is left to check_installation.
  const auto config = records::parse_uninstaller_config(complete_config);
  ASSERT_TRUE(config) << config.error();
  EXPECT_EQ(config->schema_version, 1);
  EXPECT_EQ(config->display_name, "Ky Arvendel - Episodio 5.1");
  EXPECT_EQ(config->registry_key, "KyArvendel_5_1");
  EXPECT_EQ(config->target_path, "C:\\Juegos\\Ky Arvendel");
  // Text is kept as read, spaces included.
  EXPECT_EQ(records::parse_uninstaller_config(with("clientVersion", R"("  5.1 ")"))->client_version, "  5.1 ");
  // What the installer writes reads back the same.
  EXPECT_EQ(records::to_json(*records::parse_uninstaller_config(records::to_json(*config).dump())), records::to_json(*config));
}

TEST(UninstallerConfig, RefusesWhatIsNotTheRecordOrNotComplete) {
  const std::string invalid = "La configuración del desinstalador no es válida: ";
  const std::string incomplete = "La configuración del desinstalador está incompleta.";
  const struct {
    std::string scenario;
    std::string text;
    std::string expected;
  } cases[] = {
      {"not JSON", "{",
       invalid + "[json.exception.parse_error.101] parse error at line 1, column 2: syntax error while parsing object "
                 "key - unexpected end of input; expected string literal"},
      {"an array", "[]", invalid + "invalid type: array, expected an object"},
      {"a member missing", without("desktopShortcut"), invalid + "missing field `desktopShortcut`"},
      {"a member of the wrong type", with("publisher", "5"),
       invalid + "invalid type for `publisher`: unsigned integer, expected a string"},
      {"schemaVersion above 255", with("schemaVersion", "256"),
       invalid + "invalid value for `schemaVersion`: 256, expected an integer from 0 to 255"},
      {"schemaVersion negative", with("schemaVersion", "-1"),
       invalid + "invalid value for `schemaVersion`: -1, expected an integer from 0 to 255"},
      {"a member given twice", R"({"schemaVersion": 1, "schemaVersion": 1})", invalid + "duplicate field `schemaVersion`"},
      {"schemaVersion 2", with("schemaVersion", "2"), incomplete},
      {"product with a trailing space", with("product", R"("Ky Arvendel ")"), incomplete},
      {"product in other letters", with("product", R"("ky arvendel")"), incomplete},
      {"clientVersion blank", with("clientVersion", R"(" \t ")"), incomplete},
      {"displayName empty", with("displayName", R"("")"), incomplete},
      {"registryKey blank", with("registryKey", R"("\u3000")"), incomplete},
      {"registryKey reaching the list itself", with("registryKey", R"("\\")"), incomplete},
      {"registryKey with a subkey", with("registryKey", R"("KyArvendel_5_1\\x")"), incomplete},
      {"desktopShortcut empty", with("desktopShortcut", R"("")"), incomplete},
      // The key is deleted with everything below it: only the installer's
      // own entry names, never the whole list nor another program's entry.
      {"registryKey a NUL", with("registryKey", R"("\u0000")"), incomplete},
      {"registryKey the prefix alone", with("registryKey", R"("KyArvendel_")"), incomplete},
      {"registryKey another program's", with("registryKey", R"("OtroPrograma")"), incomplete},
      {"registryKey with a space", with("registryKey", R"("KyArvendel_5 1")"), incomplete},
      {"registryKey with a non-ASCII letter", with("registryKey", R"("KyArvendel_5_ñ")"), incomplete},
      {"registryKey with a NUL inside", with("registryKey", R"("KyArvendel_5\u0000x")"), incomplete},
      {"desktopShortcut a path", with("desktopShortcut", R"("..\\Documents\\x.lnk")"), incomplete},
      {"desktopShortcut below a folder", with("desktopShortcut", R"("Juegos/Ky.lnk")"), incomplete},
      {"desktopShortcut not a shortcut", with("desktopShortcut", R"("Ky Arvendel.exe")"), incomplete},
      {"desktopShortcut a stream", with("desktopShortcut", R"("Ky.lnk:oculto.lnk")"), incomplete},
      {"desktopShortcut just the extension", with("desktopShortcut", R"(".lnk")"), incomplete},
  };
  for (const auto& c : cases) {
    const auto config = records::parse_uninstaller_config(c.text);
    ASSERT_FALSE(config) << c.scenario;
    EXPECT_EQ(config.error(), c.expected) << c.scenario;
  }
  // Nothing is asked of the publisher or the folder here.
  EXPECT_TRUE(records::parse_uninstaller_config(with("publisher", R"("")")));
  EXPECT_TRUE(records::parse_uninstaller_config(with("targetPath", R"("")")));
  EXPECT_TRUE(records::parse_uninstaller_config(with("desktopShortcut", R"("Ky Arvendel - Episodio 5.1.LNK")")));
  // A file of an older installer has no createdFolder: the folder counts as
  // not made by the installer.
  EXPECT_FALSE(records::parse_uninstaller_config(with("publisher", R"("x")"))->created_folder);
  EXPECT_TRUE(records::parse_uninstaller_config(with("createdFolder", "true"))->created_folder);
  EXPECT_FALSE(records::parse_uninstaller_config(with("createdFolder", R"("sí")")));
}

TEST(UninstallerConfig, LoadsTheFileOfTheFolder) {
  KY_HOST_ONLY("it expects the host's error text");
  test::TempDir dir;
  // The folder is still empty, so the file itself is what is missing. The same folder loads
  // without error once the file is written below.
  EXPECT_TRUE(error_of(records::load_uninstaller_config(dir.path()))
                  .starts_with("No se pudo leer la configuración del desinstalador: No such file or directory (os "
                               "error 2)"));
  test::write_file(dir / "uninstall_config.json", complete_config);
  EXPECT_EQ(error_of(records::load_uninstaller_config(dir.path())), "");
}

TEST(UninstallerConfig, PathKeyLowersAsciiOnly) {
  // Forward slashes become backslashes, trailing separators go and A to Z are lowered, but the
  // accented capital keeps its case. Two spellings that differ only in such a letter therefore
  // give different keys.
  EXPECT_EQ(path_key(path_from_utf8("C:/Juegos/ÁRBOL/Cliente//")), "c:\\juegos\\Árbol\\cliente");
  // The long-path prefix stays in the key, so a path with it and the same path without it do not
  // compare equal.
  EXPECT_EQ(path_key("\\\\?\\C:\\Juegos"), "\\\\?\\c:\\juegos");
}

class InstallationCheck : public InstallationTest {
 protected:
  // Each test starts from a valid installation of two files, so a refusal comes from what the test
  // itself changes.
  void SetUp() override { install({{"Launcher.exe", "lanzador"}, {"Data/Item.bmd", "datos"}}); }

  // Changes only the folder in an otherwise valid configuration. An empty result means that the
  // check accepted it.
  std::string check_error(const std::string& target_path) const {
    auto record = config();
    record.target_path = target_path;
    return error_of(check_installation(record));
  }
};

TEST_F(InstallationCheck, AcceptsTheRegisteredInstallationInResolvedForm) {
  KY_HOST_ONLY("it makes links with std::filesystem, which Wine cannot");
  // Reached through a link and with a trailing separator: the check answers
  // the real folder.
  fs::create_directory_symlink(target(), home_.home() / "acceso");
  auto record = config();
  record.target_path = path_to_utf8_lossy(home_.home() / "acceso" / "");
  record.client_version = "\t5.1 ";  // both sides trimmed
  const auto checked = check_installation(record);
  ASSERT_TRUE(checked) << checked.error();
  EXPECT_EQ(checked->folder, fs::canonical(target()));
  EXPECT_EQ(checked->manifest.client_version, "5.1");
  // The manifest's list is not in the order given to install: the file under Data comes first.
  EXPECT_EQ(checked->manifest.installed_files, (std::vector<std::string>{"Data/Item.bmd", "Launcher.exe"}));
}

TEST_F(InstallationCheck, RefusesUnsafeAndProtectedFolders) {
  KY_HOST_ONLY("it isolates the profile through HOME and the XDG folders, while Windows gives the real user's folders");
  const std::string unsafe = "La carpeta registrada para desinstalar no es segura.";
  EXPECT_EQ(check_error("/"), unsafe);
  EXPECT_EQ(check_error("Juegos/Ky Arvendel"), unsafe);
  EXPECT_EQ(check_error(""), unsafe);
  EXPECT_EQ(check_error(path_to_utf8_lossy(target() / "..")), unsafe);
  // One name below the root holds more than one installation, as for the
  // repair; so does a deeper path that leads there.
  EXPECT_EQ(check_error("/Juegos"), unsafe);
  EXPECT_EQ(check_error(path_to_utf8_lossy(fs::path("/usr/share/..") / "..")), unsafe);
  // The profile itself, and a folder that holds a protected location.
  const std::string protected_home = "La carpeta registrada contiene una ubicación protegida de Windows (HOME).";
  EXPECT_EQ(check_error(path_to_utf8_lossy(home_.home())), protected_home);
  fs::create_directories(home_.home() / "Juegos" / "Perfil");
  auto record = config();
  record.target_path = path_to_utf8_lossy(home_.home() / "Juegos");
  EXPECT_EQ(error_of(check_installation(record, {{"HOME", home_.home() / "Juegos" / "Perfil"}})), protected_home);
  // Inside a protected location is allowed: this one fails only for want of a client.
  EXPECT_EQ(check_error("/usr/share"), "No se encontró el registro de instalación del cliente.");
}

TEST_F(InstallationCheck, ProtectedLocationsAreComparedResolved) {
  KY_HOST_ONLY("it makes links with std::filesystem, which Wine cannot");
  // A link in the target to the profile: resolved, the profile holds the
  // target, not the other way round. A location that does not resolve is
  // skipped.
  fs::create_directory_symlink(home_.home(), target() / "perfil");
  // These locations replace the system's own for this call. Compared as written, the first would
  // lie inside the target and block it; resolved, it is the profile, which is above the target.
  const std::vector<platform::ProtectedLocation> locations = {
      {"USERPROFILE", target() / "perfil"},
      {"ProgramData", target() / "no-existe"},
  };
  const auto record = config();
  EXPECT_EQ(error_of(check_installation(record, locations)), "");
  // Data is a real folder inside the target, so removing the target would take it along. The
  // message carries the name given with the location.
  const std::vector<platform::ProtectedLocation> inside = {{"WINDIR", target() / "Data"}};
  EXPECT_EQ(error_of(check_installation(record, inside)),
            "La carpeta registrada contiene una ubicación protegida de Windows (WINDIR).");
}

TEST_F(InstallationCheck, NeedsTheManifestOfThisVersionAndTheLauncher) {
  const std::string not_ours = "La carpeta no corresponde a la instalación registrada de Ky Arvendel.";
  const std::string target_text = path_to_utf8_lossy(target());
  const auto manifest = target() / records::manifest_file_name;

  // Only the opening is compared, because the system's own error text follows it.
  EXPECT_TRUE(check_error(target_text + "-borrada").starts_with("No se pudo validar la carpeta instalada: "));

  // A manifest that cannot be read as the record and one that describes something else get
  // different messages. Versions are trimmed and then compared whole, so " 5.1" matches while
  // "5.10" does not, although it begins with "5.1". The accepted case lists a file "a" that does
  // not exist on disk: the check does not look for the listed files.
  const struct {
    std::string scenario;
    std::string manifest;
    std::string expected;
  } cases[] = {
      {"other members ignored", R"({"product":"Ky Arvendel","client_version":" 5.1","installed_files":["a"],"x":1})", ""},
      {"not JSON", "{", "El registro de instalación del cliente no es válido."},
      {"files missing", R"({"product":"Ky Arvendel","client_version":"5.1"})",
       "El registro de instalación del cliente no es válido."},
      {"a file that is not text", R"({"product":"Ky Arvendel","client_version":"5.1","installed_files":[1]})",
       "El registro de instalación del cliente no es válido."},
      {"another product", R"({"product":"Ky Arvendel 2","client_version":"5.1","installed_files":["a"]})", not_ours},
      {"another version", R"({"product":"Ky Arvendel","client_version":"5.10","installed_files":["a"]})", not_ours},
      {"no files", R"({"product":"Ky Arvendel","client_version":"5.1","installed_files":[]})", not_ours},
  };
  for (const auto& c : cases) {
    // Each case overwrites the same manifest, and the two installed files stay in place
    // throughout, so the manifest alone decides the result.
    test::write_file(manifest, c.manifest);
    EXPECT_EQ(check_error(target_text), c.expected) << c.scenario;
  }

  fs::remove(target() / "Launcher.exe");
  fs::create_directory(target() / "Launcher.exe");
  EXPECT_EQ(check_error(target_text), not_ours);
  fs::remove(manifest);
  // Launcher.exe is a folder at this point, yet the missing manifest is what gets reported, so the
  // manifest is looked for before the launcher.
  EXPECT_EQ(check_error(target_text), "No se encontró el registro de instalación del cliente.");
}

}  // namespace
}  // namespace ky::uninstaller
