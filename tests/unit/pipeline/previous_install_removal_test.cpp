// Host only: it ends real processes with POSIX signals and sets the host's file modes.
// Clearing a folder for a clean repair on the host: links removed as links,
// read-only and hidden files deleted, the package kept, the client ended.
#include "pipeline/previous_install_removal.h"

#include <signal.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <set>

#include "common/path_key.h"
#include "common/text.h"
#include "fakes/fake_log_ports.h"
#include "fakes/planted_removal.h"
#include "fakes/recording_emitter.h"
#include "fakes/scripted_processes.h"
#include "pipeline/folder_rules.h"
#include "records/version_manifest.h"
#include "securelog/log_reader.h"
#include "securelog/secure_log.h"
#include "support/child_process.h"
#include "support/temp_dir.h"

namespace ky::pipeline {
namespace {

namespace fs = std::filesystem;
using test::read_file;

// A file with the folders on its way.
void write_file(const fs::path& path, std::string_view data) {
  // Creates the missing parents first, so nested names such as Data/Sub/readonly.txt can be
  // written into a folder that does not exist yet. Parents already there are accepted without
  // error.
  fs::create_directories(path.parent_path());
  test::write_file(path, data);
}

// Lists one level only and gives bare names, so a subfolder that survives shows up as its own
// name, such as "Data", whatever it still holds.
std::set<std::string> names_in(const fs::path& folder) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename().string());
  return names;
}

// Success becomes an empty string, so comparing with "" checks for success and prints the real
// error text when the comparison fails.
std::string error_of(const Outcome<void>& outcome) { return outcome ? std::string() : outcome.error().text(); }

using test::PlantedRemoval;

// GoogleTest builds a new fixture for each test, so each starts with its own home, outside folder
// and freshly filled client folder. Tests that loop over cases must reset the client folder
// themselves.
class RemovalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The files outside are written once, before the links to them are made. populate() does not
    // rewrite them, so damage done in one case of a loop stays visible in later ones.
    write_file(outside_ / "Guardado/partida.sav", "no tocar");
    write_file(outside_ / "nota.txt", "tampoco");
    populate();
  }

  // A client folder as a player leaves it: data, a read-only file, the
  // hidden log, leftovers, links out of the folder and a broken one.
  void populate() {
    // Expects the client folder to be absent or empty: creating a link throws when its name is
    // already taken. Callers that run this again call remove_all on the folder first.
    write_file(client_ / "Main.exe", "binario");
    write_file(client_ / "Data/Item.bmd", "datos");
    write_file(client_ / "Data/Sub/readonly.txt", "solo lectura");
    // The default option replaces the whole mode, which leaves 0440 with no write bit. POSIX would
    // still let the file be deleted, because deletion depends on the parent folder's mode, so the
    // tests check the unlocking step through PlantedRemoval.
    fs::permissions(client_ / "Data/Sub/readonly.txt", fs::perms::owner_read | fs::perms::group_read);
    write_file(client_ / "cliente.tar.zst", "paquete");
    write_file(client_ / "cliente.tar.zst.part", "resto");
    securelog::write_log_line(client_, "registro anterior");  // the real, hidden log
    // A removal that descended through this link would delete partida.sav in the outside folder.
    fs::create_directory_symlink(outside_ / "Guardado", client_ / "Data/Partidas");
    fs::create_symlink(outside_ / "nota.txt", client_ / "nota.lnk");
    // The target never exists. fs::exists follows links and would answer false here, so the link
    // can only be noticed by looking at the entry itself.
    fs::create_symlink(client_ / "no-existe", client_ / "roto.lnk");
    records::ClientVersionManifest manifest{.product = "Ky Arvendel", .client_version = "5.1"};
    // Product and version must match what the repair check accepts; the same manifest with version
    // 5.0 is refused. A failed ASSERT returns from populate() only, not from the test that called
    // it.
    ASSERT_TRUE(records::write_version_manifest(client_, manifest));
  }

  // Reads the files by their outside paths rather than through the links, so the check still works
  // once the links are gone.
  void expect_outside_untouched() {
    EXPECT_EQ(read_file(outside_ / "Guardado/partida.sav"), "no tocar");
    EXPECT_EQ(read_file(outside_ / "nota.txt"), "tampoco");
  }

  // Members are initialised in declaration order: client_ reads home_, and keep_ reads client_.
  // Reordering them would use an object before it is built.
  test::IsolatedHome home_;
  test::TempDir outside_;
  fs::path client_ = home_.home() / "Juegos/Cliente";
  // Passed only by tests that call empty_folder_except directly. A full clean repair chooses for
  // itself what to keep, and on success it removes the manifest as well.
  const std::vector<fs::path> keep_ = {client_ / "cliente.tar.zst", client_ / records::manifest_file_name};
};

