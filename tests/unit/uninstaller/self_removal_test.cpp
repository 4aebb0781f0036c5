// Host only: it checks the host's restart-time deletion list and file modes.
// The uninstaller's removal of itself: what the hand-over asks of the system,
// and when the cleanup copy removes a folder and when it refuses.
#include "uninstaller/self_removal.h"

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/temp_dir.h"
#include "removal/path_removal.h"

namespace ky::test {
namespace {

namespace fs = std::filesystem;

// Records each path asked for and then refuses, so tests can compare the requests in order while
// code that depended on the request succeeding would be noticed.
class RecordingDeletion final : public platform::DelayedDeletion {
 public:
  Outcome<void> schedule_delete_on_reboot(const fs::path& path) override {
    paths.push_back(path);
    return fail("Acceso denegado. (os error 5)");  // ignored by every caller
  }
  std::vector<fs::path> paths;
};

// Stands in for starting a process: it notes the request and runs nothing. A start that is told to
// fail is recorded all the same.
class RecordingLauncher final : public platform::BackgroundLauncher {
 public:
  Outcome<void> start_hidden(const fs::path& executable, std::span<const Argument> arguments,
                             const fs::path& working_folder) override {
    // The arguments arrive as a view of the caller's storage, so they are copied for checks made
    // after the hand-over has returned.
    starts.push_back({executable, {arguments.begin(), arguments.end()}, working_folder});
    // Looked up at the moment of the start, because after a failed start the copy is deleted
    // before the test regains control.
    copy_existed = fs::exists(executable);
    if (failure) return fail(*failure);
    return {};
  }
  struct Start {
    fs::path executable;
    std::vector<Argument> arguments;
    fs::path working_folder;
  };
  std::vector<Start> starts;
  bool copy_existed = false;
  std::optional<std::string> failure;
};

// Creates the two things the cleanup mode looks for in a deployed uninstaller, its configuration
// and its program. The text \"programa\" lets a test recognise a copy of that program. An existing
// folder is accepted, so tests can deploy again after a removal.
fs::path deploy(const fs::path& folder) {
  fs::create_directories(folder);
  write_file(folder / "uninstall_config.json", "{}");
  write_file(folder / "Desinstalar Ky Arvendel.exe", "programa");
  return folder;
}

class HandOverTest : public ::testing::Test {
 protected:
  // By default the running program is the deployed uninstaller; another path plays a tool that
  // hosts the procedure. The result refers to the fixture's recorders, so what the hand-over asks
  // can be read from them afterwards.
  uninstaller::HandOverSystem system(std::optional<fs::path> executable = std::nullopt) {
    return {.executable = executable.value_or(folder_ / "Desinstalar Ky Arvendel.exe"),
            .temporary = temporary_,
            .process_id = 4242,
            .deletion = deletion_,
            .launcher = launcher_};
  }

  TempDir dir_;
  fs::path folder_ = deploy(dir_ / "KyArvendel_5_1");
  // Creates the folder while the fixture is being built, so dir_ has to be declared above it.
  fs::path temporary_ = [this] {
    fs::create_directories(dir_ / "tmp");
    return dir_ / "tmp";
  }();
  RecordingDeletion deletion_;
  RecordingLauncher launcher_;

