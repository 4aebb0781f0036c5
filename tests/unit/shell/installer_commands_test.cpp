// Host only: it expects the host's default folder under an isolated HOME, with '/' in the paths.
#include "shell/installer_commands.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <atomic>
#include <future>
#include <sstream>
#include <thread>
#include <vector>

#include "fakes/recording_emitter.h"
#include "pipeline/installation_driver.h"
#include "integration/system_probes.h"
#include "records/version_manifest.h"
#include "shell/installation_state.h"
#include "bridge/dispatcher.h"
#include "support/temp_dir.h"

namespace ky::shell {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;

// Every field that the expected records below spell out is set here, so those literals hold
// whatever default_config() returns.
config::RuntimeInstallerConfig release_52() {
  auto config = config::default_config();
  config.client_version = "5.2";
  config.download_url = "https://cdn.example.com/Cliente_52.tar.zst";
  config.display_name = "Ky Arvendel - Episodio 5.2";
  config.default_install_folder = "Ky Arvendel - Cliente 5.2";
  config.publisher = "Arvendel";
  // The page never sees it (get_runtime_installer_info below).
  config.package_sha256 = std::string(64, 'a');
  return config;
}

// The table with everything it touches recorded: the flags, the events,
// the client builds and the process ends.
class InstallerCommandsTest : public ::testing::Test {
 protected:
  // The hooks capture this, and the context takes control_, emitter_ and config_ from the fixture.
  // All hooks are set before the table is built, and each test gets a fresh fixture, so the
  // recordings start empty.
  InstallerCommandsTest() {
    InstallerCommandContext context{control_, emitter_, config_, {}};
    // Notes which form was asked for and then fails, so a command that needs a client stops here
    // with "Sin red." and no connection is opened.
    context.build_client = [this](bool ipv4_only) -> Outcome<std::unique_ptr<platform::HttpsClient>> {
      builds_.push_back(ipv4_only);
      return fail("Sin red.");
    };
    // Short enough to keep the suite fast; the abort test measures that at least this long passes.
    context.timing.abort_grace = std::chrono::milliseconds(30);
    // Records the status instead of ending the process, so abort_app returns to the test and its
    // effects can be checked.
    context.end_process = [this](int status) { ends_.push_back(status); };
    table_ = installer_command_table(context);
  }

  // Runs the body directly on the test's thread, whatever its runs_on says. A refusal by accept
  // gets the "refused: " prefix, so an expected failure without it proves that the body itself ran
  // and failed.
  Outcome<Json> call(std::string_view name, const Json& args = Json::object()) {
    auto command = table_.accept(name, args);
    if (!command) return fail("refused: " + command.error());
    return (*command)->body(args);
  }