TEST_F(RemovalTest, CleanRepairLeavesThePackageAndAFreshLog) {
  // The old log has to exist beforehand, otherwise finding a single line at the end would not show
  // that it was deleted.
  ASSERT_TRUE(fs::exists(client_ / securelog::log_file_name));
  test::RecordingEmitter emitter;
  ASSERT_EQ(error_of(run_clean_repair(client_, emitter, {.client_exit_wait = std::chrono::milliseconds(0)})), "");

  // The manifest is missing from the expected names on purpose: it was there at the start, and a
  // completed repair deletes it too.
  EXPECT_EQ(names_in(client_), (std::set<std::string>{"cliente.tar.zst", std::string(securelog::log_file_name)}));
  EXPECT_EQ(read_file(client_ / "cliente.tar.zst"), "paquete");
  expect_outside_untouched();

  const auto progress = emitter.progress();
  ASSERT_EQ(progress.size(), 1u);
  EXPECT_EQ(progress[0].progress, 71.0);
  EXPECT_EQ(progress[0].status, "ELIMINANDO LA INSTALACIÓN ANTERIOR...");
  EXPECT_EQ(progress[0].speed, "PREPARANDO REPARACIÓN LIMPIA");

  // The old log went with everything else; the new one starts with the repair.
  const auto log = securelog::read_secure_log(client_);
  ASSERT_TRUE(log) << log.error();
  // populate() logged "registro anterior", so a surviving old log would give two lines here
  // instead of one.
  ASSERT_EQ(log->size(), 1u);
  // Only the ending is compared, because the line begins with a prefix that closes with "]".
  EXPECT_TRUE((*log)[0].text.ends_with("] Reparación limpia: contenido anterior eliminado completamente."));
}

TEST_F(RemovalTest, CleanRepairRechecksTheFolderBeforeDeletingAnything) {
  records::ClientVersionManifest older{.product = "Ky Arvendel", .client_version = "5.0"};
  // Overwrites the 5.1 manifest from populate() with a 5.0 one, which is enough for the folder to
  // be refused.
  ASSERT_TRUE(records::write_version_manifest(client_, older));
  test::RecordingEmitter emitter;
  EXPECT_EQ(error_of(run_clean_repair(client_, emitter, {.client_exit_wait = std::chrono::milliseconds(0)})),
            "La carpeta no corresponde a una instalación registrada de Ky Arvendel 5.1.");
  EXPECT_TRUE(fs::exists(client_ / "Main.exe"));
  // A successful repair emits one progress event, so an empty list shows that the refusal came
  // before that point.
  EXPECT_TRUE(emitter.events().empty());
}

TEST_F(RemovalTest, LinksGoAsLinksAndReadOnlyFilesAreOpenedFirst) {
  PlantedRemoval removal;
  // Calls the clearing step by itself, without the folder check or the new log line. That is why
  // the manifest stays and the log is absent, the reverse of a full repair.
  ASSERT_EQ(error_of(removal::empty_folder_except(client_, keep_, {.files = removal})), "");
  EXPECT_EQ(names_in(client_), (std::set<std::string>{"cliente.tar.zst", std::string(records::manifest_file_name)}));
  expect_outside_untouched();

  // Directory iteration has no fixed order, so the recorded links are compared as a set. The flag
  // is true for the link to a folder and false for the link to a file and for the broken one.
  std::set<std::pair<fs::path, bool>> links(removal.links_removed.begin(), removal.links_removed.end());
  EXPECT_EQ(links, (std::set<std::pair<fs::path, bool>>{
                       {client_ / "Data/Partidas", true}, {client_ / "nota.lnk", false}, {client_ / "roto.lnk", false}}));
  // The mode seen at deletion is recorded for each file, so readonly.txt passes only if it was
  // given write permission first.
  for (const auto& [file, writable] : removal.files_removed) {
    EXPECT_TRUE(writable) << file;
  }
  EXPECT_EQ(removal.files_removed.size(), 5u);  // Main.exe, two data files, the part and the log
}