  // The folders the hand-over made in the temporary folder.
  std::vector<fs::path> made_folders() const {
    // Files are listed too, so an empty answer means that the temporary folder holds nothing at
    // all, and a test that planted a file has to filter.
    std::vector<fs::path> found;
    for (const auto& entry : fs::directory_iterator(temporary_)) found.push_back(entry.path());
    return found;
  }
};

TEST_F(HandOverTest, StartsACopyInCleanupModeAndLeavesNothingOfTheFolderToTheRestart) {
  // A file planted under the copy's old, predictable name is never run.
  write_file(temporary_ / "ky-arvendel-uninstaller-cleanup-4242.exe", "de otro usuario");
  ASSERT_TRUE(uninstaller::hand_over_self_removal(folder_, system()));
  EXPECT_EQ(read_file(temporary_ / "ky-arvendel-uninstaller-cleanup-4242.exe"), "de otro usuario");

  // The copy lies in a new folder only this user can enter.
  fs::path own;
  // The planted file is in the same listing, so folders alone are considered.
  for (const auto& made : made_folders()) {
    if (fs::is_directory(made)) own = made;
  }
  ASSERT_FALSE(own.empty());
  EXPECT_TRUE(own.filename().string().starts_with("ky-arvendel-limpieza-4242-")) << own;
  EXPECT_EQ(fs::status(own).permissions(), fs::perms::owner_all);
  const fs::path copy_ = own / "ky-arvendel-uninstaller-cleanup-4242.exe";

  // Asked at restart, the folder's files would be lost to a reinstallation
  // of the same version made before it.
  EXPECT_TRUE(deletion_.paths.empty());
  // Has to be fatal, since the lines below read the first recorded start.
  ASSERT_EQ(launcher_.starts.size(), 1u);
  EXPECT_EQ(launcher_.starts[0].executable, copy_);
  const std::vector<platform::BackgroundLauncher::Argument> arguments = {"--ky-uninstaller-cleanup",
                                                                         folder_.native()};
  EXPECT_EQ(launcher_.starts[0].arguments, arguments);
  // The copy works from the temporary folder, not from the one it must delete: Windows does not
  // let a folder go while it is a process's working folder.
  EXPECT_EQ(launcher_.starts[0].working_folder, temporary_);
  EXPECT_EQ(read_file(copy_), "programa");
}

TEST_F(HandOverTest, ACopyThatCannotStartIsDeletedWithItsFolderAndTheHandOverStillSucceeds) {
  launcher_.failure = "No se encuentra el archivo. (os error 2)";
  ASSERT_TRUE(uninstaller::hand_over_self_removal(folder_, system()));
  // Shows that the copy had been made before the start failed, so the empty temporary folder below
  // means it was deleted and not that it never existed.
  EXPECT_TRUE(launcher_.copy_existed);
  EXPECT_TRUE(made_folders().empty());
  EXPECT_TRUE(deletion_.paths.empty());
}

TEST_F(HandOverTest, WithoutACopyNothingIsStartedOrAsked) {
  fs::remove(folder_ / "Desinstalar Ky Arvendel.exe");
  ASSERT_TRUE(uninstaller::hand_over_self_removal(folder_, system()));
  EXPECT_TRUE(launcher_.starts.empty());
  EXPECT_TRUE(deletion_.paths.empty());

  auto no_temporary = system();
  no_temporary.temporary.reset();
  // Puts the program back, so that the unknown temporary folder is the one remaining reason for
  // not starting a copy.
  deploy(folder_);
  ASSERT_TRUE(uninstaller::hand_over_self_removal(folder_, no_temporary));
  EXPECT_TRUE(launcher_.starts.empty());
}

TEST_F(HandOverTest, AnUnknownExecutableIsTheAnswerAndNothingIsAsked) {
  auto unknown = system();
  // The executable's path can itself be an error. The hand-over passes that message on unchanged,
  // before it asks the system for anything.
  unknown.executable = fail("No se pudo localizar el desinstalador: Acceso denegado. (os error 5)");
  const auto answer = uninstaller::hand_over_self_removal(folder_, unknown);
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), "No se pudo localizar el desinstalador: Acceso denegado. (os error 5)");
  EXPECT_TRUE(deletion_.paths.empty());
  EXPECT_TRUE(launcher_.starts.empty());
}

TEST_F(HandOverTest, AToolHostingTheProcedureHandsOverTheDeployedUninstallerNotItself) {
  const fs::path tool = dir_ / "bin" / "kyctl";
  fs::create_directories(tool.parent_path());
  write_file(tool, "herramienta");
  ASSERT_TRUE(uninstaller::hand_over_self_removal(folder_, system(tool)));
  ASSERT_EQ(launcher_.starts.size(), 1u);
  // The contents tell which program was copied: the deployed uninstaller holds \"programa\", the
  // tool \"herramienta\".
  EXPECT_EQ(read_file(launcher_.starts[0].executable), "programa");
  EXPECT_TRUE(fs::exists(tool));
}

