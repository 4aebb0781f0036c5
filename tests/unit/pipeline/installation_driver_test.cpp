// Host only: it isolates the profile through HOME and the XDG folders.
// Installation runs from the request to "Completado" or to the text of the
// step that failed, on real folders, with the package already in the folder
// (the transfer over the wire has tests of its own).
#include "pipeline/installation_driver.h"

#include <ostream>
#include <stdexcept>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "records/version_manifest.h"
#include "support/https_servers.h"
#include "unit/pipeline/installation_fixture.h"

namespace ky::pipeline {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;

using DriverTest = InstallationTest;

// Enough entries for one extraction event: Launcher.exe, Main.exe, Data/
// and 47 files; the 50th entry is Data/f46.dat.
std::vector<std::string> forty_seven_files() {
  std::vector<std::string> names;
  // Two padded digits make i = 46 give Data/f46.dat, the name the extraction event is expected to
  // carry.
  for (int i = 0; i < 47; ++i) names.push_back(fmt::format("Data/f{:02}.dat", i));
  return names;
}

TEST_F(DriverTest, FinishedDownloadRunsEveryPhaseWithItsEventsAndLogLines) {
  // The whole package lies under its partial name, so no bytes are left to transfer, yet the run
  // still reports the end of a download (the event at 70). With the package under its final name
  // that event does not appear, as the next test shows.
  place_package(client_tar(forty_seven_files()), "cliente.tar.zst.part");
  test::write_file(target() / "Desinstalar Ky Arvendel.exe", "old uninstaller");

  ASSERT_EQ(run(), "Completado");

  const auto events = emitter_.recorded.events();
  std::vector<std::string> seen;
  // Name and payload become one string, so a single ElementsAre checks the events, their order,
  // their values and the order of the keys inside each payload.
  for (const auto& event : events) seen.push_back(event.name + " " + event.payload.dump());
  const std::string extracting = "\"status\":\"DESCOMPRIMIENDO CLIENTE... POR FAVOR ESPERE\"";
  EXPECT_THAT(seen, ElementsAre(
      R"(install-progress {"progress":70.0,"status":"DESCARGA COMPLETADA. PREPARANDO CLIENTE...","speed":"INICIANDO DESCOMPRESIÓN"})",
      "install-progress {\"progress\":72.0," + extracting + ",\"speed\":\"INICIANDO MOTOR ZSTANDARD EXTREMO\"}",
      R"(fichero-extrayendo "Data/f46.dat")",
      // The small package is read whole at once: its bytes, not its 50 of
      // 15,000 entries, make the figure.
      "install-progress {\"progress\":98.0," + extracting +
          ",\"speed\":\"DESCOMPRESIÓN ZSTANDARD ACTIVADA (MÁXIMA VELOCIDAD)\"}",
      R"(install-progress {"progress":99.0,"status":"INTEGRANDO CLIENTE CON WINDOWS...","speed":""})",
      R"(install-progress {"progress":100.0,"status":"¡FORJA COMPLETADA CON ÉXITO!","speed":""})"));
  EXPECT_THAT(log(), ElementsAre("INICIANDO INSTALADOR - KY ARVENDEL", "Ruta objetivo: " + target().string(),
                                 fmt::format("Servidor Cloudflare disponible. Paquete remoto: {} bytes.", package_.size()),
                                 "Descarga completada al 100%", "Paquete de Cloudflare descargado completamente.",
                                 "Iniciando fase de descompresión ZStandard.",
                                 "Launcher.exe fue validado correctamente antes de finalizar la instalación.",
                                 "Descompresión completada. Archivo .zst eliminado temporalmente.",
                                 "Versión del cliente registrada: 5.1", "INSTALACIÓN COMPLETADA CON ÉXITO."));

  // The package and the old in-folder uninstaller are gone; the client,
  // the deployed uninstaller, the shortcut, the entry and the manifest are there.
  EXPECT_FALSE(fs::exists(package_path()));
  EXPECT_FALSE(fs::exists(target() / "cliente.tar.zst.part"));
  EXPECT_FALSE(fs::exists(target() / "Desinstalar Ky Arvendel.exe"));
  EXPECT_EQ(test::read_file(target() / "Launcher.exe"), "launcher bytes");
  EXPECT_EQ(test::read_file(uninstaller_path()), program_);
  // The newline at the end pins the whole value; without it a longer path that merely starts with
  // the target would match as well.
  EXPECT_THAT(test::read_file(shortcut_path()), ::testing::HasSubstr("Path=" + target().string() + "\n"));
  EXPECT_EQ(registered("InstallLocation"), target().string());
  EXPECT_EQ(registered("DisplayIcon"), (target() / "Main.ico").string());
  EXPECT_EQ(registered("UninstallString"), "\"" + uninstaller_path().string() + "\"");
  const auto manifest = records::read_version_manifest(target());
  ASSERT_TRUE(manifest);
  EXPECT_EQ(manifest->client_version, "5.1");
  auto expected = forty_seven_files();
  // 49 names from 50 archive entries: the Data/ folder itself is not listed. The manifest is in
  // byte order, so the two programs are added here and the list is sorted again, which moves
  // Launcher.exe and Main.exe behind the Data/ names.
  expected.insert(expected.begin(), {"Launcher.exe", "Main.exe"});
  std::ranges::sort(expected);
  EXPECT_EQ(manifest->installed_files, expected);
}

TEST_F(DriverTest, CompletePackageOnDiskIsNotDownloadedAgainAndIsGoneAfterwards) {
  place_package(client_tar());

  ASSERT_EQ(run(), "Completado");

  EXPECT_EQ(server_.requests().size(), 1u);  // the size, nothing else
  // The statuses begin with the extraction: nothing was downloaded, so there is no status about a
  // finished download.
  EXPECT_THAT(statuses(), ElementsAre("DESCOMPRIMIENDO CLIENTE... POR FAVOR ESPERE", "INTEGRANDO CLIENTE CON WINDOWS...",
                                      "¡FORJA COMPLETADA CON ÉXITO!"));
  EXPECT_THAT(log(), Contains("Descarga completada al 100%"));
  EXPECT_FALSE(fs::exists(package_path()));
}

TEST_F(DriverTest, PauseAndAbortRaisedBeforeTheRunHaveNoEffect) {
  place_package(client_tar());
  // Both flags are raised before the run, which has to clear them at its start. Only flags raised
  // while it is running may count; the abort test further down raises its flag from inside an
  // event for that reason.
  control_.pause.store(true);
  control_.abort.store(true);

  // A pause still standing would hold the extraction forever; an abort would
  // end it at the first entry.
  EXPECT_EQ(run(), "Completado");
  EXPECT_FALSE(control_.pause.load());
}

// One request that must be turned down, with the exact text the caller gets. An empty previous
// means that no earlier folder was given at all.
struct RefusedStart {
  std::string name;
  std::string mode;
  std::optional<std::string> previous;
  std::string text;
};
// GoogleTest finds this through argument-dependent lookup, so it has to stay in the namespace of
// RefusedStart. Without it the parameter would be printed as raw bytes when a case fails.
void PrintTo(const RefusedStart& param, std::ostream* out) {
  *out << "mode \"" << param.mode << "\"" << (param.previous ? ", previous " + *param.previous : "") << " -> refused";
}

class RefusedStartTest : public DriverTest, public ::testing::WithParamInterface<RefusedStart> {};

TEST_P(RefusedStartTest, NothingIsCreatedOrAsked) {
  const auto& param = GetParam();
  const auto result = run(param.mode, param.previous);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), param.text);
  // The parent is checked, not just the target: a refusal has to come before any folder is
  // created, before the server is asked for the size and before the first event.
  EXPECT_FALSE(fs::exists(target().parent_path()));
  EXPECT_THAT(server_.requests(), IsEmpty());
  EXPECT_THAT(emitter_.recorded.events(), IsEmpty());
}