TEST_F(RemovalTest, KeptNamesMatchWhateverTheirCase) {
  // keep_ still holds the lower-case spellings. On a case-sensitive host these are different
  // names, so an exact comparison would delete both files.
  fs::rename(client_ / "cliente.tar.zst", client_ / "CLIENTE.TAR.ZST");
  fs::rename(client_ / records::manifest_file_name, client_ / "Ky_Arvendel_Version.JSON");
  ASSERT_EQ(error_of(removal::empty_folder_except(client_, keep_)), "");
  EXPECT_EQ(names_in(client_), (std::set<std::string>{"CLIENTE.TAR.ZST", "Ky_Arvendel_Version.JSON"}));
}

TEST_F(RemovalTest, VanishedPathsCountAsDeleted) {
  EXPECT_EQ(error_of(removal::remove_path(client_ / "nunca")), "");
  // Main.exe is a regular file, so a path below it fails with "not a directory" rather than "not
  // found". Both have to count as already deleted.
  EXPECT_EQ(error_of(removal::remove_path(client_ / "Main.exe/dentro")), "");
  PlantedRemoval removal;
  // Nothing with this name is on disk. Clearing must still succeed and leave just the package and
  // the manifest.
  removal.phantoms = {"ya-no-esta"};
  EXPECT_EQ(error_of(removal::empty_folder_except(client_, keep_, {.files = removal})), "");
  EXPECT_EQ(names_in(client_).size(), 2u);
}

// Each case makes one operation fail on one exact path and expects that failure's text as the
// result. Failures of different operations carry different prefixes, while a listing that breaks
// midway passes the system's text on unchanged.
TEST_F(RemovalTest, FirstFailureEndsTheRepairAndTheManifestStays) {
  const fs::path main_exe = client_ / "Main.exe";
  const fs::path data = client_ / "Data";
  struct Case {
    const char* scenario;
    std::string operation;
    fs::path path;
    std::string expected;
  };
  const std::string busy = "El proceso no tiene acceso al archivo porque está siendo utilizado por otro proceso. (os error 32)";
  const Case cases[] = {
      {"file held open", "file", main_exe, "No se pudo eliminar " + main_exe.string() + ": " + busy},
      {"entry unreadable", "attributes", main_exe, "No se pudo revisar " + main_exe.string() + ": " + busy},
      {"link kept", "link", client_ / "nota.lnk", "No se pudo eliminar el vínculo " + (client_ / "nota.lnk").string() + ": " + busy},
      {"folder unreadable", "list", data, "No se pudo leer " + data.string() + ": " + busy},
      {"listing broken", "next", data, busy},
      {"folder stays", "folder", data, "No se pudo eliminar " + data.string() + ": " + busy},
      {"top listing unreadable", "list", client_, "No se pudo leer " + client_.string() + ": " + busy},
      {"manifest held open", "file", client_ / records::manifest_file_name,
       "No se pudo eliminar " + (client_ / records::manifest_file_name).string() + ": " + busy},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.scenario);
    // The previous case stopped partway and left a half-emptied folder. remove_all deletes links
    // without following them, so the outside files survive this reset.
    fs::remove_all(client_);
    populate();
    PlantedRemoval removal;
    // Returning a text makes the operation fail with it, and nullopt lets it go ahead. Paths are
    // compared exactly, so the cases build theirs from client_, as the removal does.
    removal.fault = [&](std::string_view operation, const fs::path& path) -> std::optional<std::string> {
      if (operation == c.operation && path == c.path) return busy;
      return std::nullopt;
    };
    test::RecordingEmitter emitter;
    EXPECT_EQ(error_of(run_clean_repair(client_, emitter, {.client_exit_wait = std::chrono::milliseconds(0)},
                                        {.files = removal})),
              c.expected);
    expect_outside_untouched();
    // The repair can be started again.
    EXPECT_TRUE(fs::exists(client_ / records::manifest_file_name));
    // The folder check relies on the manifest, so the manifest has to outlast the other contents.
    // If it went earlier, a failure such as a held-open Main.exe would leave a folder that a
    // second attempt refuses.
    EXPECT_EQ(error_of(check_repair_folder(client_)), "");
  }
}