// Copies earlier cleanups left where the restart-time deletion was refused.
TEST_F(HandOverTest, StaleCleanupCopiesOfEarlierRunsAreSweptAndNothingElse) {
  // The first two names carry the cleanup prefix and the third does not. One of the two gets a
  // file and the other stays empty, so the sweep has to manage both.
  for (const char* folder : {"ky-arvendel-limpieza-17-0000abcd", "ky-arvendel-limpieza-18-0000beef", "otra-cosa"}) {
    fs::create_directories(temporary_ / folder);
  }
  write_file(temporary_ / "ky-arvendel-limpieza-17-0000abcd" / "ky-arvendel-uninstaller-cleanup-17.exe", "viejo");
  write_file(temporary_ / "ky-arvendel-limpieza-nota.txt", "no es una carpeta");
  // The file bears a cleanup copy's name but lies in a folder that does not, so the sweep must go
  // by the folder's name.
  write_file(temporary_ / "otra-cosa" / "ky-arvendel-uninstaller-cleanup-19.exe", "ajeno");
  ASSERT_TRUE(uninstaller::hand_over_self_removal(folder_, system()));
  EXPECT_FALSE(fs::exists(temporary_ / "ky-arvendel-limpieza-17-0000abcd"));
  EXPECT_FALSE(fs::exists(temporary_ / "ky-arvendel-limpieza-18-0000beef"));
  EXPECT_TRUE(fs::exists(temporary_ / "ky-arvendel-limpieza-nota.txt"));
  EXPECT_TRUE(fs::exists(temporary_ / "otra-cosa" / "ky-arvendel-uninstaller-cleanup-19.exe"));
  ASSERT_EQ(launcher_.starts.size(), 1u);
  // The new copy's folder has the same prefix as the swept ones and must survive the sweep of its
  // own run.
  EXPECT_TRUE(fs::exists(launcher_.starts[0].executable));
}

class CleanupModeTest : public ::testing::Test {
 protected:
  // The guard function reads the fixture when it is called, so a test may flip installer_running_
  // between runs. An empty remove_tree leaves the removal to the mode itself, and five attempts
  // with a pause of one millisecond keep the retries short.
  uninstaller::CleanupSystem system() {
    return {.executable = own_copy_,
            .uninstallers = uninstallers_,
            .program_data = program_data_,
            .installer_guard = [this]() -> Outcome<std::unique_ptr<platform::InstanceGuard>> {
              // Counts requests, not successes, so a test can also prove that the guard was never
              // asked for.
              ++guards_taken_;
              // A null guard inside a successful outcome means that an installer already holds it;
              // this is an answer, not an error.
              if (installer_running_) return std::unique_ptr<platform::InstanceGuard>();
              return std::unique_ptr<platform::InstanceGuard>(std::make_unique<HeldGuard>());
            },
            .working_folder = std::nullopt,  // the test process stays where it is
            .deletion = deletion_,
            .remove_tree = {},
            .timing = {.attempts = 5, .pause = std::chrono::milliseconds(1)}};
  }

  // Passes the switch and the folder as the command line would. The folder stays text, so trailing
  // separators reach the mode untouched.
  int run(const std::string& folder, const uninstaller::CleanupSystem& with) {
    const std::string_view args[] = {uninstaller::cleanup_switch, folder};
    return uninstaller::run_cleanup_mode(args, with);
  }
  int run(const fs::path& folder) { return run(folder.string(), system()); }

  // Only the copy's own deletion at restart was asked for.
  void expect_only_own_deletion_asked() {
    // Compares the whole list, so a second request or a repeated one fails as well.
    EXPECT_EQ(deletion_.paths, std::vector<fs::path>{own_copy_});
  }

