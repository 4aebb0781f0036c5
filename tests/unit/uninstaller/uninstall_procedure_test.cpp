// The uninstall job on real folders under an isolated HOME: both modes, the
// unsafe manifests, a file that cannot be deleted, the registration-only
// run and the progress the page follows.
#include "uninstaller/uninstall_procedure.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "fakes/scripted_processes.h"
#include "uninstall_fixture.h"
#include "uninstaller/uninstall_progress.h"
#include "support/host_only.h"

namespace ky::uninstaller {
namespace {

// The contents weigh 8, 9, 7 and 4 bytes, 28 together, and the byte totals expected below are
// built on that sum. Data/Sub lies inside Data, so an emptied installation has nested folders to
// prune.
const std::map<std::string, std::string> client_files = {
    {"Launcher.exe", "lanzador"},
    {"Main.exe", "principal"},
    {"Data/Item.bmd", "objetos"},
    {"Data/Sub/Mapa.att", "mapa"},
};

// Collapses equal neighbours only: a status that came back after a different one would be listed
// twice and break the comparison.
std::vector<std::string> statuses(const std::vector<UninstallProgress>& events) {
  std::vector<std::string> out;
  for (const auto& event : events) {
    if (out.empty() || out.back() != event.status) out.push_back(event.status);
  }
  return out;
}

class UninstallProcedure : public InstallationTest {};

// The current user's hive, refusing to delete any key.
class UndeletableRegistry final : public platform::Registry {
 public:
  platform::RegistryOutcome<std::unique_ptr<platform::RegistryKey>> create_key(std::string_view path) override {
    return host_.create_key(path);
  }
  platform::RegistryOutcome<std::unique_ptr<platform::RegistryKey>> open_key(std::string_view path) override {
    return host_.open_key(path);
  }
  // Refuses without touching the key, so the entry can still be opened through host_ afterwards.
  platform::RegistryStatus delete_tree(std::string_view) override { return platform::registry_status::access_denied; }

