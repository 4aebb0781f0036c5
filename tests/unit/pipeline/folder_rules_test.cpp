// Host only: the protected locations it checks are the host's (HOME and the system trees).
// The folders a clean repair may empty and an update may install into, on
// the host: HOME and the system trees are the protected locations.
#include "pipeline/folder_rules.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>

#include "common/path_parts.h"
#include "records/version_manifest.h"
#include "support/temp_dir.h"

namespace ky::pipeline {
namespace {

namespace fs = std::filesystem;

// A file with the folders on its way.
void write_file(const fs::path& path, std::string_view data) {
  fs::create_directories(path.parent_path());
  // The test:: prefix is needed: without it this function would call itself without end.
  test::write_file(path, data);
}

// The messages are compared in full, so a changed wording in the rules has to be changed here as
// well.
constexpr std::string_view too_broad = "La carpeta detectada es demasiado amplia para realizar una reparación segura.";
constexpr std::string_view no_manifest = "La reparación limpia requiere un registro válido de Ky Arvendel 5.1.";
constexpr std::string_view not_registered = "La carpeta no corresponde a una instalación registrada de Ky Arvendel 5.1.";
constexpr std::string_view installer_inside =
    "El instalador se está ejecutando dentro de la carpeta que se intentó reparar. Muévelo fuera del cliente y "
    "vuelve a intentarlo.";
constexpr std::string_view working_inside =
    "La carpeta de reparación contiene el directorio de trabajo del instalador. Operación bloqueada.";
// The name in brackets is that of the location that caused the refusal, so a row also checks which
// one was found.
std::string protected_text(std::string_view name) {
  return "La carpeta seleccionada contiene una ubicación protegida de Windows (" + std::string(name) +
         "). Operación bloqueada.";
}

// Turns success into an empty string, which lets the tables write "" for an allowed folder and
// compare everything else as text.
std::string error_of(const Outcome<void>& outcome) { return outcome ? std::string() : outcome.error().text(); }

// Writes the manifest through the program's own writer, so product and version can be wrong while
// the file itself is well formed. ASSERT_TRUE works here because the function returns void; it
// leaves this helper, not the calling test.
void write_manifest(const fs::path& folder, std::string product, std::string version) {
  fs::create_directories(folder);
  records::ClientVersionManifest manifest{.product = std::move(product), .client_version = std::move(version)};
  ASSERT_TRUE(records::write_version_manifest(folder, manifest));
}
// The manifest alone makes a folder a registered client for these rules; no program files are
// needed beside it.
void make_client(const fs::path& folder) { write_manifest(folder, "Ky Arvendel", "5.1"); }

// The profile sits two levels deep so that a folder holding it can still
// pass the breadth rule; the games go under it, as they usually do.
class FolderRulesTest : public ::testing::Test {
 protected:
  // HOME is set once isolated_ exists, so the value put back at the end is the one from before the
  // test.
  void SetUp() override {
    fs::create_directories(profile_);
    ::setenv("HOME", profile_.c_str(), 1);  // restored by IsolatedHome
    fs::create_directories(games_);
    fs::create_directories(elsewhere_);
  }

