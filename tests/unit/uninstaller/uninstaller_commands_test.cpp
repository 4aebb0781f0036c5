// The uninstaller's four commands: what get_app_mode folds in, the busy and
// completed flags, and the argument rules of the table.
#include "uninstaller/uninstaller_commands.h"

#include <condition_variable>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "uninstall_fixture.h"
#include "support/host_only.h"

namespace ky::uninstaller {
namespace {

// Holds the job at its first event until the test lets it go.
class GateEmitter final : public EventEmitter {
 public:
  // Only the first event blocks, and it does so on the thread that emits it, which stops the job
  // in mid-run. entered_ is never reset, so later events return at once, whether the gate is open
  // or not.
  void emit(std::string_view, const Json&) noexcept override {
    std::unique_lock lock(mutex_);
    if (entered_) return;
    entered_ = true;
    // The notification goes out while the mutex is still held. The test thread can go on only once
    // the wait below has released it, so by then the job is parked at the gate.
    changed_.notify_all();
    changed_.wait(lock, [this] { return open_; });
  }
  // Returns at once if the job has already emitted. A job that ends without emitting anything
  // would leave the caller waiting here for good.
  void wait_until_entered() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return entered_; });
  }
  // open_ changes under the mutex so that the job cannot test it, find it false and then miss the
  // notification before it sleeps.
  void open() {
    const std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool entered_ = false;
  bool open_ = false;
};

class UninstallerCommands : public InstallationTest {
 protected:
  // The commands work on the fixture's own flags_, so a test can read the busy and completed state
  // after a call. The hand-over lambda captures this, so a context must not outlive its fixture.
  UninstallerCommandContext context(EventEmitter& emitter) {
    return {.folder = uninstaller(),
            .emitter = emitter,
            .flags = flags_,
            .self_removal =
                [this](const fs::path& folder) -> Outcome<void> {
                  // The hand-over is only recorded, so finishing in a test starts no real removal
                  // of the uninstaller's folder.
                  handed_over_.push_back(folder);
                  return {};
                },
            .timing = timing_};
  }

  UninstallerFlags flags_;
  std::vector<fs::path> handed_over_;
};

TEST_F(UninstallerCommands, WithoutConfigurationTheModeSaysSoAndTheOthersFail) {
  auto commands = context(emitter_);
  const auto mode = uninstaller_app_mode(commands);
  EXPECT_EQ(records::to_json(mode), Json::parse(R"({"mode": "uninstall", "targetPath": "Configuración no disponible",
      "version": null, "trackedFiles": 0, "estimatedSizeBytes": 0, "hasManifest": false, "registrationOnly": false,
      "orphanedRegistrations": 0, "createdFolder": false})"));

  const auto table = uninstaller_command_table(commands);
  const auto info = (*table.accept("get_runtime_installer_info", Json::object()))->body(Json::object());
  ASSERT_FALSE(info);
  EXPECT_TRUE(info.error().text().starts_with("No se pudo leer la configuración del desinstalador: ")) << info.error();
  const auto started = start_uninstallation({true, false}, commands);
  EXPECT_EQ(error_of(started), info.error());
  EXPECT_FALSE(flags_.busy.load());

  commands.folder = fail("No se pudo identificar la carpeta del desinstalador.");
  EXPECT_EQ(uninstaller_app_mode(commands).target_path, "Configuración no disponible");
}

TEST_F(UninstallerCommands, TheModeOfAnInstallationCountsWhatIsThere) {
  KY_HOST_ONLY("it counts the stale entries of a hive isolated under HOME, while Windows counts the real user's");
  install({{"Launcher.exe", "lanzador"}, {"Data/Item.bmd", "objetos"}, {"Data/Borrado.bmd", "x"}});
  write_manifest({"Launcher.exe", "Data/Item.bmd", "Data/Borrado.bmd", "../fuera.txt"});
  fs::remove(target() / "Data/Borrado.bmd");  // deleted by hand: not counted
  put_file(home_.home() / "fuera.txt", "no cuenta");
  register_entry("KyArvendel_4_0", home_.home() / "Juegos" / "Cliente 4.0");

  const auto mode = uninstaller_app_mode(context(emitter_));
  EXPECT_EQ(mode.mode, "uninstall");
  EXPECT_EQ(mode.target_path, path_to_utf8_lossy(fs::canonical(target())));
  EXPECT_EQ(mode.version, "5.1");
  EXPECT_EQ(mode.tracked_files, 2u);
  EXPECT_EQ(mode.estimated_size_bytes, 15u);
  EXPECT_TRUE(mode.has_manifest);
  EXPECT_FALSE(mode.registration_only);
  EXPECT_EQ(mode.orphaned_registrations, 1u);
  EXPECT_TRUE(mode.created_folder);
}

// The page offers to remove the whole folder only when the uninstallation
// would: both records must say the installer made it.
TEST_F(UninstallerCommands, TheModeSaysWhetherTheWholeFolderWouldGo) {
  struct Case {
    bool in_config;
    bool in_manifest;
    bool whole_folder;
  };
  for (const auto c : {Case{true, true, true}, Case{true, false, false}, Case{false, true, false}}) {
    created_folder_ = c.in_manifest;
    install({{"Launcher.exe", "lanzador"}});
    auto record = config();
    record.created_folder = c.in_config;
    write_config(record);
    EXPECT_EQ(uninstaller_app_mode(context(emitter_)).created_folder, c.whole_folder)
        << c.in_config << " " << c.in_manifest;
  }
}