 private:
  platform::Registry& host_ = platform::current_user_registry();
};

TEST(RemainingText, SecondsThenMinutesAtTheSamePace) {
  // The pace so far is stretched over what is left and rounded up. 1 of 10 in 2.0 s leaves 9 × 2.0
  // = 18 s; 1 of 100 in 2.5 s leaves 247.5 s, shown as 4 min 8 s; 3 of 10 in 1.0 s leaves 2.33 s,
  // shown as 3 s. 1 of 31 in 2.0 s gives exactly 60 s, which is already written in minutes. With
  // nothing left, or no time elapsed, there is no pace to work with and a fixed text takes its
  // place.
  const struct {
    std::uint64_t done, total;
    double elapsed;
    std::string text;
  } cases[] = {
      {1, 10, 2.0, "18 s restantes"},   {1, 31, 2.0, "1 min 0 s restantes"},
      {1, 100, 2.5, "4 min 8 s restantes"}, {3, 10, 1.0, "3 s restantes"},
      {10, 10, 5.0, "Finalizando..."},  {1, 10, 0.0, "Finalizando..."},
  };
  for (const auto& c : cases) EXPECT_EQ(remaining_text(c.done, c.total, c.elapsed), c.text) << c.done << "/" << c.total;
}

TEST_F(UninstallProcedure, FullRemovalTakesTheFolderTheShortcutAndTheEntry) {
  KY_HOST_ONLY("it isolates the profile through HOME and the XDG folders, while Windows gives the real user's folders");
  install(client_files);
  put_file(target() / "Capturas/foto.png", "personal");  // not in the manifest: goes too
  put_file(target() / "ky_installer_log.kyalog", "registro");
  // An empty folder must go with the rest but adds nothing to the summary: the bytes stay at 28 +
  // 8 + 8 = 44, from the client, the photo and the log.
  fs::create_directories(target() / "Vacia");
  // A shortcut under a name the configuration does not list, which has to go as well. The one
  // after it belongs to another program and has to stay, so the desktop cannot simply be cleared
  // of .lnk files.
  put_file(home_.home() / "Desktop/Ky Arvendel.lnk", "acceso antiguo");
  put_file(home_.home() / "Desktop/otro.lnk", "de otro programa");

  const auto summary = run(true);
  ASSERT_TRUE(summary) << summary.error();
  // Six files; the manifest is deleted on its own and not counted.
  EXPECT_EQ(*summary, (UninstallSummary{.removed_files = 6, .preserved_files = 0, .removed_bytes = 44}));
  EXPECT_FALSE(fs::exists(target()));
  // Removal stops at the installation folder: its parent stays, although nothing is left in it.
  EXPECT_TRUE(fs::exists(target().parent_path()));
  EXPECT_FALSE(fs::exists(shortcut()));
  EXPECT_FALSE(fs::exists(home_.home() / "Desktop/Ky Arvendel.lnk"));
  EXPECT_TRUE(fs::exists(home_.home() / "Desktop/otro.lnk"));
  EXPECT_FALSE(registered(entry));
  EXPECT_TRUE(completed_.load());

  const auto events = progress();
  EXPECT_EQ(statuses(events), (std::vector<std::string>{"CERRANDO PROCESOS DEL CLIENTE...",
                                                        "ELIMINANDO ARCHIVOS DEL CLIENTE...",
                                                        "LIMPIANDO INTEGRACIÓN CON WINDOWS...",
                                                        "DESINSTALACIÓN COMPLETADA"}));
  // The total is already 6 in the very first event, so the files are counted before the job
  // reports that it is closing the client.
  EXPECT_EQ(events.front(), (UninstallProgress{2.0, "CERRANDO PROCESOS DEL CLIENTE...",
                                               "Preparando desinstalación segura", 0, 6, "Calculando..."}));
  // Shortcut and registry are announced only once all six files are processed; a run that fails
  // while deleting must not have taken them yet.
  EXPECT_EQ(events[events.size() - 2], (UninstallProgress{96.0, "LIMPIANDO INTEGRACIÓN CON WINDOWS...",
                                                          "Eliminando acceso directo y registro", 6, 6, "Casi listo"}));
  EXPECT_EQ(events.back(), (UninstallProgress{100.0, "DESINSTALACIÓN COMPLETADA",
                                              "La carpeta del cliente fue eliminada", 6, 6, "Completado"}));
}

TEST_F(UninstallProcedure, NormalModeKeepsPersonalFilesAndPrunesEmptyFolders) {
  install(client_files);
  put_file(target() / "Capturas/foto.png", "mía");
  put_file(target() / "Data/ajustes.cfg", "míos");
  put_file(target() / "notas.txt", "mías");
  // Vacia is empty only after Mas has gone, so this pair disappears only if pruning works from the
  // deepest folder upwards.
  fs::create_directories(target() / "Vacia/Mas");
  // A by-product of the installer that the manifest does not name. Its 5 bytes join the 28 of the
  // recorded files to make 33, while by-product names that are not on disk count as entries but
  // add no bytes.
  put_file(target() / "cliente.tar.zst.part", "resto");

  const auto summary = run(false);
  ASSERT_TRUE(summary) << summary.error();
  // The four recorded files and the seven by-product names, present or not.
  EXPECT_EQ(summary->removed_files, 11u);
  EXPECT_EQ(summary->preserved_files, 3u);
  EXPECT_EQ(summary->removed_bytes, 33u);
  for (const auto* kept : {"Capturas/foto.png", "Data/ajustes.cfg", "notas.txt"}) {
    EXPECT_TRUE(fs::exists(target() / kept)) << kept;
  }
  // Data/Sub goes because its only file was recorded; Data itself stays, since ajustes.cfg is
  // still in it.
  for (const auto* gone : {"Launcher.exe", "Data/Sub", "Vacia", "cliente.tar.zst.part", "ky_arvendel_version.json"}) {
    EXPECT_FALSE(fs::exists(target() / gone)) << gone;
  }
  EXPECT_FALSE(registered(entry));
  EXPECT_EQ(progress().back().detail, "Se conservaron 3 archivos personales");
}

// With nothing personal inside, pruning reaches the root. The folder then goes in this mode too,
// and the page gets the same closing text as after a whole-folder run.
TEST_F(UninstallProcedure, NormalModeRemovesTheEmptiedFolderItself) {
  install(client_files);
  const auto summary = run(false);
  ASSERT_TRUE(summary) << summary.error();
  EXPECT_EQ(summary->preserved_files, 0u);
  EXPECT_FALSE(fs::exists(target()));
  EXPECT_EQ(progress().back().detail, "La carpeta del cliente fue eliminada");
}

TEST_F(UninstallProcedure, UnsafeManifestEntryEndsTheNormalModeBeforeAnythingIsDeleted) {
  test::TempDir outside;
  put_file(outside / "victima.txt", "no tocar");
  // Each form leaves the folder in its own way: climbing at once, climbing after a descent
  // (Data/../../ ends one level above), a drive with a root, a drive without one, an absolute path
  // of the host, and a root without a drive. The Windows forms must be refused on other systems
  // too, where a backslash or a colon is an ordinary character in a name.
  const std::string escapes[] = {"../victima.txt", "Data/../../victima.txt", "C:\\Windows\\win.ini", "C:victima.txt",
                                 path_to_utf8_lossy(outside / "victima.txt"), "\\victima.txt"};
  install(client_files);
  for (const auto& escape : escapes) {
    // The bad entry stands between two good ones. Data/Item.bmd comes before it and must still
    // exist afterwards, which holds only if the whole list is checked before the first deletion.
    write_manifest({"Data/Item.bmd", escape, "Launcher.exe"});
    EXPECT_EQ(error_of(run(false)), "Ruta insegura encontrada en el registro: " + escape);
    EXPECT_TRUE(fs::exists(target() / "Data/Item.bmd")) << escape;
    EXPECT_TRUE(registered(entry));
  }
  // All six refusals came before the first progress event, so the page was never told that a
  // removal had begun.
  EXPECT_TRUE(emitter_.events().empty());
  EXPECT_FALSE(completed_.load());

  // The whole-folder mode does not go by the manifest's entries.
  ASSERT_EQ(error_of(run(true)), "");
  EXPECT_FALSE(fs::exists(target()));
  EXPECT_EQ(test::read_file(outside / "victima.txt"), "no tocar");
}

TEST_F(UninstallProcedure, EntriesStartingWithTheCurrentFolderMeanThePlainPath) {
  install(client_files);
  // Dot segments are dropped with either separator, so .\Data/Item.bmd means Data/Item.bmd. The
  // folder can vanish at the end only if all four files were found under their plain paths.
  write_manifest({"./Launcher.exe", ".\\Data/Item.bmd", "./Data/./Sub/Mapa.att", "Main.exe"});
  const auto summary = run(false);
  ASSERT_TRUE(summary) << summary.error();
  EXPECT_EQ(summary->removed_files, 11u);
  EXPECT_FALSE(fs::exists(target()));
}

TEST_F(UninstallProcedure, AFolderLinkPointingOutsideGoesAsALinkAndNothingIsDeletedThroughIt) {
  KY_HOST_ONLY("it makes links with std::filesystem, which Wine cannot");
  test::TempDir outside;
  put_file(outside / "Guardado/partida.sav", "no tocar");
  install(client_files);
  // Partidas/partida.sav is a plain relative name with no climbing in it, so a check of the text
  // alone accepts it. Only a look at the disk shows that Partidas leads out of the folder.
  fs::create_directory_symlink(outside / "Guardado", target() / "Partidas");
  // A manifest naming a file behind the link: the normal mode leaves it, and
  // the link stays as something of the player's.
  write_manifest({"Launcher.exe", "Main.exe", "Partidas/partida.sav"});
  const auto normal = run(false);
  ASSERT_TRUE(normal) << normal.error();
  EXPECT_EQ(test::read_file(outside / "Guardado/partida.sav"), "no tocar");
  EXPECT_TRUE(fs::is_symlink(target() / "Partidas"));
  // Launcher.exe, Main.exe and the seven by-product names make 9; the entry behind the link is not
  // counted as removed.
  EXPECT_EQ(normal->removed_files, 9u);
  EXPECT_EQ(normal->preserved_files, 3u);  // the link and the two data files the manifest left out

  // The whole-folder mode removes the link itself, never what it points to.
  install(client_files);
  // The link from the first half is still there, because install() writes its own files and takes
  // nothing away.
  const auto whole = run(true);
  ASSERT_TRUE(whole) << whole.error();
  // symlink_status does not follow links, so even a dangling link left in the folder's place would
  // be noticed.
  EXPECT_FALSE(fs::exists(fs::symlink_status(target())));
  EXPECT_EQ(test::read_file(outside / "Guardado/partida.sav"), "no tocar");
}

TEST_F(UninstallProcedure, AFolderSwappedForALinkWhileTheRunGoesOnIsNeverDeletedThrough) {
  KY_HOST_ONLY("it makes links with std::filesystem, which Wine cannot");
  test::TempDir outside;
  put_file(outside / "Item.bmd", "del jugador");
  put_file(outside / "Sub/Mapa.att", "del jugador");
  install(client_files);
  // After the manifest's paths were looked at, and before the files in Data
  // go, Data is swapped for a link to a folder of the player's that holds
  // files of the same names.
  PlantedRemoval removal;
  bool swapped = false;
  removal.before = [&](std::string_view operation, const fs::path& path) {
    // Acts once, at the first open of Data itself. Later opens of the same path find the link
    // already in place and must not move it again.
    if (swapped || operation != "open" || path != target() / "Data") return;
    fs::rename(target() / "Data", target() / "Data-movida");
    fs::create_directory_symlink(outside.path(), target() / "Data");
    swapped = true;
  };
  const auto summary = run(false, false, {.files = removal});
  // Shows that the hook really ran. If Data were never opened under this path, the player's files
  // would survive for want of a swap and the test would prove nothing.
  ASSERT_TRUE(swapped);
  // Meeting a link where a folder was is no failure of the run: what lies behind it is left alone
  // and the job goes on to its end.
  ASSERT_TRUE(summary) << summary.error();
  EXPECT_EQ(test::read_file(outside / "Item.bmd"), "del jugador");
  EXPECT_EQ(test::read_file(outside / "Sub/Mapa.att"), "del jugador");
  EXPECT_TRUE(fs::is_symlink(target() / "Data"));
}

TEST_F(UninstallProcedure, KeepingModeLeavesARecordedNameThatIsNowAFolderWithWhatItHolds) {
  install(client_files);
  // Capturas was a file of an older client; the player has a folder of that
  // name now.
  write_manifest({"Launcher.exe", "Main.exe", "Data/Item.bmd", "Data/Sub/Mapa.att", "Capturas"});
  put_file(target() / "Capturas/foto.png", "personal");
  const auto summary = run(false);
  ASSERT_TRUE(summary) << summary.error();
  EXPECT_EQ(test::read_file(target() / "Capturas/foto.png"), "personal");
  // foto.png is the one preserved file; the folder holding it is not counted. Data held only
  // recorded files, so it is pruned even though another recorded name had to be left.
  EXPECT_EQ(summary->preserved_files, 1u);
  EXPECT_FALSE(fs::exists(target() / "Data"));

  // The whole-folder mode takes it, as it takes everything.
  install(client_files);
  put_file(target() / "Capturas/foto.png", "personal");
  ASSERT_TRUE(run(true));
  EXPECT_FALSE(fs::exists(target()));
}

TEST_F(UninstallProcedure, AnEntryThatCannotBeRemovedAfterTheFilesWentEndsTheRunWithItsCode) {
  install(client_files);
  UndeletableRegistry registry;
  // Built by hand because run() accepts removal ports only and the refusing registry has to be
  // passed beside them.
  const UninstallContext context{.uninstaller_folder = uninstaller(),
                                 .emitter = emitter_,
                                 .completed = completed_,
                                 .timing = timing_,
                                 .ports = {.registry = registry}};
  const auto summary = run_uninstall({false, false}, context);
  ASSERT_FALSE(summary);
  // The number in the text is the value of access_denied, handed up from the registry unchanged.
  EXPECT_EQ(summary.error(), "Windows no pudo retirar la entrada de desinstalación (código 5).");
  // The files are deleted before the registry is touched, so the launcher is already gone when the
  // entry refuses. The completion flag stays false because the entry is still listed.
  EXPECT_FALSE(fs::exists(target() / "Launcher.exe"));
  EXPECT_TRUE(registered(entry));
  EXPECT_FALSE(completed_.load());
}

TEST_F(UninstallProcedure, AFileThatCannotBeDeletedKeepsTheEntryForARetry) {
  KY_HOST_ONLY("it expects the host's error text");
  install(client_files);
  const fs::path locked = target() / "Data/Item.bmd";
  const std::string in_use =
      "El proceso no tiene acceso al archivo porque está siendo utilizado por otro proceso. (os error 32)";
  PlantedRemoval removal;
  // Fails the deletion of this one file and lets every other operation through; nullopt means no
  // fault.
  removal.fault = [&](std::string_view operation, const fs::path& path) -> std::optional<std::string> {
    if (operation == "file" && path == locked) return in_use;
    return std::nullopt;
  };

  // The message gives the number of failures and quotes the first, with the port's text passed on
  // as it came.
  EXPECT_EQ(error_of(run(true, false, {.files = removal})),
            "No se pudieron eliminar 1 archivos. Cierra cualquier programa que esté usando el cliente y vuelve a "
            "intentarlo. Primer error: No se pudo eliminar " + path_to_utf8_lossy(locked) + ": " + in_use);
  EXPECT_TRUE(fs::exists(locked));
  EXPECT_FALSE(fs::exists(target() / "Main.exe"));
  // Everything the retry needs stays: the entry, the shortcut, the manifest
  // and the launcher that marks the folder as this installation.
  EXPECT_TRUE(registered(entry));
  EXPECT_TRUE(fs::exists(shortcut()));
  EXPECT_TRUE(fs::exists(target() / records::manifest_file_name));
  EXPECT_TRUE(fs::exists(target() / "Launcher.exe"));
  EXPECT_FALSE(completed_.load());

  // This run uses the default ports, so nothing holds the file any more and the job can finish
  // from what the failed run left.
  const auto summary = run(true);
  ASSERT_TRUE(summary) << summary.error();
  // Item.bmd and the launcher that was held back are all that is left to count; the manifest is
  // not included.
  EXPECT_EQ(summary->removed_files, 2u);
  EXPECT_FALSE(fs::exists(target()));
  EXPECT_FALSE(registered(entry));
  EXPECT_TRUE(completed_.load());
}

TEST_F(UninstallProcedure, AFolderThatStaysEndsTheWholeFolderModeAfterTheEntryWent) {
  install(client_files);
  // canonical() fails on a path that does not exist, so the folder is resolved now, before the run
  // can remove anything.
  const fs::path resolved = fs::canonical(target());
  PlantedRemoval removal;
  removal.fault = [&](std::string_view operation, const fs::path& path) -> std::optional<std::string> {
    // Refuses the root folder alone, at every attempt; whatever lies inside it can still be
    // deleted.
    if (operation == "folder" && path == resolved) return "Acceso denegado. (os error 5)";
    return std::nullopt;
  };
  EXPECT_EQ(error_of(run(true, false, {.files = removal})),
            "Windows no pudo eliminar completamente la carpeta del cliente.");
  // Unlike with a locked file, the entry is gone here: the client's files were all deleted and
  // only then did the folder itself refuse. The run still ends with an error and leaves the
  // completion flag false.
  EXPECT_FALSE(registered(entry));
  EXPECT_FALSE(fs::exists(target() / "Launcher.exe"));
  EXPECT_FALSE(completed_.load());
}

TEST_F(UninstallProcedure, AFolderDeletedByHandLeavesOnlyTheRegistrationToClean) {
  KY_HOST_ONLY("it isolates the profile through HOME and the XDG folders, while Windows gives the real user's folders");
  install(client_files);
  // The manifest disappears with the folder, so the configuration beside the uninstaller is all
  // that still names the entry and the shortcut.
  fs::remove_all(target());
  const auto summary = run(true);
  ASSERT_TRUE(summary) << summary.error();
  // A missing folder is a success with nothing to report, not an error.
  EXPECT_EQ(*summary, UninstallSummary{});
  EXPECT_FALSE(registered(entry));
  EXPECT_FALSE(fs::exists(shortcut()));
  EXPECT_TRUE(completed_.load());
  // The first event starts at 40 with a total of 0: with no files to delete, the steps for closing
  // the client and deleting its files are not reported at all.
  EXPECT_EQ(progress(), (std::vector<UninstallProgress>{
                            {40.0, "LIMPIANDO REGISTRO INCOMPLETO...", "Los archivos del cliente ya no están disponibles",
                             0, 0, "Casi listo"},
                            {100.0, "LIMPIEZA COMPLETADA", "La entrada obsoleta fue retirada de Aplicaciones instaladas",
                             0, 0, "Completado"}}));
}

TEST_F(UninstallProcedure, AFolderOfAnotherVersionIsNeverTouched) {
  install(client_files);
  auto record = config();
  // The configuration now says 5.0 while the manifest in the folder still says 5.1. On that
  // mismatch the job keeps its hands off the folder, even in the whole-folder mode, and succeeds
  // by cleaning the registration only.
  record.client_version = "5.0";
  write_config(record);
  ASSERT_EQ(error_of(run(true)), "");
  EXPECT_TRUE(fs::exists(target() / "Launcher.exe"));
  EXPECT_FALSE(registered(entry));
}

TEST_F(UninstallProcedure, WithoutConfigurationNothingIsTouched) {
  install(client_files);
  // The folder, the entry and the shortcut are all named in this file, so without it the job has
  // nothing to act on and must stop before its first event.
  fs::remove(uninstaller() / records::uninstaller_config_name);
  // Only the beginning is compared, because the rest is the reason the read failed.
  EXPECT_TRUE(error_of(run(true)).starts_with("No se pudo leer la configuración del desinstalador: "));
  EXPECT_TRUE(registered(entry));
  EXPECT_TRUE(emitter_.events().empty());
}

TEST_F(UninstallProcedure, DeletionIsReportedEveryTenthEntryAndAtTheLast) {
  std::map<std::string, std::string> files = {{"Launcher.exe", "l"}};
  // Two digits keep the sorted names in numeric order: f01 to f17 come before Launcher.exe, which
  // makes f10 the tenth entry.
  for (int i = 1; i <= 17; ++i) files[fmt::format("Data/f{:02}.bin", i)] = "x";
  install(files);  // 18 recorded files and 7 by-product names: 25 entries
  ASSERT_EQ(error_of(run(false)), "");

  std::vector<UninstallProgress> deleting;
  for (const auto& event : progress()) {
    if (event.status == "ELIMINANDO ARCHIVOS DEL CLIENTE...") deleting.push_back(event);
  }
  // Entries 10 and 20 are multiples of ten; entry 25 is not, and is reported because it is the
  // last.
  ASSERT_EQ(deleting.size(), 3u);
  const std::uint64_t processed[] = {10, 20, 25};
  // Deletion covers the stretch from 5 to 92 percent: 5 + 87 × 10/25 = 39.8, 5 + 87 × 20/25 = 74.6
  // and 5 + 87 × 25/25 = 92.
  const double percent[] = {39.8, 74.6, 92.0};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(deleting[i].processed, processed[i]);
    EXPECT_EQ(deleting[i].total, 25u);
    EXPECT_NEAR(deleting[i].progress, percent[i], 1e-9);
  }
  // Joined through fs::path because the detail uses the host's separator, a backslash on Windows.
  EXPECT_EQ(deleting[0].detail, (fs::path("Data") / "f10.bin").string());
  // The number of seconds depends on how fast the machine deletes, so only the ending is fixed.
  EXPECT_TRUE(deleting[0].eta.ends_with(" s restantes")) << deleting[0].eta;
  // The launcher is entry 18 in the manifest but goes last, after the by-product names, so the
  // file that marks the folder as an installation outlives the rest.
  EXPECT_EQ(deleting[2].detail, "Launcher.exe");
  EXPECT_EQ(deleting[2].eta, "Finalizando...");
}

// Two client processes: one running from the folder, one from elsewhere.
TEST_F(UninstallProcedure, EndsOnlyTheClientRunningFromTheFolder) {
  install(client_files);
  test::ScriptedEndings processes;
  const fs::path resolved = fs::canonical(target());
  // Each process tries one condition: a client name outside the folder, a client name in other
  // letter case, one in a subfolder, and a program inside the folder that is not the client.
  processes.processes = {{resolved.parent_path() / "Otro" / "Launcher.exe"}, {resolved / "launcher.EXE"},
                         {resolved / "Data" / "Main.exe"}, {resolved / "notepad.exe"}};
  ASSERT_EQ(error_of(run(true, false, {.processes = processes})), "");
  // The ids are positions in the list above, counted from 0: letter case and depth do not matter,
  // but the name and the folder both have to match.
  EXPECT_EQ(processes.terminated, (std::vector<std::uint32_t>{1, 2}));
}

TEST_F(UninstallProcedure, CleansOlderRegistrationsOnlyWhenAsked) {
  KY_HOST_ONLY("it isolates the profile through HOME and the XDG folders, while Windows gives the real user's folders");
  install(client_files);
  register_entry("KyArvendel_4_0", home_.home() / "Juegos" / "Cliente 4.0");  // folder long gone
  ASSERT_EQ(error_of(run(false, false)), "");
  EXPECT_TRUE(registered("KyArvendel_4_0"));

  // The first run took the installation away, so it is written anew; the 4.0 entry is still
  // registered from before.
  install(client_files);
  const auto summary = run(false, true);
  ASSERT_TRUE(summary) << summary.error();
  EXPECT_EQ(summary->removed_orphaned_registrations, 1u);
  EXPECT_FALSE(registered("KyArvendel_4_0"));

  // The registration-only run cleans them too.
  register_entry("KyArvendel_4_0", home_.home() / "Juegos" / "Cliente 4.0");
  // The run before this one removed the folder, so the job finds only the registration to clean.
  // The summary counts the older entry and no files.
  const auto second = run(true, true);
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(*second, (UninstallSummary{.removed_orphaned_registrations = 1}));
}

}  // namespace
}  // namespace ky::uninstaller