  test::IsolatedHome isolated_;
  // Must stay above the paths below, whose initial values are built from it.
  test::TempDir root_;
  fs::path profile_ = root_ / "Users/Ana";
  fs::path games_ = profile_ / "Juegos";
  fs::path client_ = games_ / "Cliente";
  fs::path elsewhere_ = root_ / "Otro";
};

// Uses the form of the check that takes just the folder, so the installer's place, the working
// directory and the protected locations are those of the test process.
TEST_F(FolderRulesTest, RepairFolderWithTheRunningProcess) {
  struct Case {
    const char* scenario;
    // Called inside the loop, after the clean-up, and not while the table is built. Otherwise the
    // manifests of all rows would exist at the same time and overwrite one another.
    std::function<fs::path()> prepare;  // makes what it needs, answers the folder to check
    std::string expected;               // empty: allowed
  };
  // The first rows have no manifest and still answer too_broad, so breadth is judged before
  // registration. The rows about the profile do write one, so that the protected location is the
  // reason left to refuse them. "/Juegos/.." counts as one name, since dot-dot is not a name.
  const Case cases[] = {
      {"root", [] { return fs::path("/"); }, std::string(too_broad)},
      {"one level below the root", [] { return fs::path("/Juegos"); }, std::string(too_broad)},
      {"relative", [] { return fs::path("Juegos/Cliente"); }, std::string(too_broad)},
      {"dot-dot is no name", [this] { return root_.path().root_path() / "Juegos/.."; }, std::string(too_broad)},
      {"registered client", [this] { make_client(client_); return client_; }, ""},
      {"trailing separators", [this] { make_client(client_); return fs::path(client_.string() + "//"); }, ""},
      {"no manifest", [this] { fs::create_directories(client_); return client_; }, std::string(no_manifest)},
      {"damaged manifest",
       [this] { fs::create_directories(client_); write_file(client_ / records::manifest_file_name, "{\"product\":"); return client_; },
       std::string(no_manifest)},
      {"older version", [this] { write_manifest(client_, "Ky Arvendel", "5.0"); return client_; },
       std::string(not_registered)},
      {"other product", [this] { write_manifest(client_, "Ky Arvendel Beta", "5.1"); return client_; },
       std::string(not_registered)},
      {"version with a suffix", [this] { write_manifest(client_, "Ky Arvendel", "5.1B"); return client_; },
       std::string(not_registered)},
      {"version with white space around", [this] { write_manifest(client_, "Ky Arvendel", " 5.1\n"); return client_; },
       ""},
      {"the profile itself", [this] { make_client(profile_); return profile_; }, protected_text("HOME")},
      {"a folder holding the profile", [this] { make_client(root_ / "Users"); return root_ / "Users"; },
       protected_text("HOME")},
      {"a link to the profile",
       [this] {
         make_client(profile_);
         // The link lies outside the profile and its own path looks harmless; the refusal has to
         // come from where it leads.
         fs::create_directory_symlink(profile_, elsewhere_ / "Perfil");
         return elsewhere_ / "Perfil";
       },
       protected_text("HOME")},
      {"a folder beside the profile", [this] { make_client(elsewhere_); return elsewhere_; }, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.scenario);
    // Removes what earlier rows left in the client folder, so that "no manifest" really has none.
    fs::remove_all(client_);
    // The profile must lose its manifest but keep its folders, because the client folder lies
    // beneath it.
    fs::remove(profile_ / records::manifest_file_name);
    const fs::path folder = c.prepare();
    EXPECT_EQ(error_of(check_repair_folder(folder)), c.expected);
  }
}

TEST_F(FolderRulesTest, RepairFolderThatLeadsToATopFolderIsTooBroadHoweverItIsWritten) {
  // A top folder the test may write to stands in for a drive root: the
  // rule counts the names of where the path really leads, not only of how
  // it is written.
  const fs::path top = "/tmp";
  // The test writes a manifest here and deletes it at the end, so one that already exists must not
  // be touched.
  if (fs::exists(top / records::manifest_file_name)) GTEST_SKIP() << "a manifest is already in " << top;
  // With a valid manifest in place a missing registration cannot be the reason for the refusal,
  // which leaves the breadth.
  make_client(top);
  struct Case {
    const char* scenario;
    fs::path folder;
  };
  fs::create_directories(client_ / "a/b");
  // As written, this link has many names above it, enough to pass a plain count; it leads to a
  // folder with just one.
  fs::create_directory_symlink(top, client_ / "arriba");
  const Case cases[] = {
      {"climbing with dot-dot", top / "ky-sub/ky-sub2/../.."},
      {"a link to it", client_ / "arriba"},
  };
  // The folders have to exist before the check runs: the system resolves dot-dot step by step, and
  // a path through a missing folder leads nowhere. The table above only holds the path, so making
  // them here is early enough.
  fs::create_directories(top / "ky-sub/ky-sub2");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.scenario);
    EXPECT_EQ(error_of(check_repair_folder(c.folder)), too_broad);
  }
  // The top folder is not part of the test's temporary folder, so what was put there has to be
  // taken away by hand.
  fs::remove(top / records::manifest_file_name);
  fs::remove_all(top / "ky-sub");
}