TEST_F(RemovalTest, ReadOnlyFileThatCannotBeOpenedUp) {
  const fs::path readonly = client_ / "Data/Sub/readonly.txt";
  PlantedRemoval removal;
  removal.fault = [&](std::string_view operation, const fs::path& path) -> std::optional<std::string> {
    if (operation == "unlock" && path == readonly) return "Acceso denegado. (os error 5)";
    return std::nullopt;
  };
  // The removal starts at Data, yet the error must name the file two levels down that could not be
  // unlocked. That file must still exist afterwards.
  EXPECT_EQ(error_of(removal::remove_path(client_ / "Data", {.files = removal})),
            "No se pudo habilitar la eliminación de " + readonly.string() + ": Acceso denegado. (os error 5)");
  EXPECT_TRUE(fs::exists(readonly));
}

TEST_F(RemovalTest, FoldersSwappedForLinksWhileTheRepairRunsAreNeverEmptiedThrough) {
  // The installation folder itself once the checks are done, and a folder
  // inside it once it was looked at: each is swapped for a link to the
  // player's folder elsewhere before the removal reaches into it.
  const fs::path moved = home_.home() / "Juegos/Cliente-movido";
  struct Case {
    const char* scenario;
    std::string operation;
    fs::path at;
    fs::path swapped;
  };
  const Case cases[] = {
      {"the installation folder", "list", client_, client_},
      {"a folder inside", "open", client_ / "Data", client_ / "Data"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.scenario);
    fs::remove_all(client_);
    // The folder moved aside by the previous case has to go, since a rename onto a non-empty
    // folder fails.
    fs::remove_all(moved);
    populate();
    PlantedRemoval removal;
    bool swapped = false;
    removal.before = [&](std::string_view operation, const fs::path& path) {
      // Acts once, just before the chosen operation on the chosen path. Without the flag, a later
      // match would try to rename the link that now stands there.
      if (swapped || operation != c.operation || path != c.at) return;
      fs::rename(c.swapped, moved);
      // The link takes the exact path the removal is about to use and leads to the folder holding
      // Guardado and nota.txt, so following it would delete them.
      fs::create_directory_symlink(outside_.path(), c.swapped);
      swapped = true;
    };
    test::RecordingEmitter emitter;
    (void)run_clean_repair(client_, emitter, {.client_exit_wait = std::chrono::milliseconds(0)},
                           {.files = removal});
    // Shows that the swap really happened; without it, finding the outside files untouched would
    // prove nothing. The repair's own result is ignored, as either outcome is acceptable here.
    EXPECT_TRUE(swapped);
    expect_outside_untouched();
    // Deletes the link itself, not its target, and does nothing if the removal already took it
    // away.
    fs::remove(c.swapped);
  }
}

// Scripted processes, with images in the form Windows reports them.
class ScriptedProcesses final : public platform::Processes {
 public:
  // A process's id is its position in the vector, so the expected ids in the test are indexes into
  // its table.
  struct Process {
    std::string name;
    Outcome<fs::path> image;
    bool opens = true;
  };
  std::optional<std::vector<Process>> processes;  // nullopt: the snapshot fails
  // Filled before the refusal is decided, so it also lists processes that could not be opened.
  std::vector<std::uint32_t> opened;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> terminated;  // id, exit code

  Outcome<std::vector<platform::ProcessEntry>> snapshot() override {
    if (!processes) return fail("Acceso denegado. (os error 5)");
    std::vector<platform::ProcessEntry> entries;
    for (std::uint32_t id = 0; id < processes->size(); ++id) entries.push_back({id, (*processes)[id].name});
    return entries;
  }