// The name field becomes the end of the test name, so it must be unique within the suite and hold
// only letters, digits or underscores. The repair row needs no preparation: the target does not
// exist in this test, so there is no manifest to find.
INSTANTIATE_TEST_SUITE_P(
    Modes, RefusedStartTest,
    ::testing::Values(
        RefusedStart{"CapitalLetter", "Clean", {}, std::string(invalid_mode_text)},
        RefusedStart{"LeadingSpace", " clean", {}, std::string(invalid_mode_text)},
        RefusedStart{"Empty", "", {}, std::string(invalid_mode_text)},
        RefusedStart{"RepairWithoutManifest", "repair", {},
                     "La reparación limpia requiere un registro válido de Ky Arvendel 5.1."},
        RefusedStart{"UpdateWithoutPrevious", "update", {}, "No se recibió la ubicación de la versión anterior."}),
    [](const auto& info) { return info.param.name; });

TEST_F(DriverTest, FolderThatCannotBeCreatedEndsTheRunUnlogged) {
  // A regular file takes the place of a folder on the way to the target, so creating the target
  // fails with "not a directory", which is error 20 on Linux. The log is kept inside the target,
  // so at this point there is no place for it either.
  test::write_file(home_.home() / "Juegos", "a file where the folder should be");

  const auto result = run();

  ASSERT_FALSE(result);
  EXPECT_THAT(result.error(), StartsWith("Error de creación de directorio: "));
  EXPECT_THAT(result.error(), ::testing::EndsWith(" (os error 20)"));
  EXPECT_THAT(server_.requests(), IsEmpty());
}