// Passes made-up surroundings to the check, which allows situations the test process is not in,
// such as an installer running from inside the client.
TEST_F(FolderRulesTest, RepairFolderAgainstWhereTheInstallerStands) {
  make_client(client_);
  // Placed one folder down, so the check has to look at the whole way up and not just at the
  // direct parent.
  const fs::path installer = client_ / "Bin/instalador";
  write_file(installer, "");
  const fs::path other_installer = games_ / "CLIENTE/instalador";  // another folder on the host, same key
  write_file(other_installer, "");
  // "Cliente 2" begins with the text "Cliente". The row for it passes only if paths are compared
  // by whole names and not as strings.
  write_file(games_ / "Cliente 2/instalador", "");
  fs::create_directories(client_ / "Data");

  // Without a list of its own a row has no protected locations, so what it tests is the installer
  // and the working directory alone.
  auto around = [&](Outcome<fs::path> executable, Outcome<fs::path> working,
                    std::vector<platform::ProtectedLocation> locations = {}) {
    return InstallerSurroundings{std::move(executable), std::move(working), std::move(locations)};
  };
  const fs::path outside = elsewhere_ / "instalador";
  write_file(outside, "");

  struct Case {
    const char* scenario;
    InstallerSurroundings surroundings;
    std::string expected;
  };
  // The two unknowns are treated differently: an installer path that cannot be read or resolved
  // blocks the repair, a working directory in the same state does not. In the row with four
  // locations, HOME lies elsewhere and "/gone" does not exist, so "/usr" is the first one inside
  // the folder; "/etc" would match too but comes later.
  const Case cases[] = {
      {"all elsewhere", around(outside, elsewhere_), ""},
      {"installer inside", around(installer, elsewhere_), std::string(installer_inside)},
      {"installer inside by letter case", around(other_installer, elsewhere_), std::string(installer_inside)},
      {"installer in a sibling with a longer name", around(games_ / "Cliente 2/instalador", elsewhere_), ""},
      {"installer path unknown", around(fail("Acceso denegado. (os error 5)"), elsewhere_),
       "No se pudo validar la ubicación del instalador: Acceso denegado. (os error 5)"},
      {"installer path does not resolve", around(elsewhere_ / "borrado", elsewhere_),
       "No se pudo validar la ubicación del instalador: No such file or directory (os error 2)"},
      {"working directory inside", around(outside, client_ / "Data"), std::string(working_inside)},
      {"working directory is the folder", around(outside, client_), std::string(working_inside)},
      {"working directory unknown", around(outside, fail("x")), ""},
      {"working directory gone", around(outside, elsewhere_ / "borrado"), ""},
      {"first protected location held decides",
       around(outside, elsewhere_,
              {{"HOME", elsewhere_}, {"/gone", root_ / "nada"}, {"/usr", client_ / "Data"}, {"/etc", client_}}),
       protected_text("/usr")},
      {"a protected location holding the folder", around(outside, elsewhere_, {{"/var", games_}}), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.scenario);
    // Protection works in one direction: a location inside the folder, or the folder itself,
    // blocks the repair, while one that merely holds the folder, like "/var" in the last row, does
    // not.
    EXPECT_EQ(error_of(check_repair_folder(client_, c.surroundings)), c.expected);
  }
}