  Outcome<std::unique_ptr<platform::OpenedProcess>> open(std::uint32_t id) override {
    opened.push_back(id);
    if (!(*processes)[id].opens) return fail("Acceso denegado. (os error 5)");
    return std::make_unique<Opened>(*this, id);
  }

 private:
  // Keeps a reference to the owner and looks its entry up by id on each call, so the owner and its
  // vector must outlive it.
  class Opened final : public platform::OpenedProcess {
   public:
    Opened(ScriptedProcesses& owner, std::uint32_t id) : owner_(owner), id_(id) {}
    Outcome<fs::path> image_path() override { return (*owner_.processes)[id_].image; }
    Outcome<bool> terminate(std::uint32_t exit_code) override {
      owner_.terminated.emplace_back(id_, exit_code);
      return fail("Acceso denegado. (os error 5)");  // ignored: the next one is still ended
    }
    // Reports the exit at once, so no test using this fake spends real time waiting.
    Outcome<bool> wait_for_exit(std::chrono::milliseconds) override { return true; }

   private:
    ScriptedProcesses& owner_;
    std::uint32_t id_;
  };
};

// The name decides whether a process is opened, and the image path whether it is ended. Process 1
// fails on its name and is never opened; process 3 is opened, but "Cliente 2" merely begins with
// the same letters as the folder.
TEST(StopClientProcesses, ChoosesByNameThenByImagePath) {
  ScriptedProcesses scripted;
  scripted.processes = std::vector<ScriptedProcesses::Process>{
      {"Main.exe", fs::path("C:\\Juegos\\Cliente\\Main.exe")},                 // 0 ended
      {"explorer.exe", fs::path("C:\\Juegos\\Cliente\\explorer.exe")},         // 1 never opened
      {"LAUNCHER.EXE", fs::path("C:/JUEGOS/CLIENTE/Bin/LAUNCHER.EXE")},             // 2 ended
      {"Main.exe", fs::path("C:\\Juegos\\Cliente 2\\Main.exe")},               // 3 a sibling
      {"Main.exe", fs::path("C:\\Juegos\\Cliente\\Main.exe"), false},          // 4 cannot be opened
      {"Main.exe", fail("Acceso denegado. (os error 5)")},                          // 5 image unknown
      {"Main.exe", fs::path("C:\\Juegos\\ÁRBOL\\Main.exe")},                   // 6 ASCII-only case
      {"Launcher.exe", fs::path("c:\\juegos\\cliente\\launcher.exe")},         // 7 ended
  };
  // Lower case, forward slashes and a trailing separator, against images with backslashes and
  // capitals: the comparison must treat these forms as equal.
  removal::stop_client_processes(fs::path("c:/juegos/cliente/"), {.processes = scripted});
  EXPECT_EQ(scripted.opened, (std::vector<std::uint32_t>{0, 2, 3, 4, 5, 6, 7}));
  EXPECT_EQ(scripted.terminated, (std::vector<std::pair<std::uint32_t, std::uint32_t>>{{0, 0}, {2, 0}, {7, 0}}));

  scripted.terminated.clear();
  // Process 6 runs from ÁRBOL. Only ASCII letters are folded, so "Á" and "á" stay different and
  // nothing is ended.
  removal::stop_client_processes(fs::path("C:\\Juegos\\árbol"), {.processes = scripted});
  EXPECT_TRUE(scripted.terminated.empty());

  // With no snapshot there is nothing to choose from, so no process may be opened. The record is
  // cleared first because it accumulates across calls.
  scripted.processes.reset();
  scripted.opened.clear();
  removal::stop_client_processes(fs::path("C:\\Juegos\\Cliente"), {.processes = scripted});
  EXPECT_TRUE(scripted.opened.empty());
}