namespace ky::uninstaller {
namespace {

// Opens the installation folder while it is, for that moment, a link to a
// folder of the player's, and puts it back before the check looks at it:
// the folder held is not the folder checked.
class SwappedAtOpen final : public platform::FileRemoval {
 public:
  SwappedAtOpen(fs::path target, fs::path elsewhere) : target_(std::move(target)), elsewhere_(std::move(elsewhere)) {}
  Outcome<std::unique_ptr<platform::OpenFolder>> open_folder(const fs::path& folder) override {
    // Any other folder, and the target after the first time, goes straight to the system's
    // removal, so the swap happens at most once.
    if (folder != target_ || swapped_) return platform::system_file_removal().open_folder(folder);
    swapped_ = true;
    // concat() changes the path it is called on, so it works on a copy and target_ keeps its value
    // for the comparison and the way back.
    fs::rename(target_, fs::path(target_).concat("-movida"));
    fs::create_directory_symlink(elsewhere_, target_);
    // Opened while the link stands in the folder's place, so what is returned holds the player's
    // folder and goes on holding it after the names are put back.
    auto opened = platform::system_file_removal().open_folder(folder);
    // Deletes the link itself, not the folder it points to. It has to go first, to free the name
    // for the real folder.
    fs::remove(target_);
    fs::rename(fs::path(target_).concat("-movida"), target_);
    return opened;
  }