TEST_F(UninstallerCommands, AFolderDeletedByHandIsARegistrationOnly) {
  KY_HOST_ONLY("it counts the stale entries of a hive isolated under HOME, while Windows counts the real user's");
  install({{"Launcher.exe", "lanzador"}});
  fs::remove_all(target());
  const auto mode = uninstaller_app_mode(context(emitter_));
  EXPECT_EQ(records::to_json(mode), (Json{{"mode", "uninstall"},
                                        {"targetPath", path_to_utf8_lossy(target())},
                                        {"version", "5.1"},
                                        {"trackedFiles", 0},
                                        {"estimatedSizeBytes", 0},
                                        {"hasManifest", false},
                                        {"registrationOnly", true},
                                        {"orphanedRegistrations", 0},
                                        {"createdFolder", false}}));
}

TEST_F(UninstallerCommands, InstallerInfoComesFromTheConfiguration) {
  install({{"Launcher.exe", "lanzador"}});
  auto commands = context(emitter_);
  const auto table = uninstaller_command_table(commands);
  // A command without arguments takes null as well as the empty object that the other tests pass.
  EXPECT_EQ(*(*table.accept("get_runtime_installer_info", nullptr))->body(nullptr),
            Json::parse(R"({"clientVersion": "5.1", "downloadUrl": "", "displayName": "Ky Arvendel - Episodio 5.1",
                            "defaultInstallFolder": "", "publisher": "Comunidad Arvendel"})"));
}

TEST_F(UninstallerCommands, ASecondStartWhileTheFirstRunsIsRefused) {
  install({{"Launcher.exe", "lanzador"}});
  GateEmitter gate;
  auto commands = context(gate);
  // It starts as a failure, so a job that never stored its result would fail the assertion after
  // the join.
  Outcome<UninstallSummary> first = fail("sin terminar");
  // The job writes first and uses commands and gate by reference. All three are declared before
  // the thread, and first is read only after join, so there is no race on it.
  std::thread job([&] { first = start_uninstallation({true, false}, commands); });
  gate.wait_until_entered();

  // These two checks are EXPECT and not ASSERT: leaving the test here would destroy a thread that
  // is still joinable, which ends the whole process.
  EXPECT_EQ(error_of(start_uninstallation({true, false}, commands)), "Ya hay una desinstalación en curso.");
  EXPECT_EQ(error_of(finish_uninstallation(commands)), "La desinstalación todavía no ha terminado.");
  gate.open();
  job.join();
  ASSERT_TRUE(first) << first.error();
  EXPECT_FALSE(flags_.busy.load());
  EXPECT_TRUE(flags_.completed.load());

  // After a success another start is not refused: nothing is left but the
  // (already removed) registration.
  const auto again = start_uninstallation({false, false}, commands);
  ASSERT_TRUE(again) << again.error();
  // The summary equals a default one, so the second run reports nothing removed.
  EXPECT_EQ(*again, UninstallSummary{});
}

TEST_F(UninstallerCommands, FinishHandsOverOnlyAfterASuccessfulRun) {
  install({{"Launcher.exe", "lanzador"}});
  auto commands = context(emitter_);
  EXPECT_EQ(error_of(finish_uninstallation(commands)), "La desinstalación todavía no ha terminado.");
  EXPECT_TRUE(handed_over_.empty());

  // error_of gives an empty text for a success. The rest of the test needs the completed state, so
  // a failed run stops it here.
  ASSERT_EQ(error_of(start_uninstallation({true, false}, commands)), "");
  const auto table = uninstaller_command_table(commands);
  // Finishing has no result of its own, which the table passes on as JSON null.
  EXPECT_EQ(*(*table.accept("finish_uninstallation", Json::object()))->body(Json::object()), Json(nullptr));
  EXPECT_EQ(handed_over_, std::vector<fs::path>{uninstaller()});

  // The completed state outlasts the first finish, so a second call reaches the hand-over again,
  // and the error of the hand-over comes back unchanged.
  commands.self_removal = [](const fs::path&) -> Outcome<void> { return fail("No se pudo localizar el desinstalador: x"); };
  EXPECT_EQ(error_of(finish_uninstallation(commands)), "No se pudo localizar el desinstalador: x");
}

TEST_F(UninstallerCommands, TheTableHasTheFourCommandsWithBooleanArguments) {
  auto commands = context(emitter_);
  const auto table = uninstaller_command_table(commands);
  EXPECT_EQ(table.names(), (std::vector<std::string>{"finish_uninstallation", "get_app_mode",
                                                     "get_runtime_installer_info", "start_uninstallation"}));
  EXPECT_EQ(error_of(table.accept("start_installation", Json::object())), "Comando no registrado: start_installation");
  EXPECT_EQ(error_of(table.accept("start_uninstallation", Json{{"removeUntrackedData", true}})),
            "Falta el argumento cleanupOrphanedRegistrations del comando start_uninstallation.");
  // The text "true" is not converted: only a JSON boolean passes.
  EXPECT_EQ(error_of(table.accept("start_uninstallation",
                                  Json{{"removeUntrackedData", "true"}, {"cleanupOrphanedRegistrations", false}})),
            "El argumento removeUntrackedData del comando start_uninstallation debe ser true o false.");
  const auto accepted =
      table.accept("start_uninstallation", Json{{"removeUntrackedData", false}, {"cleanupOrphanedRegistrations", true}});
  ASSERT_TRUE(accepted) << accepted.error();
  // Accepting has run nothing yet, since body is not called. The uninstallation is marked for the
  // background because it can take long.
  EXPECT_EQ((*accepted)->runs_on, bridge::RunsOn::background);
}

}  // namespace
}  // namespace ky::uninstaller