TEST_F(DriverTest, CleanRepairEmptiesTheFolderButThePackageBeforeUnpacking) {
  place_package(client_tar({"Data/new.dat"}));
  test::write_file(target() / "Old.dll", "old");
  fs::create_directories(target() / "Data/old");
  test::write_file(target() / "Data/old/a.bmd", "old");
  // A repair is refused when the target holds no valid manifest, so one has to be written before
  // the run can get as far as emptying the folder.
  ASSERT_TRUE(records::write_version_manifest(target(), std::vector<std::string>{"Old.dll", "Data/old/a.bmd"}));
  std::set<std::string> at_extraction;
  emitter_.on_event = [&](std::string_view, const Json& payload) {
    // The event at 72 comes after the old content is removed and before the first entry is
    // unpacked, so the names taken here show what the repair left. The check for an object is
    // needed because fichero-extrayendo carries a bare string, which has no progress to look up.
    if (payload.is_object() && payload["progress"] == 72.0) at_extraction = names_in(target());
  };

  ASSERT_EQ(run("repair"), "Completado");

  EXPECT_THAT(at_extraction, ElementsAre("cliente.tar.zst", "ky_installer_log.kyalog"));
  EXPECT_THAT(statuses(), Contains("ELIMINANDO LA INSTALACIÓN ANTERIOR...").Times(1));
  // The old log went with everything else; the new one starts at the repair.
  const auto lines = log();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.front(), "Reparación limpia: contenido anterior eliminado completamente.");
  // Old.dll and Data/old/a.bmd are absent: a repair starts the list afresh from the package,
  // whereas a clean installation over an old manifest keeps the old names, as the next test shows.
  EXPECT_THAT(records::read_version_manifest(target())->installed_files,
              ElementsAre("Data/new.dat", "Launcher.exe", "Main.exe"));
  EXPECT_FALSE(fs::exists(target() / "Data/old"));
}

TEST_F(DriverTest, CleanInstallationCarriesTheOldListSortedByBytesWithoutDuplicates) {
  auto tar = client_tar({"datos/a.txt", "Data/Item.bmd"});
  tar.file("Main.exe", "main again", 0755);  // listed twice in the archive
  place_package(tar);
  // Main.exe now comes from the package twice and from the old list once, and must end up in the
  // new list once. Old.dll is in the old list only; the test creates no such file, so its name can
  // come from nowhere but the manifest.
  ASSERT_TRUE(records::write_version_manifest(target(), std::vector<std::string>{"Old.dll", "Main.exe"}));

  ASSERT_EQ(run(), "Completado");

  // Byte order puts capitals before small letters, so datos/a.txt comes last, behind Old.dll. An
  // order that ignored case would place it directly after Data/Item.bmd.
  EXPECT_THAT(records::read_version_manifest(target())->installed_files,
              ElementsAre("Data/Item.bmd", "Launcher.exe", "Main.exe", "Old.dll", "datos/a.txt"));
}