  IsolatedHome home_;
  // Each path below builds on the ones above it, and some initialisers create folders, so the
  // order of these members matters.
  fs::path local_ = home_.home() / "AppData" / "Local";
  fs::path uninstallers_ = local_ / "KyArvendel" / "Uninstallers";
  fs::path target_ = deploy(uninstallers_ / "KyArvendel_5_1");
  // A path alone; the fixture creates no file there. Its folder lacks the cleanup prefix, so the
  // mode asks for the file and not for the folder around it.
  fs::path own_copy_ = home_.home() / "tmp" / "ky-arvendel-uninstaller-cleanup-4242.exe";
  // The placed loader and the installer's browser data.
  fs::path program_data_ = make_program_data(local_ / "Ky Arvendel");
  bool installer_running_ = false;
  int guards_taken_ = 0;
  RecordingDeletion deletion_;

  class HeldGuard final : public platform::InstanceGuard {
   public:
    void answer_raise_requests(std::function<bool()>) override {}
  };
  // Puts files several levels down, so the data goes away only through a recursive removal.
  static fs::path make_program_data(const fs::path& folder) {
    fs::create_directories(folder / "WebView2Loader");
    fs::create_directories(folder / "WebView2" / "instalador" / "EBWebView");
    write_file(folder / "WebView2Loader" / "ab12.dll", "MZ");
    write_file(folder / "WebView2" / "instalador" / "EBWebView" / "Local State", "{}");
    return folder;
  }
};

TEST_F(CleanupModeTest, TheLastInstallationTakesTheWindowsDataAlongUnlessAnInstallerRuns) {
  // An installer counts as running from the start, yet the first run does not ask: while another
  // installation is left the data stays anyway, and the guard count remains 0.
  installer_running_ = true;
  const fs::path other = deploy(uninstallers_ / "KyArvendel_4_0");
  EXPECT_EQ(run(target_), 0);
  EXPECT_TRUE(fs::exists(program_data_ / "WebView2Loader" / "ab12.dll")) << "another installation is left";
  EXPECT_EQ(guards_taken_, 0);

  // This was the last installation, so the guard is requested once. It comes back null and the
  // data stays for the running installer.
  EXPECT_EQ(run(other), 0);
  EXPECT_TRUE(fs::exists(program_data_ / "WebView2Loader" / "ab12.dll")) << "an installer runs and uses it";
  EXPECT_EQ(guards_taken_, 1);

  installer_running_ = false;
  // The first run removed this folder, so it is deployed again to be the last installation once
  // more, now with the guard free.
  deploy(target_);
  EXPECT_EQ(run(target_), 0);
  EXPECT_FALSE(fs::exists(uninstallers_));
  EXPECT_FALSE(fs::exists(program_data_));
  EXPECT_TRUE(fs::exists(local_));
  // With nothing left to remove, the installer's guard is not even asked for.
  const int asked = guards_taken_;
  deploy(target_);
  EXPECT_EQ(run(target_), 0);
  EXPECT_EQ(guards_taken_, asked);
}

TEST_F(CleanupModeTest, ACopyInItsOwnFolderAsksForThatFolderAloneAndSweepsOlderCopies) {
  auto with = system();
  const fs::path temporary = home_.home() / "tmp";
  const fs::path own = temporary / "ky-arvendel-limpieza-4242-0badf00d";
  with.executable = own / "ky-arvendel-uninstaller-cleanup-4242.exe";
  fs::create_directories(own);
  fs::create_directories(temporary / "ky-arvendel-limpieza-17-0000abcd");
  // The running copy has to exist on disk, or the check that the sweep spared it would prove
  // nothing.
  write_file(*with.executable, "en marcha");
  write_file(temporary / "ky-arvendel-limpieza-17-0000abcd" / "ky-arvendel-uninstaller-cleanup-17.exe", "viejo");
  // With a working folder given, the run may move the whole test process there. The old one is put
  // back afterwards, so that later tests do not start from a folder that is about to disappear.
  with.working_folder = temporary;
  const fs::path before = fs::current_path();
  EXPECT_EQ(run(target_.string(), with), 0);
  fs::current_path(before);
  // The order matters: deletions at restart happen in the order they were asked for, and a folder
  // goes only if it is already empty.
  EXPECT_EQ(deletion_.paths, (std::vector<fs::path>{*with.executable, own}));
  EXPECT_TRUE(fs::exists(*with.executable));
  EXPECT_FALSE(fs::exists(temporary / "ky-arvendel-limpieza-17-0000abcd"));
}