TEST(ProtectedLocations, HomeItsUserFoldersThenTheSystemTrees) {
  test::IsolatedHome home;
  // One user folder moved elsewhere through the xdg-user-dirs file, one by
  // its variable; the others where they usually are.
  ::setenv("XDG_CONFIG_HOME", (home.home() / ".config").c_str(), 1);
  // The settings file is looked for under XDG_CONFIG_HOME, so the folder has to exist before the
  // stream below can create the file.
  fs::create_directories(home.home() / ".config");
  {
    // The block around the stream closes it, which puts the text on disk before the locations are
    // read.
    std::ofstream dirs(home.home() / ".config" / "user-dirs.dirs");
    dirs << "# written by xdg-user-dirs-update\nXDG_DOCUMENTS_DIR=\"$HOME/Documentos\"\n";
  }
  ::setenv("XDG_MUSIC_DIR", "/srv/musica", 1);
  using Pair = std::pair<std::string, fs::path>;
  // Keeps the order of the list, because the repair check names the first location that matches.
  auto listed = [] {
    std::vector<Pair> out;
    for (const auto& location : platform::protected_locations()) out.emplace_back(location.name, location.path);
    return out;
  };
  // The system trees end the list, so a folder that holds both the home and a tree is reported
  // under the home's name.
  const std::vector<Pair> trees = {{"/", "/"},       {"/usr", "/usr"}, {"/etc", "/etc"},
                                   {"/var", "/var"}, {"/opt", "/opt"}, {"/boot", "/boot"}};
  // "Documentos" comes from the file and "/srv/musica" from the variable; the rest fall back to
  // the usual English names under the home. $HOME in the file has to be replaced by the real path.
  std::vector<Pair> with_home = {{"HOME", home.home()},
                                 {"XDG_DESKTOP_DIR", home.home() / "Desktop"},
                                 {"XDG_DOCUMENTS_DIR", home.home() / "Documentos"},
                                 {"XDG_DOWNLOAD_DIR", home.home() / "Downloads"},
                                 {"XDG_PICTURES_DIR", home.home() / "Pictures"},
                                 {"XDG_MUSIC_DIR", "/srv/musica"},
                                 {"XDG_VIDEOS_DIR", home.home() / "Videos"},
                                 {"XDG_PUBLICSHARE_DIR", home.home() / "Public"},
                                 {"XDG_TEMPLATES_DIR", home.home() / "Templates"}};
  with_home.insert(with_home.end(), trees.begin(), trees.end());
  // Comparing the complete lists means that an extra, missing or moved entry fails the test.
  EXPECT_EQ(listed(), with_home);
  ::unsetenv("XDG_MUSIC_DIR");
}

// Checks where an update may go: beside the previous client, under the configured name, at a path
// that does not exist yet.
TEST_F(FolderRulesTest, UpdateTarget) {
  const fs::path previous = games_ / "Ky Arvendel - Cliente 5.0";
  // Named here but not created, since an existing target is refused.
  const fs::path beside = games_ / "Ky Arvendel - Cliente 5.1";
  make_client(previous);
  fs::create_directories(games_ / "Vacia");
  // Neither this folder nor the next has a manifest: one of the two programs is enough for a
  // folder to count as a previous installation.
  write_file(games_ / "Solo Main/Main.exe", "x");
  write_file(games_ / "Solo Launcher/Launcher.exe", "x");
  write_file(games_ / "Ocupada.txt", "x");
  // The link points at nothing, so a plain test for existence, which follows links, would call the
  // name free. The link itself takes it.
  fs::create_directory_symlink(games_ / "no-existe", games_ / "Enlace roto");
  // Another way into the same parent folder, used to show that siblings are compared by where
  // their parents lead.
  fs::create_directory_symlink(games_, root_ / "Atajo");

  struct Case {
    const char* scenario;
    fs::path target;
    std::optional<fs::path> previous;
    std::string expected;
  };
  const std::string gone = "La instalación anterior ya no está disponible.";
  const std::string exists = "La carpeta preparada para la actualización ya existe. Vuelve al paso anterior para generar otra.";
  const std::string bad_name = "El nombre de la carpeta de actualización no es válido.";
  const std::string not_sibling = "La nueva versión debe instalarse como una carpeta hermana de la versión anterior.";
  // The rows also fix which rule answers when several could. The previous folder given again is
  // reported as existing. In other letters it does not exist on the host, yet it is still
  // recognised as the previous folder. The configured name is matched as a beginning, letter case
  // included: "... 5.1 (copia)" passes, "ky arvendel - cliente 5.1 (2)" does not.
  const Case cases[] = {
      {"sibling with the configured name", beside, previous, ""},
      {"no previous folder", beside, std::nullopt, "No se recibió la ubicación de la versión anterior."},
      {"previous folder missing", beside, games_ / "Borrada", gone},
      {"previous folder empty", beside, games_ / "Vacia", gone},
      {"previous holds only Main.exe", beside, games_ / "Solo Main", ""},
      {"previous holds only Launcher.exe", beside, games_ / "Solo Launcher", ""},
      {"target is a folder already", games_ / "Vacia", previous, exists},
      {"target is a file already", games_ / "Ocupada.txt", previous, exists},
      {"target is a broken link", games_ / "Enlace roto", previous, exists},
      {"the previous folder again", previous, previous, exists},
      {"the previous folder in other letters", games_ / "ky arvendel - cliente 5.0", previous,
       "La actualización limpia no puede usar la carpeta anterior."},
      {"target parent missing", games_ / "Falta/Ky Arvendel - Cliente 5.1", previous,
       "No se pudo validar dónde crear la actualización."},
      {"not a sibling", elsewhere_ / "Ky Arvendel - Cliente 5.1", previous, not_sibling},
      {"sibling reached through a link", root_ / "Atajo/Ky Arvendel - Cliente 5.1", previous, ""},
      {"another name", games_ / "Mi cliente", previous, bad_name},
      {"configured name and more", games_ / "Ky Arvendel - Cliente 5.1 (copia)", previous, ""},
      {"configured name in other letters", games_ / "ky arvendel - cliente 5.1 (2)", previous, bad_name},
      {"trailing dot", fs::path(beside.string() + "/."), previous, ""},
  };
  // The check creates nothing, so all the rows can share the folders made above without a clean-up
  // between them.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.scenario);
    EXPECT_EQ(error_of(check_update_target(c.target, c.previous)), c.expected);
  }
}