// A client running as administrator: Windows lets us look at it but not end
// it, and the player is told so; the others are still ended and waited for.
TEST(StopClientProcesses, WaitsForEachEndedProcessAndNamesOneRunningAsAdministrator) {
  test::ScriptedEndings scripted;
  scripted.processes = {{fs::path("C:\\Juegos\\Cliente\\Main.exe")},
                        {fs::path("C:\\Juegos\\Cliente\\Launcher.exe"), false},
                        {fs::path("C:\\Juegos\\Cliente\\Bin\\Main.exe")}};
  const auto stopped =
      removal::stop_client_processes(fs::path("C:\\Juegos\\Cliente"), {.processes = scripted}, std::chrono::seconds(10));
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error(),
            "El cliente se está ejecutando como administrador y no se puede cerrar desde aquí: "
            "C:\\Juegos\\Cliente\\Launcher.exe. Ciérralo y vuelve a intentarlo.");
  // Process 1 refuses to end, yet process 2 after it is still ended: the refusal is reported
  // without cutting the loop short.
  EXPECT_EQ(scripted.terminated, (std::vector<std::uint32_t>{0, 2}));
  // Both ended ones are waited for, within the one wait.
  ASSERT_EQ(scripted.waits.size(), 2u);
  EXPECT_EQ(scripted.waits[0].first, 0u);
  EXPECT_EQ(scripted.waits[1].first, 2u);
  for (const auto& [id, limit] : scripted.waits) {
    // The upper bound allows time already spent to be deducted from the ten seconds, and the lower
    // one shows that nearly all of it remains.
    EXPECT_GT(limit, std::chrono::seconds(9)) << id;
    EXPECT_LE(limit, std::chrono::seconds(10)) << id;
  }

  // Once the refusing process can be ended, the same call succeeds, so that refusal alone caused
  // the error.
  scripted.processes[1].may_end = true;
  EXPECT_TRUE(removal::stop_client_processes(fs::path("C:\\Juegos\\Cliente"), {.processes = scripted}));
}

// Real processes: copies of sleep under client names, started from inside
// and outside the folder.
TEST(StopClientProcesses, EndsTheClientRunningFromTheFolderAndNothingElse) {
  test::TempDir dir;
  // /proc gives paths with links resolved. If the temporary folder were reached through a link,
  // the image comparison below would fail.
  const fs::path base = fs::canonical(dir.path());  // as the system reports images
  const fs::path folder = base / "Juegos/Cliente";
  struct Program {
    const char* scenario;
    fs::path executable;
    bool ended;
  };
  const Program programs[] = {
      {"Main.exe in a subfolder", folder / "Bin/Main.exe", true},
      {"the launcher, in capitals", folder / "LAUNCHER.EXE", true},
      {"another program in the folder", folder / "Actualizador.exe", false},
      {"Main.exe in a sibling with a longer name", base / "Juegos/Cliente 2/Main.exe", false},
      {"Main.exe elsewhere", base / "Otro/Main.exe", false},
  };
  std::vector<std::unique_ptr<test::ChildProcess>> children;
  for (const auto& program : programs) {
    fs::create_directories(program.executable.parent_path());
    // A real copy, not a link, because a link would make the system report /bin/sleep as the
    // image.
    fs::copy_file("/bin/sleep", program.executable);
    fs::permissions(program.executable, fs::perms::owner_all);
    children.push_back(std::make_unique<test::ChildProcess>(std::vector<std::string>{program.executable.string(), "60"}));
    // Until the child has replaced itself with the copy, this link names another program, and the
    // stop call would not recognise it as the client.
    const fs::path image = fs::read_symlink("/proc/" + std::to_string(children.back()->pid()) + "/exe");
    ASSERT_EQ(image, program.executable) << "the child has not started its copy";
  }

  // The folder as the page might pass it: other letters, a trailing separator.
  std::string passed = folder.string() + "/";
  // Raises only a to z and leaves other bytes alone. On a case-sensitive host the resulting path
  // names no real folder, so matching has to work on the text of the path.
  for (char& ch : passed) ch = (ch >= 'a' && ch <= 'z') ? static_cast<char>(ch - 'a' + 'A') : ch;
  removal::stop_client_processes(fs::path(passed));

  for (std::size_t i = 0; i < children.size(); ++i) {
    SCOPED_TRACE(programs[i].scenario);
    if (programs[i].ended) {
      EXPECT_EQ(children[i]->wait(), -1);  // died from the signal
    } else {
      // The copies sleep for 60 seconds, so one that has already exited here was ended by the call
      // rather than by running out.
      EXPECT_FALSE(children[i]->exited());
    }
  }
}

}  // namespace
}  // namespace ky::pipeline