TEST_F(CleanupModeTest, TheUninstallersFolderFollowsLocalAppData) {
  EXPECT_EQ(uninstaller::uninstallers_folder(), uninstallers_);
  EXPECT_EQ(uninstaller::cleanup_copy_name(17), "ky-arvendel-uninstaller-cleanup-17.exe");
}

TEST_F(CleanupModeTest, RemovesTheFolderThenTheEmptiedUninstallersFolderAndItsParent) {
  for (const std::string suffix : {"", "/", "//"}) {
    // The previous round removed the folder and its parents, so each spelling of the path starts
    // from a fresh deployment.
    deploy(target_);
    deletion_.paths.clear();
    EXPECT_EQ(run(target_.string() + suffix, system()), 0);
    EXPECT_FALSE(fs::exists(target_)) << suffix;
    // The removal climbs two levels, through the uninstallers folder and its parent, and stops
    // below the local application data folder.
    EXPECT_FALSE(fs::exists(uninstallers_));
    EXPECT_FALSE(fs::exists(local_ / "KyArvendel"));
    EXPECT_TRUE(fs::exists(local_));
    expect_only_own_deletion_asked();
  }
}

TEST_F(CleanupModeTest, AnotherInstallationsUninstallerKeepsTheSharedFolders) {
  const fs::path other = deploy(uninstallers_ / "KyArvendel_4_0");
  EXPECT_EQ(run(target_), 0);
  EXPECT_FALSE(fs::exists(target_));
  EXPECT_TRUE(fs::exists(other / "Desinstalar Ky Arvendel.exe"));
}

TEST_F(CleanupModeTest, RefusesEveryFolderThatIsNotADeployedUninstallersAndDeletesNothing) {
  const fs::path outside = deploy(home_.home() / "Otros" / "KyArvendel_5_1");
  // Relies on a host file system that tells case apart; there this is a second folder beside
  // target_, not the same one.
  const fs::path wrong_case = deploy(uninstallers_ / "kyarvendel_5_1");
  // Lies inside target_, which is itself a valid folder, so accepting the nearest valid parent
  // would also be caught.
  const fs::path nested = deploy(uninstallers_ / "KyArvendel_5_1" / "KyArvendel_5_1");
  const fs::path no_config = deploy(uninstallers_ / "KyArvendel_5_2");
  fs::remove(no_config / "uninstall_config.json");
  const fs::path program_is_folder = deploy(uninstallers_ / "KyArvendel_5_3");
  fs::remove(program_is_folder / "Desinstalar Ky Arvendel.exe");
  fs::create_directory(program_is_folder / "Desinstalar Ky Arvendel.exe");
  // Resolves to target_, which would be accepted if named directly. The refusal therefore rests on
  // how the path is written, not on where it leads.
  const std::string dotted = (uninstallers_ / ".." / "Uninstallers" / "KyArvendel_5_1").string();

  auto unknown_uninstallers = system();
  unknown_uninstallers.uninstallers.reset();
  const struct {
    std::string name;
    std::vector<std::string> folder_args;  // empty: the switch alone
    uninstaller::CleanupSystem with;
  } cases[] = {
      {"outside the uninstallers folder", {outside.string()}, system()},
      {"prefix in another case", {wrong_case.string()}, system()},
      {"one level too deep", {nested.string()}, system()},
      {"no uninstall_config.json", {no_config.string()}, system()},
      {"the program is a folder", {program_is_folder.string()}, system()},
      {"a path through ..", {dotted}, system()},
      {"relative", {"KyArvendel_5_1"}, system()},
      {"the uninstallers folder itself", {uninstallers_.string()}, system()},
      {"no local application data", {target_.string()}, unknown_uninstallers},
      {"the switch alone", {}, system()},
  };
  for (const auto& c : cases) {
    deletion_.paths.clear();
    std::vector<std::string_view> args = {uninstaller::cleanup_switch};
    for (const auto& arg : c.folder_args) args.push_back(arg);
    // A refusal also ends with 0, so the exit code says nothing; the recorded requests and the
    // folders on disk show what happened.
    EXPECT_EQ(uninstaller::run_cleanup_mode(args, c.with), 0) << c.name;
    EXPECT_EQ(deletion_.paths, std::vector<fs::path>{own_copy_}) << c.name;
    // All the folders are checked after each case, in case one argument led to the removal of
    // another's folder. They are tested for the program's name because no_config has no
    // configuration, and existence holds for the program that is a folder too.
    for (const auto& folder : {outside, wrong_case, nested, no_config, program_is_folder}) {
      EXPECT_TRUE(fs::exists(folder / "Desinstalar Ky Arvendel.exe")) << c.name << ": " << folder;
    }
    EXPECT_TRUE(fs::exists(target_ / "uninstall_config.json")) << c.name;
  }
}