// One way for a package to lack a usable launcher. The add function puts its own variant, or
// nothing, into an archive that already holds Main.exe; the flag picks which of the two error
// texts is expected.
struct BadLauncher {
  std::string name;
  std::function<void(test::TarBuilder&)> add;
  bool counts_as_missing;  // else: present but unusable
};
void PrintTo(const BadLauncher& param, std::ostream* out) {
  *out << "Launcher.exe " << (param.counts_as_missing ? "counts as missing" : "present but unusable");
}

class BadLauncherTest : public DriverTest, public ::testing::WithParamInterface<BadLauncher> {};

TEST_P(BadLauncherTest, EndsTheRunLoggedAndKeepsThePackageForTheNextRun) {
  // The archive is built by hand because client_tar brings a good Launcher.exe of its own.
  // Main.exe is included so that one case has a real file to link to.
  test::TarBuilder tar;
  tar.file("Main.exe", "main bytes", 0755);
  GetParam().add(tar);
  place_package(tar);

  const auto result = run();

  const auto launcher = (target() / "Launcher.exe").string();
  const auto text =
      GetParam().counts_as_missing
          ? fmt::format("El paquete no instaló Launcher.exe en la raíz del cliente ({}): No such file or directory (os error 2)",
                        launcher)
          : fmt::format("El paquete de Cloudflare contiene un Launcher.exe inválido en {}.", launcher);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), text);
  EXPECT_EQ(log().back(), text);
  // The launcher is checked before the package is deleted, so a failure here leaves the archive
  // byte for byte as it was. Moving the deletion ahead of the check would break this.
  EXPECT_EQ(test::read_file(package_path()), package_);
  EXPECT_THAT(statuses(), Not(Contains("INTEGRANDO CLIENTE CON WINDOWS...")));
  EXPECT_FALSE(fs::exists(uninstaller_path()));
  EXPECT_FALSE(fs::exists(manifest_path()));
}

// The two link cases fall on different sides. Following the dangling link finds nothing, so it
// reads like a missing file (error 2); the link to Main.exe does lead to a file, yet is refused as
// invalid because the entry is not a regular file itself.
INSTANTIATE_TEST_SUITE_P(
    Launchers, BadLauncherTest,
    ::testing::Values(
        BadLauncher{"Empty", [](test::TarBuilder& tar) { tar.file("Launcher.exe", "", 0755); }, false},
        BadLauncher{"Folder", [](test::TarBuilder& tar) { tar.dir("Launcher.exe/").file("Launcher.exe/a", "x"); }, false},
        // A link to a good file still is not the launcher itself.
        BadLauncher{"LinkToTheClient", [](test::TarBuilder& tar) { tar.symlink("Launcher.exe", "Main.exe"); }, false},
        BadLauncher{"Missing", [](test::TarBuilder&) {}, true},
        BadLauncher{"DanglingLink", [](test::TarBuilder& tar) { tar.symlink("Launcher.exe", "nowhere.exe"); }, true}),
    [](const auto& info) { return info.param.name; });

// One integration step made to fail. The order is uninstaller, shortcut, registration, manifest,
// so the two flags say how far the run came: false and false means the first step failed, true and
// true means the third did.
struct BrokenStep {
  std::string name;
  std::string variable;  // pointed below a regular file
  std::string text_start;
  bool uninstaller_deployed;
  bool shortcut_made;
};
void PrintTo(const BrokenStep& param, std::ostream* out) {
  *out << param.variable << " below a file -> uninstaller " << (param.uninstaller_deployed ? "deployed" : "not deployed")
       << ", shortcut " << (param.shortcut_made ? "made" : "not made");
}