  // Declaration order matters: members are destroyed in reverse, so table_ goes first, while the
  // objects its hooks refer to still exist.
  test::IsolatedHome home_;
  test::TempDir dir_;
  RunControl control_;
  test::RecordingEmitter emitter_;
  const config::RuntimeInstallerConfig config_ = release_52();
  // One entry for each client build, holding its ipv4_only flag; empty means no command tried to
  // build one.
  std::vector<bool> builds_;
  std::vector<int> ends_;
  bridge::CommandTable table_;
};

TEST_F(InstallerCommandsTest, RegistersExactlyTheInstallerCommandsWithTheirThreads) {
  EXPECT_THAT(table_.names(),
              UnorderedElementsAre("get_app_mode", "get_runtime_installer_info", "get_default_path", "check_disk_space",
                                   "get_required_space_dynamic", "check_hardware_profile", "check_installed_client",
                                   "get_update_target_path", "get_install_target", "start_installation",
                                   "pause_installation", "resume_installation", "abort_app", "launch_client",
                                   "get_installation_state", "wait_installation"));
  const Json args = {{"targetPath", "x"}, {"installationMode", "clean"}, {"existingTargetPath", "x"}};
  std::vector<std::string> background;
  for (const auto& name : table_.names()) {
    auto command = table_.accept(name, args);
    ASSERT_TRUE(command) << name << ": " << command.error();
    if ((*command)->runs_on == bridge::RunsOn::background) background.push_back(name);
  }
  EXPECT_THAT(background, ElementsAre("get_required_space_dynamic", "start_installation", "wait_installation"));
}

// Sends whole requests through the dispatcher, then checks that no recorder, flag or folder shows
// a trace of them.
TEST_F(InstallerCommandsTest, RefusedCallsRunNoBody) {
  const std::string target = (dir_ / "nuevo").string();
  struct Case {
    Json request;
    std::string error;
  };
  // An absent "args" counts as an empty object, while an array is refused. Null for a required
  // text is a wrong type rather than a missing argument; only an optional one such as
  // previousTargetPath may be null. The two uninstallation names are simply unknown to this table.
  const Case cases[] = {
      {{{"cmd", "abort_app"}, {"args", Json::object()}}, "Falta el argumento targetPath del comando abort_app."},
      {{{"cmd", "abort_app"}}, "Falta el argumento targetPath del comando abort_app."},
      {{{"cmd", "abort_app"}, {"args", {{"targetPath", nullptr}}}},
       "El argumento targetPath del comando abort_app debe ser un texto."},
      {{{"cmd", "start_installation"}, {"args", {{"targetPath", target}}}},
       "Falta el argumento installationMode del comando start_installation."},
      {{{"cmd", "start_installation"},
        {"args", {{"targetPath", target}, {"installationMode", Json::array({"clean"})}}}},
       "El argumento installationMode del comando start_installation debe ser un texto."},
      {{{"cmd", "start_installation"},
        {"args", {{"targetPath", target}, {"installationMode", "clean"}, {"previousTargetPath", 3}}}},
       "El argumento previousTargetPath del comando start_installation debe ser un texto o null."},
      {{{"cmd", "get_required_space_dynamic"}, {"args", Json::array()}},
       "Los argumentos del comando get_required_space_dynamic deben ser un objeto."},
      {{{"cmd", "get_update_target_path"}, {"args", {{"targetPath", target}}}},
       "Falta el argumento existingTargetPath del comando get_update_target_path."},
      {{{"cmd", "launch_client"}, {"args", {{"targetPath", 1}}}},
       "El argumento targetPath del comando launch_client debe ser un texto."},
      {{{"cmd", "check_disk_space"}}, "Falta el argumento targetPath del comando check_disk_space."},
      {{{"cmd", "start_uninstallation"}}, "Comando no registrado: start_uninstallation"},
      {{{"cmd", "finish_uninstallation"}}, "Comando no registrado: finish_uninstallation"},
  };
  int spawned = 0;
  // Counts the work without running it. Some of the refused commands are background ones, so a
  // count of zero shows that arguments are checked before a thread is asked for.
  const auto spawn = [&spawned](std::function<void()>) { ++spawned; };
  for (const auto& c : cases) {
    std::string answer;
    // The callback writes to a local that is read on the next line, so a refusal has to be
    // answered before dispatch returns.
    bridge::dispatch(table_, c.request.dump(), [&answer](std::string text) { answer = std::move(text); }, spawn);
    EXPECT_EQ(Json::parse(answer)["error"], c.error) << c.request.dump();
  }
  EXPECT_EQ(spawned, 0);
  EXPECT_TRUE(ends_.empty());
  EXPECT_FALSE(control_.abort.load());
  EXPECT_TRUE(builds_.empty());
  EXPECT_TRUE(emitter_.events().empty());
  EXPECT_FALSE(fs::exists(target));
}

TEST_F(InstallerCommandsTest, AnswersTheConstantAndConfiguredRecords) {
  EXPECT_EQ(call("get_app_mode")->dump(),
            R"({"mode":"install","targetPath":"","version":null,"trackedFiles":0,"estimatedSizeBytes":0,)"
            R"("hasManifest":false,"registrationOnly":false,"orphanedRegistrations":0,"createdFolder":false})");
  // Extra keys are ignored.
  EXPECT_EQ(call("get_runtime_installer_info", {{"schemaVersion", 1}})->dump(),
            R"({"clientVersion":"5.2","downloadUrl":"https://cdn.example.com/Cliente_52.tar.zst",)"
            R"("displayName":"Ky Arvendel - Episodio 5.2","defaultInstallFolder":"Ky Arvendel - Cliente 5.2",)"
            R"("publisher":"Arvendel"})");
  EXPECT_EQ(*call("get_default_path"), (home_.home() / "Juegos").string() + "/Ky Arvendel - Cliente 5.2");
}

TEST_F(InstallerCommandsTest, DelegatedCommandsUseTheTablesConfigurationAndClient) {
  ASSERT_TRUE(records::write_version_manifest(
      dir_.path(), records::ClientVersionManifest{.product = "Ky Arvendel", .client_version = " 5.2 ",
                                                   .installer_version = "5.2", .installed_at_unix = 1,
                                                   .installed_files = {}}));
  EXPECT_EQ(call("check_installed_client", {{"targetPath", dir_.path().string()}})->dump(),
            R"({"installed":true,"version":"5.2","currentVersion":"5.2","sameVersion":true})");

  EXPECT_EQ(call("get_required_space_dynamic"), fail("Sin red."));
  EXPECT_THAT(builds_, ElementsAre(false));

  EXPECT_EQ(call("get_update_target_path", {{"existingTargetPath", "relativa"}}),
            fail("No se pudo localizar la instalación que se va a actualizar."));
  EXPECT_EQ(call("launch_client", {{"targetPath", dir_.path().string()}}),
            fail("No se encontró Launcher.exe en " + (dir_ / "Launcher.exe").string()));
  // The free space of the nearest folder that exists, in GB, as statvfs
  // counts it before and after (give or take 16 MiB that other programs
  // write meanwhile).
  const double before = static_cast<double>(fs::space(dir_.path()).available);
  const auto space = call("check_disk_space", {{"targetPath", (dir_ / "a" / "b").string()}});
  const double after = static_cast<double>(fs::space(dir_.path()).available);
  ASSERT_TRUE(space && space->is_number_float()) << (space ? space->dump() : space.error().text());
  const double slack = 16.0 * 1024 * 1024;
  ASSERT_GT(std::min(before, after), 1073741824.0) << "too little free space to tell the units apart";
  EXPECT_GE(space->get<double>() * 1073741824.0, std::min(before, after) - slack);
  EXPECT_LE(space->get<double>() * 1073741824.0, std::max(before, after) + slack);
  EXPECT_EQ(call("check_hardware_profile"), Json(integration::check_hardware_profile()));
}

// Each command is a set, not a toggle: a second pause leaves the flag raised, and one resume
// clears it however many pauses came before.
TEST_F(InstallerCommandsTest, PauseAndResumeOnlyMoveThePauseFlag) {
  EXPECT_EQ(call("pause_installation"), Json(nullptr));
  EXPECT_TRUE(control_.pause.load());
  EXPECT_EQ(call("pause_installation"), Json(nullptr));
  EXPECT_TRUE(control_.pause.load());
  EXPECT_EQ(call("resume_installation"), Json(nullptr));
  EXPECT_FALSE(control_.pause.load());
  EXPECT_FALSE(control_.abort.load());
  EXPECT_TRUE(ends_.empty());
}

TEST_F(InstallerCommandsTest, AbortRaisesTheFlagWakesAPauseAndEndsWithZeroAfterTheGrace) {
  // The pause has to be raised first, or the last check, that abort clears it, would pass without
  // proving anything.
  ASSERT_TRUE(call("pause_installation"));
  const auto started = std::chrono::steady_clock::now();
  (void)call("abort_app", {{"targetPath", "no se usa"}});
  // Only a lower bound is checked, against the 30 ms set in the constructor; a busy machine may
  // take longer.
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(30));
  EXPECT_THAT(ends_, ElementsAre(0));
  EXPECT_TRUE(control_.abort.load());
  EXPECT_FALSE(control_.pause.load());
}