// A relative previous folder exists from the working directory but its
// parent (the empty path) does not resolve.
TEST_F(FolderRulesTest, UpdateTargetWithRelativePreviousFolder) {
  make_client(games_ / "Anterior");
  const fs::path saved = fs::current_path();
  // The working directory belongs to the whole process, so it is saved first and put back before
  // anything is asserted.
  fs::current_path(games_);
  const auto outcome = check_update_target(games_ / "Ky Arvendel - Cliente 5.1", fs::path("Anterior"));
  fs::current_path(saved);
  EXPECT_EQ(error_of(outcome), "No se pudo validar la carpeta de la versión anterior.");
}

// Looks for the first free name beside the previous folder, then gives the result to the target
// check, so the two functions have to agree on what is allowed.
TEST_F(FolderRulesTest, UpdateProposal) {
  const std::string base = "Ky Arvendel - Cliente 5.1";
  struct Case {
    const char* scenario;
    // Made anew for every row, next to the 5.0 client that the loop creates each time.
    std::vector<std::string> present;  // folders made beside; "*" marks a file
    std::function<fs::path()> previous;
    Outcome<std::string> expected;
  };
  const fs::path older = games_ / "Ky Arvendel - Cliente 5.0";
  // Numbering starts at 2: with the plain name and "(2)" taken, the answer is "(3)". In the row
  // with capital letters the plain name is free on the host, but it equals the previous folder
  // apart from letter case, so the proposal moves on to "(2)". A relative or missing previous
  // folder fails as not found, while the root exists but has no parent to create a folder in.
  const Case cases[] = {
      {"first free name", {}, [&] { return older; }, (games_ / base).string()},
      {"numbers follow", {base, base + " (2)"}, [&] { return older; }, (games_ / (base + " (3)")).string()},
      {"a file takes a name too", {"*" + base}, [&] { return older; }, (games_ / (base + " (2)")).string()},
      {"previous named like the default", {base}, [&] { return games_ / base; }, (games_ / (base + " (2)")).string()},
      {"previous with a trailing separator", {base}, [&] { return fs::path((games_ / base).string() + "/"); },
       (games_ / (base + " (2)")).string()},
      {"previous in other letters", {"KY ARVENDEL - CLIENTE 5.1"},
       [&] { return games_ / "KY ARVENDEL - CLIENTE 5.1"; }, (games_ / (base + " (2)")).string()},
      {"relative previous", {}, [] { return fs::path("Juegos/Ky Arvendel - Cliente 5.0"); },
       fail("No se pudo localizar la instalación que se va a actualizar.")},
      {"missing previous", {}, [&] { return games_ / "Borrada"; },
       fail("No se pudo localizar la instalación que se va a actualizar.")},
      {"previous is the root", {}, [] { return fs::path("/"); },
       fail("No se pudo determinar dónde crear la carpeta de actualización.")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.scenario);
    // The names taken by one row would push the numbers of the next, so the games folder is
    // emptied each time.
    fs::remove_all(games_);
    make_client(older);
    for (const auto& name : c.present) {
      if (name.starts_with("*")) {
        // The star is a mark for the test and is cut off; the file gets the name that follows it.
        write_file(games_ / name.substr(1), "x");
      } else {
        make_client(games_ / name);
      }
    }
    const fs::path previous = c.previous();
    const auto proposal = propose_update_target(previous);
    EXPECT_EQ(proposal, c.expected);
    if (proposal) {
      // The proposal is just a path: nothing is created for it, and the target check below would
      // refuse it if it were.
      EXPECT_FALSE(fs::exists(*proposal));
      // The proposed path must pass with the same previous folder, in whatever spelling that was
      // given.
      EXPECT_EQ(error_of(check_update_target(*proposal, previous)), "");
    }
  }
}