TEST_F(CleanupModeTest, AFolderLinkGoesAsALinkAndWhatItPointsToStays) {
  const fs::path elsewhere = deploy(home_.home() / "Elsewhere");
  // Makes room for the link, which takes the exact name of a deployed uninstaller's folder and so
  // passes as one.
  fs::remove_all(target_);
  fs::create_directory_symlink(elsewhere, target_);
  EXPECT_EQ(run(target_), 0);
  // Asks about the link itself. Following it would answer for the folder it points to.
  EXPECT_FALSE(fs::exists(fs::symlink_status(target_)));
  EXPECT_TRUE(fs::exists(elsewhere / "uninstall_config.json"));
  EXPECT_TRUE(fs::exists(elsewhere / "Desinstalar Ky Arvendel.exe"));
}

TEST_F(CleanupModeTest, RetriesWhileTheFirstProcessStillHoldsItsFiles) {
  struct Case {
    std::string name;
    int locked_attempts;       // failures before the folder can go
    bool vanishes_on_failure;  // someone else removes it meanwhile
    int expected_attempts;
    bool removed;
  };
  // With five attempts allowed, three failures mean success on the fourth, and a hundred mean
  // giving up after the fifth. In the last row the first attempt reports a failure although the
  // folder is gone, so the mode must look again and stop at one.
  const Case cases[] = {
      {"released after three attempts", 3, false, 4, true},
      {"never released", 100, false, 5, false},
      {"gone after a failed attempt", 100, true, 1, true},
  };
  for (const auto& c : cases) {
    deploy(target_);
    int attempts = 0;
    auto with = system();
    // Takes the place of the mode's own removal. It counts through references to locals, which
    // outlive the run, and once the planned failures are used up it hands over to the real
    // removal.
    with.remove_tree = [&](const fs::path& path) -> Outcome<void> {
      ++attempts;
      if (attempts <= c.locked_attempts) {
        if (c.vanishes_on_failure) fs::remove_all(path);
        return fail("El proceso no tiene acceso al archivo porque está siendo utilizado. (os error 32)");
      }
      return removal::remove_path_tree(path);
    };
    // Giving up is no failure for the caller either: the exit code stays 0 while the folder is
    // left behind.
    EXPECT_EQ(run(target_.string(), with), 0) << c.name;
    EXPECT_EQ(attempts, c.expected_attempts) << c.name;
    EXPECT_EQ(fs::exists(target_), !c.removed) << c.name;
    // The shared folders go only once they are empty.
    EXPECT_EQ(fs::exists(uninstallers_), !c.removed) << c.name;
  }
}

}  // namespace
}  // namespace ky::test