// The mode is refused on purpose: the run stops early, yet the flags must already be down, so
// clearing them comes before the mode check. Otherwise an abort left from an earlier run would
// still be raised for the next one.
TEST_F(InstallerCommandsTest, AnInstallationStartsByClearingTheFlagsLeftFromBefore) {
  control_.pause = true;
  control_.abort = true;
  const auto target = dir_ / "nuevo";
  // "Clean" is a text, so accept lets it through, and the body refuses it because of the capital
  // letter. The expected failure has no "refused: " prefix, which confirms where it came from.
  const auto answer = call("start_installation", {{"targetPath", target.string()},
                                                  {"installationMode", "Clean"},
                                                  {"previousTargetPath", nullptr}});
  EXPECT_EQ(answer, fail(std::string(pipeline::invalid_mode_text)));
  EXPECT_FALSE(control_.pause.load());
  EXPECT_FALSE(control_.abort.load());
  EXPECT_FALSE(fs::exists(target));
  EXPECT_TRUE(builds_.empty());
}

}  // namespace
}  // namespace ky::shell

namespace ky::shell {
namespace {

// A render process that died makes the window reload the page while the
// installation runs on: the reloaded page finds that one (its folder, its
// progress, its end) and a second start is refused, never run into the same
// folder.
TEST(InstallerOneInstallation, ASecondStartIsRefusedWhileOneRunsAndTheStateTellsWhereAndHowItEnds) {
  test::IsolatedHome home;
  test::TempDir dir;
  RunControl control;
  test::RecordingEmitter emitter;
  const auto config = release_52();
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> building;
  std::atomic<int> builds{0};
  InstallerCommandContext context{control, emitter, config, {}};
  context.build_client = [&](bool) -> Outcome<std::unique_ptr<platform::HttpsClient>> {
    if (builds.fetch_add(1) == 0) building.set_value();
    released.wait();
    return fail("Sin red.");
  };
  context.end_process = [](int) {};
  const auto table = installer_command_table(context);
  const auto call = [&table](std::string_view name, const Json& args = Json::object()) {
    auto command = table.accept(name, args);
    EXPECT_TRUE(command) << name;
    return (*command)->body(args);
  };
  const std::string target = (dir / "cliente").string();
  const Json args = {{"targetPath", target}, {"installationMode", "clean"}, {"previousTargetPath", nullptr}};

  EXPECT_EQ(call("get_installation_state")->dump(), R"({"running":false,"targetPath":null,"progress":0,"speed":""})");
  EXPECT_EQ(call("wait_installation").error(), no_installation_text);

  auto first = std::async(std::launch::async, [&] { return call("start_installation", args); });
  building.get_future().wait();
  const Json other = {{"targetPath", (dir / "otra").string()}, {"installationMode", "clean"}};
  // Refused at once; one that starts instead waits with the first, and
  // fails here rather than hanging the test.
  auto second = std::async(std::launch::async, [&] { return call("start_installation", other); });
  if (second.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
    ADD_FAILURE() << "a second installation started while the first ran";
    release.set_value();
    first.get();
    second.get();
    return;
  }
  EXPECT_EQ(second.get().error(), installation_running_text);
  EXPECT_FALSE(fs::exists(dir / "otra"));
  const auto running = *call("get_installation_state");
  EXPECT_EQ(running["running"], true);
  EXPECT_EQ(running["targetPath"], target);
  auto waiting = std::async(std::launch::async, [&] { return call("wait_installation"); });

  release.set_value();
  const auto ended = first.get();
  ASSERT_FALSE(ended);
  EXPECT_EQ(waiting.get().error(), ended.error());
  EXPECT_EQ((*call("get_installation_state"))["running"], false);
  // Ended, it no longer stands in the way.
  EXPECT_NE(call("start_installation", other).error(), installation_running_text);
}

TEST(InstallerOneInstallation, TheStateKeepsTheLastProgressAndPassesEveryEventOn) {
  test::RecordingEmitter page;
  InstallationState state;
  ProgressKeeper keeper(page, state);
  keeper.emit(install_progress_event, to_json(InstallProgress{12.5, "x", "1.00 MB/s"}));
  EXPECT_EQ(state.snapshot()["progress"], 0) << "nothing is kept while no installation runs";
  ASSERT_TRUE(state.begin("C:/Juegos/K"));
  keeper.emit(install_progress_event, to_json(InstallProgress{40.0, "Descargando", "2.00 MB/s"}));
  keeper.emit(extracting_file_event, Json("Data/a.dat"));
  EXPECT_EQ(state.snapshot().dump(), R"({"running":true,"targetPath":"C:/Juegos/K","progress":40.0,"speed":"2.00 MB/s"})");
  EXPECT_EQ(page.events().size(), 3u);
  EXPECT_FALSE(state.begin("C:/Juegos/Otra"));
}

}  // namespace
}  // namespace ky::shell