TEST_F(FolderRulesTest, UpdateProposalGivesUpAfterAThousandNames) {
  const std::string base = "Ky Arvendel - Cliente 5.1";
  make_client(games_ / "Anterior");
  // Files stand in for folders here, since either takes a name.
  write_file(games_ / base, "");
  // The plain name and the numbers 2 to 999 make 999 taken names, so "(1000)" is the thousandth
  // and last one tried.
  for (int number = 2; number <= 999; ++number) write_file(games_ / (base + " (" + std::to_string(number) + ")"), "");
  EXPECT_EQ(propose_update_target(games_ / "Anterior"), (games_ / (base + " (1000)")).string());
  // With the last name gone as well, the search ends with an error instead of going on to 1001.
  write_file(games_ / (base + " (1000)"), "");
  EXPECT_EQ(propose_update_target(games_ / "Anterior"),
            Outcome<std::string>(fail("No se encontró un nombre libre para la nueva carpeta de actualización.")));
}

// The three helpers work on the path as written and need no files, so the paths in the table do
// not have to exist.
TEST(PathParts, ParentLastNameAndBreadth) {
  struct Case {
    fs::path path;
    // nullopt means that there is no parent at all; an empty path is a real answer, given for a
    // single relative name such as "Cliente".
    std::optional<fs::path> parent;
    std::optional<fs::path> name;
    std::size_t names;
  };
  // Repeated separators, single dots and a trailing separator do not count: "//Juegos/./Cliente/."
  // has the same parts as "/Juegos/Cliente". Dot-dot is not resolved: "/Juegos/.." has the parent
  // "/Juegos", no last name and one ordinary name.
  const Case cases[] = {
      {"/", std::nullopt, std::nullopt, 0},
      {"", std::nullopt, std::nullopt, 0},
      {"/Juegos", "/", "Juegos", 1},
      {"/Juegos/Cliente", "/Juegos", "Cliente", 2},
      {"/Juegos/Cliente//", "/Juegos", "Cliente", 2},
      {"//Juegos/./Cliente/.", "/Juegos", "Cliente", 2},
      {"/Juegos/..", "/Juegos", std::nullopt, 1},
      {"Cliente", "", "Cliente", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path.string());
    EXPECT_EQ(parent_folder(c.path), c.parent);
    EXPECT_EQ(last_name(c.path), c.name);
    EXPECT_EQ(ordinary_name_count(c.path), c.names);
  }
}

}  // namespace
}  // namespace ky::pipeline