class BrokenIntegrationTest : public DriverTest, public ::testing::WithParamInterface<BrokenStep> {};

TEST_P(BrokenIntegrationTest, LaterStepsAreNotTakenAndNoManifestIsWritten) {
  const auto& param = GetParam();
  place_package(client_tar());
  test::write_file(home_.home() / "blocker", "not a folder");
  // No folder can be created below a regular file, so the step that uses this variable fails while
  // the steps before it still work. The object has to live until the end of the test, since the
  // override lasts only as long as it does.
  test::ScopedEnvironment broken(param.variable, (home_.home() / "blocker" / "below").string());

  const auto result = run();

  ASSERT_FALSE(result);
  EXPECT_THAT(result.error(), StartsWith(param.text_start));
  EXPECT_EQ(fs::exists(uninstaller_path()), param.uninstaller_deployed);
  EXPECT_EQ(fs::exists(shortcut_path()), param.shortcut_made);
  EXPECT_EQ(registered("InstallLocation"), std::nullopt);
  EXPECT_FALSE(fs::exists(manifest_path()));
  // A failed step does not undo earlier ones. The unpacked client stays, and in the registration
  // case so do the uninstaller and the shortcut. The missing manifest is what marks the
  // installation as unfinished.
  EXPECT_TRUE(fs::exists(target() / "Launcher.exe"));
  EXPECT_THAT(statuses(), Not(Contains("¡FORJA COMPLETADA CON ÉXITO!")));
  EXPECT_THAT(log(), Not(Contains("INSTALACIÓN COMPLETADA CON ÉXITO.")));
}

INSTANTIATE_TEST_SUITE_P(
    Steps, BrokenIntegrationTest,
    ::testing::Values(
        BrokenStep{"Uninstaller", "LOCALAPPDATA", "No se pudo preparar el desinstalador: ", false, false},
        BrokenStep{"Shortcut", "XDG_DESKTOP_DIR", "No se pudo crear el acceso directo: ", true, false},
        BrokenStep{"Registration", "XDG_CONFIG_HOME", "Windows no pudo crear la entrada de desinstalación (código ",
                   true, true}),
    [](const auto& info) { return info.param.name; });

TEST_F(DriverTest, ASystemThatReportsNoFolderForTheUninstallerOrTheShortcutEndsTheRun) {
  // The uninstaller is deployed before the desktop is looked up. A missing desktop therefore
  // leaves an uninstaller behind, while a missing local folder stops the run before there is one.
  const struct {
    const char* missing;
    std::string error;
    bool uninstaller_deployed;
  } cases[] = {
      {"local application data", "Windows no informó la carpeta local del usuario.", false},
      {"desktop", "Windows no informó la ubicación del escritorio.", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.missing);
    // Removes any uninstaller an earlier row deployed, so that the check for its absence does not
    // depend on the order of the rows.
    fs::remove_all(home_.home() / "AppData");
    place_package(client_tar());
    auto context = this->context();
    // The flag does double duty: besides being the expectation, it selects which lookup reports
    // nothing. A new row has to respect that link.
    if (c.uninstaller_deployed) {
      context.desktop_folder = [] { return std::optional<fs::path>(); };
    } else {
      context.local_app_data = [] { return std::optional<fs::path>(); };
    }
    // Called directly instead of through run(), so that the altered context is the one used.
    const auto result = run_installation(InstallRequest{target().string(), "clean", std::nullopt}, context);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), c.error);
    EXPECT_EQ(fs::exists(uninstaller_path()), c.uninstaller_deployed);
    EXPECT_FALSE(fs::exists(manifest_path()));
  }
}