 private:
  fs::path target_, elsewhere_;
  bool swapped_ = false;
};

TEST_F(UninstallProcedure, AFolderSwappedBetweenTheOpenAndTheCheckIsNeverTouched) {
  KY_HOST_ONLY("it makes links with std::filesystem, which Wine cannot");
  test::TempDir outside;
  // The player's folder has a Launcher.exe too, so finding one there cannot tell the job which
  // folder it holds.
  put_file(outside / "Launcher.exe", "del jugador");
  put_file(outside / "Capturas/foto.png", "del jugador");
  install(client_files);
  SwappedAtOpen removal(target(), outside.path());

  const auto summary = run(true, false, {.files = removal});
  ASSERT_FALSE(summary);
  // This exact text also shows that the swap took place, since nothing else in the test gives the
  // job a reason to refuse.
  EXPECT_EQ(summary.error(), "La carpeta a desinstalar cambió mientras se comprobaba. Operación bloqueada.");
  EXPECT_EQ(test::read_file(outside / "Launcher.exe"), "del jugador");
  EXPECT_EQ(test::read_file(outside / "Capturas/foto.png"), "del jugador");
  // The real installation is left whole as well, and its entry stays, so the uninstall can be
  // started again.
  EXPECT_TRUE(fs::exists(target() / "Launcher.exe"));
  EXPECT_TRUE(registered(entry));
}

}  // namespace
}  // namespace ky::uninstaller