TEST_F(DriverTest, EveryStepUsesTheRunsConfigurationNotTheProcesssOne) {
  // The run installs 7.3 while the process-wide configuration says 5.1: the
  // uninstaller folder, its configuration and the registration all name the
  // run's version, so the uninstaller later removes exactly what was written.
  config_.client_version = "7.3";
  place_package(client_tar());
  ASSERT_EQ(run().value_or(""), "Completado");
  // The version is part of the entry name, with its dot turned into an underscore: 7.3 gives
  // KyArvendel_7_3. The same name leads to the uninstaller's folder, is stored in its
  // configuration and names the registry key, so the three have to agree.
  const fs::path folder =
      records::uninstaller_folder(home_.home() / "AppData/Local", integration::uninstall_entry_name("7.3"));
  ASSERT_TRUE(fs::exists(folder / records::uninstaller_executable_name));
  const auto record = Json::parse(test::read_file(folder / records::uninstaller_config_name));
  EXPECT_EQ(record["registryKey"], "KyArvendel_7_3");
  EXPECT_EQ(record["clientVersion"], "7.3");
  EXPECT_TRUE(platform::current_user_registry().open_key(integration::uninstall_key_path("KyArvendel_7_3")));
  EXPECT_FALSE(fs::exists(uninstaller_path()));  // nothing under 5.1
}

TEST_F(DriverTest, ADamagedPackageIsDeletedWithItsPartialFilesSoTheNextRunDownloadsItAgain) {
  auto tar = client_tar();
  std::string damaged = test::zstd_compress(tar.finish());
  // The second byte belongs to the four-byte number that opens each Zstandard frame, so the
  // decoder rejects the file at once. It is overwritten in place, which keeps the length equal to
  // what the server reports; with another length the package would not pass for a complete one and
  // the extraction would not be reached.
  damaged[1] = '\0';  // no Zstandard frame any more, and the size still matches
  fs::create_directories(target());
  test::write_file(package_path(), damaged);
  // A leftover partial file next to the full package. It has to go too, otherwise the next run
  // could continue from it instead of starting over.
  test::write_file(target() / "cliente.tar.zst.part", "resto");
  // The answer to the question about the size. The damaged file was written by hand, so its length
  // has to be announced by hand as well.
  server_.answer({platform::HttpResponseHead{200, {}, damaged.size()}, {}});

  const auto result = run();

  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(),
            "El paquete descargado está dañado y se descargará de nuevo en el próximo intento. Detalle: "
            "Unknown frame descriptor");
  EXPECT_FALSE(fs::exists(package_path()));
  EXPECT_FALSE(fs::exists(target() / "cliente.tar.zst.part"));
  EXPECT_THAT(log(), Contains("Paquete dañado eliminado; se descargará de nuevo en el próximo intento."));
}

// A package that breaks one of the installer's rules fails alike on every
// copy of it: the player reads that the release cannot be installed and the
// studio must publish it again, and the package stays, so that trying again
// downloads nothing and ends with the same words (no loop of downloads).
TEST_F(DriverTest, ABrokenReleaseSaysTheStudioMustPublishItAgainAndIsNeverDownloadedAgain) {
  // Unlike the damaged package above, these are intact as files and fail on their content or on
  // their frame settings, so another copy would fail in the same way. In the third case client_tar
  // already holds a folder Data, and data/a.txt differs from it only in case.
  const struct {
    std::string name;
    std::string package;
    std::string detail;
  } cases[] = {
      {"a .. component", test::zstd_compress(client_tar().file("../evil.txt", "x").finish()),
       "El paquete contiene una ruta insegura: ../evil.txt"},
      {"a device name", test::zstd_compress(client_tar().file("Data/CON.txt", "x").finish()),
       "El paquete contiene una ruta insegura: Data/CON.txt"},
      {"names one folder takes for one", test::zstd_compress(client_tar().file("data/a.txt", "x").finish()),
       "El paquete contiene dos nombres que Windows toma por el mismo archivo: Data y data/a.txt"},
      {"a window above the decoder's limit", test::zstd_compress(client_tar().finish(), 3, 28),
       "Frame requires too much memory for decoding"},
  };
  for (const auto& c : cases) {
    // Each case starts without the package, log and unpacked files of the one before; the log
    // checks below would otherwise also see lines from earlier cases.
    fs::remove_all(target());
    place_compressed(c.package);
    for (int attempt = 1; attempt <= 2; ++attempt) {
      // The server keeps its requests across attempts and cases, so each run is measured against
      // the count just before it.
      const std::size_t asked_before = server_.requests().size();
      const auto result = run();
      ASSERT_FALSE(result) << c.name;
      EXPECT_EQ(result.error(), fmt::format(fmt::runtime(broken_release_text), c.detail)) << c.name;
      EXPECT_EQ(result.error().kind(), FailureKind::broken_release) << c.name;
      EXPECT_EQ(test::read_file(package_path()), c.package) << c.name;
      // The size and nothing else: the package on disk is used again.
      ASSERT_EQ(server_.requests().size(), asked_before + 1) << c.name;
      EXPECT_EQ(server_.requests().back().method, "HEAD") << c.name;
      // The second attempt asks for the size again and needs an answer of its own. After it no
      // further run uses this package, so nothing more is queued.
      if (attempt == 1) server_.answer({platform::HttpResponseHead{200, {}, c.package.size()}, {}});
    }
    EXPECT_THAT(log(), Contains("Error fatal en descompresión: " + c.detail)) << c.name;
    EXPECT_EQ(log().back(), "Paquete conservado: ninguna descarga nueva de esta publicación lo haría instalable.");
    // From inside the target, ../evil.txt would land beside it, in the parent folder, so that is
    // where its absence is checked.
    EXPECT_FALSE(fs::exists(target().parent_path() / "evil.txt"));
  }
}

TEST_F(DriverTest, AbortDuringExtractionAnswersAbortedAndKeepsThePackage) {
  place_package(client_tar());
  emitter_.on_event = [this](std::string_view, const Json& payload) {
    // Raised from inside the run, because an abort set beforehand is cleared at the start. The
    // event at 72 comes before the first entry, so the extraction stops with nothing unpacked and
    // Launcher.exe must be absent afterwards.
    if (payload.is_object() && payload["progress"] == 72.0) control_.abort.store(true);
  };

  const auto result = run();

  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind(), FailureKind::aborted);
  EXPECT_EQ(result.error(), transfer::transfer_aborted_text);
  EXPECT_EQ(log().back(), "Extracción abortada por el usuario.");
  EXPECT_FALSE(fs::exists(target() / "Launcher.exe"));
  EXPECT_TRUE(fs::exists(package_path()));
}

TEST_F(DriverTest, FaultInTheExtractionWorkerEndsTheRunWithItsDescription) {
  place_package(client_tar());
  // Stands in for the real extraction and throws instead of returning a failure. The run has to
  // turn the exception into an ordinary error that carries its what() text.
  extract_ = [](EventEmitter&, const fs::path&, platform::File, RunControl&,
                const extraction::ExtractTiming&) -> Outcome<std::vector<std::string>> {
    throw std::runtime_error("disco desaparecido");
  };

  const auto result = run();

  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "La descompresión terminó de forma inesperada: disco desaparecido");
  // That log line belongs to failures the extraction returns, as in the broken release cases; a
  // thrown fault goes a separate way and leaves the package on disk.
  EXPECT_THAT(log(), Not(Contains(StartsWith("Error fatal en descompresión"))));
  EXPECT_TRUE(fs::exists(package_path()));
}

TEST_F(DriverTest, TransferFailureEndsTheRunBeforeTheExtraction) {
  // Answers are used in order: the first tells the size, 1000 bytes, and the second meets the
  // download request. No package is on disk here, so the run cannot skip the transfer.
  server_.answer({platform::HttpResponseHead{200, {}, 1000}, {}});
  server_.answer({platform::HttpResponseHead{500, {}, std::nullopt}, {}});

  const auto result = run();

  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "El servidor devolvió HTTP 500 al iniciar la descarga.");
  // Not even the event at 70 is sent, since it announces a finished download.
  EXPECT_THAT(statuses(), IsEmpty());
  EXPECT_THAT(log(), Not(Contains("Iniciando fase de descompresión ZStandard.")));
}
}  // namespace
}  // namespace ky::pipeline
