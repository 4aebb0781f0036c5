// The release engineer's mistakes, each caught by kyctl before a player meets
// it: pack, config stamp and check refuse with a text that says what to do,
// and leave nothing behind (no package, no stamped executable, no temporary
// file beside either).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "support/https_servers.h"
#include "support/tar_builder.h"
#include "support/temp_dir.h"

namespace ky::test {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using Json = nlohmann::ordered_json;

// Drives kyctl pack, config stamp, check and publish through the shell, mostly with input that has
// something wrong in it, and looks at the exit status, the text and the files left over. The
// fixture supplies a stand-alone fake executable, a small client folder and valid release
// settings; a test spoils one of these and runs the command. Refusals are paired with a good run
// on nearly the same input, which shows that the mistake was the cause. Output folders are
// compared as sets of names, so a forgotten temporary file fails the test. The later tests put
// nginx in front of packages and chunk stores, so that check can ask a real server.
std::string q(const fs::path& path) { return shell_quote(path.string()); }
// Standard error is folded into the output so that one search covers both streams. Arguments are
// pasted into a shell command as they are, so paths have to go through q() first. Where a test
// parses this output as JSON, a stray line on standard error makes the parse fail.
CommandResult kyctl(const std::string& args) { return run_command(shell_quote(KYCTL_PATH) + " " + args + " 2>&1"); }

// Looks at one level only and includes folders. Comparing the whole set catches unexpected names
// as well as absent ones.
std::set<std::string> names_in(const fs::path& folder) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename().string());
  return names;
}

// Valid settings without a pin. Tests change or erase single keys of the returned copy, so a
// refusal can be traced to that one change.
Json release(const std::string& url = "https://cdn.example.com/cliente.tar.zst") {
  return Json{{"schemaVersion", 1}, {"clientVersion", "5.2"}, {"downloadUrl", url},
              {"displayName", "Ky Arvendel - Episodio 5.2"}, {"defaultInstallFolder", "Ky Arvendel - Cliente 5.2"},
              {"publisher", "Comunidad Arvendel"}};
}

// Bytes that do not compress, so that a file of them is cut into many chunks.
std::string noise(std::size_t size) {
  std::string bytes(size, '\0');
  std::uint64_t state = 0x2545F4914F6CDD1Dull;
  for (auto& byte : bytes) {
    // Unsigned arithmetic wraps at 2^64 by definition, and the start value is fixed, so the same
    // size gives the same bytes, and therefore the same chunks, on every run.
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    // Takes the top byte of the state: the low bits of such a generator repeat after short
    // periods, and a repeating pattern would compress.
    byte = static_cast<char>(state >> 56);
  }
  return bytes;
}

// A client as a package: Launcher.exe, its icon, a data file.
TarBuilder client_tar() {
  // Holds the same three files as make_client(), already in archive form. The count of 3 that
  // check reports comes from here.
  TarBuilder tar;
  tar.file("Launcher.exe", "MZ lanzador", 0755).file("Main.ico", "icono").file("Data/Item.bmd", "objetos");
  return tar;
}

// Gives each test its own temporary folder with an executable and a client folder in it. Packages,
// settings and stamped results are written to the same folder, so nothing is shared between tests.
class KyctlRelease : public ::testing::Test {
 protected:
  void SetUp() override {
    exe_ = dir_ / "ky-installer.exe";
    // 65536 identical bytes stand for the installer. Stamping accepts them, and there is no
    // settings block at their end, which the unstamped case of check relies on.
    write_file(exe_, std::string(1 << 16, 'M'));
    make_client();
  }
  void make_client() {
    client_ = dir_ / "cliente";
    // Clears the folder first, so calling this again undoes whatever a previous mistake added,
    // renamed or emptied.
    fs::remove_all(client_);
    fs::create_directories(client_ / "Data");
    write_file(client_ / "Launcher.exe", "MZ lanzador");
    write_file(client_ / "Main.ico", "icono");
    write_file(client_ / "Data/Item.bmd", "objetos");
  }
  fs::path write_json(const Json& json) {
    // The path is the same on every call, so the latest settings replace the earlier ones. Tests
    // that name release.json directly depend on this.
    const auto path = dir_ / "release.json";
    write_file(path, json.dump());
    return path;
  }
  fs::path write_package(const std::string& name, const std::string& bytes) {
    const auto path = dir_ / name;
    write_file(path, bytes);
    return path;
  }
  // Stamps the default settings with the digest of the given package, so a later check against any
  // other package has to report a mismatch.
  fs::path stamp_good(const fs::path& package) {
    const auto out = dir_ / "KyArvendel_Setup.exe";
    const auto stamped = kyctl("config stamp " + q(exe_) + " --json " + q(write_json(release())) + " --package " +
                               q(package) + " -o " + q(out));
    // EXPECT and not ASSERT: a fatal assertion returns without a value, which a function returning
    // a path does not allow.
    EXPECT_EQ(stamped.status, 0) << stamped.out;
    return out;
  }

  TempDir dir_;
  fs::path exe_;
  fs::path client_;
};

// One way to spoil the client folder. make receives a freshly rebuilt folder and alters it in
// place.
struct PackMistake {
  std::string name;
  std::function<void(const fs::path& client)> make;
  std::vector<std::string> texts;  // each on its own line of the refusal
};

TEST_F(KyctlRelease, PackRefusesWhatTheInstallerWouldAndTouchesNoPackage) {
  const PackMistake mistakes[] = {
      {"names the installer refuses, all listed at once",
       [](const fs::path& c) {
         // Linux accepts all these names, so the test can create on disk what Windows would
         // reject.
         for (const char* name : {"CON.txt", "NUL", "COM1.log", "LPT9", "trailing.", "a:b"}) write_file(c / "Data" / name, "x");
       },
       {"`Data/CON.txt`: the installer refuses this name (`CON.txt`: Windows reads it as a device", "`Data/NUL`:",
        "`Data/COM1.log`:", "`Data/LPT9`:",
        "`Data/trailing.`: the installer refuses this name (`trailing.`: Windows drops a trailing dot or space",
        "`Data/a:b`: the installer refuses this name (`a:b`: `:` names a data stream on Windows"}},
      {"no launcher", [](const fs::path& c) { fs::remove(c / "Launcher.exe"); },
       {"no `Launcher.exe` at the top of the folder: the installer refuses a package without it"}},
      {"an empty launcher", [](const fs::path& c) { write_file(c / "Launcher.exe", ""); },
       {"`Launcher.exe` is empty: the installer refuses it"}},
      {"a launcher only in a subfolder, and a name that is one with another on Windows",
       [](const fs::path& c) {
         fs::rename(c / "Launcher.exe", c / "Data/Launcher.exe");
         // Needs a file system that tells upper from lower case, where DATA and Data are two
         // folders. Moving the launcher into Data also shows that one in a subfolder does not
         // count.
         fs::create_directories(c / "DATA");
         write_file(c / "DATA/x", "y");
       },
       {"no `Launcher.exe` at the top", "`DATA` and `Data` would be one file on Windows"}},
  };
  // An older good package at -o stays as it was, whatever the mistake.
  const fs::path output = dir_ / "salida" / "cliente.tar.zst";
  fs::create_directories(output.parent_path());
  // Recognisable contents that no packing could produce, so an overwritten output is noticed.
  write_file(output, "paquete anterior");
  for (const auto& mistake : mistakes) {
    // Rebuilt on each round; otherwise the faults would pile up and a later case could be refused
    // for an earlier one's reason.
    make_client();
    mistake.make(client_);
    const auto packed = kyctl("pack " + q(client_) + " -o " + q(output) + " --level 1");
    EXPECT_EQ(packed.status, 1) << mistake.name;
    // The prefix is part of the match, so each text has to begin a message of its own and not
    // appear inside another.
    for (const auto& text : mistake.texts) EXPECT_THAT(packed.out, HasSubstr("kyctl: " + text)) << mistake.name;
    EXPECT_THAT(packed.out, HasSubstr("kyctl: nothing was written to " + output.string())) << mistake.name;
    EXPECT_EQ(read_file(output), "paquete anterior") << mistake.name;
    // The contents show that the old package was not replaced; the listing shows that no
    // half-written file was left next to it.
    EXPECT_EQ(names_in(output.parent_path()), std::set<std::string>{"cliente.tar.zst"}) << mistake.name;
  }
  // Mended, the same folder packs, and the package replaces the old one.
  make_client();
  // The same command on an unspoilt folder succeeds, so the refusals above came from the mistakes
  // and not from the options or the paths.
  EXPECT_EQ(kyctl("pack " + q(client_) + " -o " + q(output) + " --level 1").status, 0);
  EXPECT_NE(read_file(output), "paquete anterior");
  EXPECT_EQ(names_in(output.parent_path()), std::set<std::string>{"cliente.tar.zst"});
}

// One faulty stamping. json turns valid settings into the ones to stamp and returns them unchanged
// when the fault lies in the package.
struct StampMistake {
  std::string name;
  std::function<Json(Json)> json;
  std::string package;  // a package name given with --package, "" for none
  std::vector<std::string> texts;
};

TEST_F(KyctlRelease, StampRefusesABlockOrPackageThePlayerWouldMeetBroken) {
  write_package("bueno.tar.zst", zstd_compress(client_tar().finish()));
  // What `tar | zstd -19 --long=31` makes of a large client: a window the
  // installer's decoder does not allocate.
  write_package("ventana.tar.zst", zstd_compress(client_tar().finish(), 3, 28));
  // A readable archive whose one fault is the absent launcher, so the refusal has to come from
  // looking at the contents.
  TarBuilder without_launcher;
  without_launcher.file("Main.ico", "icono");
  write_package("sin-lanzador.tar.zst", zstd_compress(without_launcher.finish()));
  TarBuilder device;
  // Has its launcher, which leaves the device name as the reason to refuse it.
  device.file("Launcher.exe", "MZ", 0755).file("Data/CON.txt", "x");
  write_package("dispositivo.tar.zst", zstd_compress(device.finish()));

  // Messages about the settings begin with this path, so the expected texts are built from it.
  const std::string json = (dir_ / "release.json").string();
  const StampMistake mistakes[] = {
      {"a misspelt pin",
       [](Json j) { j["packagesha256"] = std::string(64, 'a'); return j; }, "",
       {json + ": `packagesha256`: clave desconocida: el instalador la ignoraría; ¿quisiste decir `packageSha256`?"}},
      {"a misspelt default folder",
       [](Json j) { j["defaultInstalFolder"] = "Otra"; return j; }, "",
       {json + ": `defaultInstalFolder`: clave desconocida: el instalador la ignoraría; ¿quisiste decir "
               "`defaultInstallFolder`?"}},
      {"every problem of an invalid block at once",
       [](Json j) {
         // Three separate faults: a wrong version, an address without HTTPS and a missing key. The
         // summary must count 3, which shows that checking does not stop at the first.
         j["schemaVersion"] = 2;
         j["downloadUrl"] = "http://cdn.example.com/c.tar.zst";
         j.erase("publisher");
         return j;
       },
       "",
       {json + ": `schemaVersion`: La versión integrada en el instalador no es válida.",
        json + ": `downloadUrl`: La URL del cliente debe usar HTTPS",
        json + ": `publisher`: La configuración integrada no es válida: missing field `publisher`",
        "3 problema(s) en " + json + "; no se ha estampado nada"}},
      {"a pin that is not the package given",
       [](Json j) { j["packageSha256"] = std::string(64, 'a'); return j; }, "bueno.tar.zst",
       {json + ": `packageSha256`: \"" + std::string(64, 'a') + "\" no es el SHA-256 de "}},
      {"a window above the decoder's limit", [](Json j) { return j; }, "ventana.tar.zst",
       {"Frame requires too much memory for decoding: el paquete pide una ventana de Zstandard mayor de 2^27 bytes",
        "ningún jugador podría instalar"}},
      {"no launcher", [](Json j) { return j; }, "sin-lanzador.tar.zst",
       {"El paquete no instaló Launcher.exe en la raíz del cliente"}},
      {"a device name", [](Json j) { return j; }, "dispositivo.tar.zst",
       {"El paquete contiene una ruta insegura: Data/CON.txt"}},
  };
  // The folder starts empty, so emptiness after a refusal rules out a stamped executable and a
  // temporary file in one test.
  const fs::path out = dir_ / "salida" / "KyArvendel_Setup.exe";
  fs::create_directories(out.parent_path());
  for (const auto& mistake : mistakes) {
    // release() is called afresh for each case, so the changes of one mistake do not reach the
    // next.
    write_json(mistake.json(release()));
    std::string args = "config stamp " + q(exe_) + " --json " + q(dir_ / "release.json") + " -o " + q(out);
    // Cases without a package leave the option out altogether, since an empty name would turn into
    // the path of the folder itself.
    if (!mistake.package.empty()) args += " --package " + q(dir_ / mistake.package);
    const auto stamped = kyctl(args);
    EXPECT_EQ(stamped.status, 1) << mistake.name;
    for (const auto& text : mistake.texts) EXPECT_THAT(stamped.out, HasSubstr(text)) << mistake.name;
    EXPECT_TRUE(fs::is_empty(out.parent_path())) << mistake.name;
  }
  // The option that let a broken block through is gone.
  write_json(release());
  // The settings are valid again by now, so the status can only be due to the option. 2 marks a
  // command line that was not understood, 1 a refused input.
  EXPECT_EQ(kyctl("config stamp " + q(exe_) + " --json " + q(dir_ / "release.json") + " -o " + q(out) +
                  " --no-check").status,
            2);
  EXPECT_TRUE(fs::is_empty(out.parent_path()));

  // A good stamp says what the executable will run with, pin included.
  const auto stamped = kyctl("config stamp " + q(exe_) + " --json " + q(dir_ / "release.json") + " --package " +
                             q(dir_ / "bueno.tar.zst") + " -o " + q(out));
  ASSERT_EQ(stamped.status, 0) << stamped.out;
  // The whole output has to be one JSON document, standard error included.
  const auto shown = Json::parse(stamped.out);
  EXPECT_EQ(shown["source"], "embedded");
  EXPECT_EQ(shown["config"]["clientVersion"], "5.2");
  // The settings file held no pin, so this one was worked out from --package: 256 bits in
  // hexadecimal are 64 digits.
  EXPECT_EQ(shown["config"]["packageSha256"].get<std::string>().size(), 64u);
  EXPECT_EQ(names_in(out.parent_path()), std::set<std::string>{"KyArvendel_Setup.exe"});
}

TEST_F(KyctlRelease, CheckListsEveryProblemOfAReleaseAsTheInstallerWouldMeetIt) {
  // A temporary folder of this test's own, so that another test's check
  // running beside it is not taken for a leftover.
  const fs::path scratch = dir_ / "tmp";
  fs::create_directories(scratch);
  // Set in this process because the commands started below inherit its environment. The last line
  // of the test then finds in scratch whatever check forgot to remove.
  ASSERT_EQ(::setenv("TMPDIR", scratch.c_str(), 1), 0);
  const auto good_package = write_package("cliente.tar.zst", zstd_compress(client_tar().finish()));
  const auto setup = stamp_good(good_package);

  const auto passed = kyctl("check " + q(setup) + " --package " + q(good_package));
  // The missing signature is reported as a warning, and warnings leave the status at 0.
  EXPECT_EQ(passed.status, 0) << passed.out;
  EXPECT_THAT(passed.out, HasSubstr("bien: bloque integrado y válido"));
  EXPECT_THAT(passed.out, HasSubstr("bien: paquete instalable: 3 ficheros con Launcher.exe y Main.ico"));
  EXPECT_THAT(passed.out, HasSubstr("aviso (firma): sin firma Authenticode"));
  EXPECT_THAT(passed.out, HasSubstr("sin problemas: se puede publicar"));

  // The published package is another one, and breaks every rule it can at once.
  TarBuilder broken;
  // Four entries that give six problems: another digest than the pinned one, two names Windows
  // cannot hold, one pair differing only in case, and no launcher or icon.
  broken.file("Data/CON.txt", "x").file("Data/a:b", "y").file("datos.txt", "z").file("DATOS.TXT", "w");
  const auto wrong = write_package("otro.tar.zst", zstd_compress(broken.finish()));
  // With --json the report is parsed below, so the texts can be compared as a list and not just
  // searched for.
  const auto failed = kyctl("check " + q(setup) + " --package " + q(wrong) + " --json");
  EXPECT_EQ(failed.status, 1);
  const auto report = Json::parse(failed.out);
  EXPECT_FALSE(report["ok"]);
  std::vector<std::string> texts;
  for (const auto& problem : report["problems"]) texts.push_back(problem["part"].get<std::string>() + ": " +
                                                                 problem["text"].get<std::string>());
  // The order is part of the check: the digest first, then the unusable names as they stand in the
  // archive, the clashing pair, and last the files that are absent.
  EXPECT_THAT(texts, ::testing::ElementsAre(
                         ::testing::StartsWith("paquete: su SHA-256 es "),
                         "paquete: El paquete contiene una ruta insegura: Data/CON.txt",
                         "paquete: El paquete contiene una ruta insegura: Data/a:b",
                         "paquete: El paquete contiene dos nombres que Windows toma por el mismo archivo: datos.txt y "
                         "DATOS.TXT",
                         ::testing::StartsWith("paquete: El paquete no instaló Launcher.exe en la raíz del cliente"),
                         ::testing::StartsWith("paquete: el paquete no trae Main.ico")));

  // The same three files as the good package, but compressed with a window of 2^28 bytes (256
  // MiB), twice the 2^27 that the message gives as the limit.
  const auto window = write_package("ventana.tar.zst", zstd_compress(client_tar().finish(), 3, 28));
  const auto too_large = kyctl("check " + q(setup) + " --package " + q(window));
  EXPECT_EQ(too_large.status, 1);
  EXPECT_THAT(too_large.out, HasSubstr("PROBLEMA (paquete): Frame requires too much memory for decoding: el paquete "
                                       "pide una ventana de Zstandard mayor de 2^27 bytes (128 MiB)"));

  // An installer without its block, or with a key the installer would drop.
  const auto unstamped = kyctl("check " + q(exe_));
  EXPECT_EQ(unstamped.status, 1);
  EXPECT_THAT(unstamped.out, HasSubstr("PROBLEMA (bloque): no lleva configuración integrada"));
  EXPECT_THAT(unstamped.out, HasSubstr("aviso (paquete): paquete no comprobado"));
  std::string json = release().dump();
  // Inserts before the closing brace, the last character of the dump, so the text stays valid JSON
  // with one more key.
  json.insert(json.size() - 1, R"(,"packagesha256":"00")");
  std::string block = json;
  // Appends the length of the JSON as four bytes, lowest first: 300, or 0x12C, becomes 2C 01 00
  // 00. The size is read from json and not from block, which grows as the loop runs.
  for (int i = 0; i < 4; ++i) block.push_back(static_cast<char>((json.size() >> (8 * i)) & 0xFF));
  // The block is put together by hand, in the order JSON, length, 16-byte marker, because config
  // stamp refuses a misspelt key and could not produce this file.
  write_file(dir_ / "viejo.exe", read_file(exe_) + block + "KYA-CONFIG-V1!!!");
  const auto misspelt = kyctl("check " + q(dir_ / "viejo.exe"));
  EXPECT_EQ(misspelt.status, 1);
  EXPECT_THAT(misspelt.out, HasSubstr("PROBLEMA (bloque): `packagesha256`: clave desconocida: el instalador la "
                                      "ignoraría; ¿quisiste decir `packageSha256`?"));
  // The misspelt key does not count as a pin, so the warning about the missing one appears next to
  // the problem.
  EXPECT_THAT(misspelt.out, HasSubstr("aviso (bloque): sin packageSha256"));

  // Nothing of the check stays in the temporary folder.
  EXPECT_EQ(names_in(scratch), std::set<std::string>{});
}

// With --fetch the package is the one the server sends, after the two
// questions the installer's download asks of it.
TEST_F(KyctlRelease, CheckFetchAsksTheServerAsTheDownloadWill) {
  const std::string package = zstd_compress(client_tar().finish());
  TempDir served;
  write_file(served / "cliente.tar.zst", package);
  // A file of length 0: the server finds it, so the answer is a success that carries no usable
  // size.
  write_file(served / "vacio.tar.zst", "");
  NginxServer nginx(served.path());
  // A variable assignment in front of a shell command applies to that command alone; the trailing
  // space separates the two. Tests using it call run_command directly, since kyctl() puts the
  // program name first.
  const std::string trust = "SSL_CERT_FILE=" + q(test_certificates().ca) + " ";
  const auto good = write_package("cliente.tar.zst", package);

  const auto out = dir_ / "KyArvendel_Setup.exe";
  // Stamped with the server's address and the digest of the local copy, so the bytes fetched later
  // have to match that copy.
  ASSERT_EQ(kyctl("config stamp " + q(exe_) + " --json " + q(write_json(release(nginx.url("cliente.tar.zst")))) +
                  " --package " + q(good) + " -o " + q(out))
                .status,
            0);
  // No --package here: check has to take both the address and the pin from the stamped executable.
  const auto fetched = run_command(trust + shell_quote(KYCTL_PATH) + " check " + q(out) + " --fetch 2>&1");
  EXPECT_EQ(fetched.status, 0) << fetched.out;
  EXPECT_THAT(fetched.out, HasSubstr(fmt::format("bien: el servidor da el tamaño ({} bytes) y atiende rangos",
                                                 package.size())));
  EXPECT_THAT(fetched.out, HasSubstr("bien: paquete fijado por packageSha256"));

  // The empty file a failed pack used to leave, served: the installer would
  // tell players the server sent no size.
  ASSERT_EQ(kyctl("config stamp " + q(exe_) + " --json " + q(write_json(release(nginx.url("vacio.tar.zst")))) +
                  " -o " + q(out))
                .status,
            0);
  // The executable was stamped again, over the first one, with the empty file's address and no
  // --package, so no pin is involved in this refusal.
  const auto empty = run_command(trust + shell_quote(KYCTL_PATH) + " check " + q(out) + " --fetch 2>&1");
  EXPECT_EQ(empty.status, 1);
  // The message treats an absent length and a length of 0 alike, and this case covers the second.
  EXPECT_THAT(empty.out, HasSubstr("respondió sin tamaño (Content-Length ausente o 0)"));
}

// A content release: the manifest the block pins, read by the installer's
// reader, and every chunk it names where the installer will ask for it,
// on the server (--fetch) or in the store on disk (--content).
TEST_F(KyctlRelease, CheckContentFindsTheManifestAndEveryChunkAsTheInstallerWill) {
  const fs::path store = dir_ / "store";
  // Publishes the client folder as it is at the moment of the call. Standard error is not folded
  // in, unlike in kyctl(), because the output is parsed as JSON.
  const auto publish = [&] {
    const auto published = run_command(shell_quote(KYCTL_PATH) + " publish " + q(client_) + " --store " + q(store) +
                                       " --level 1");
    EXPECT_EQ(published.status, 0) << published.out;
    return Json::parse(published.out);
  };
  // 20 << 20 is 20971520 bytes. Incompressible data gives the store enough chunks for the
  // shortened listing at the end of the test.
  write_file(client_ / "Data/world.pak", noise(20 << 20));
  const Json first = publish();
  // Taken before the second publish, so it holds the first release's chunks alone. The names come
  // out of a set and are therefore sorted, which makes an index point at the same chunk
  // throughout.
  const std::vector<std::string> chunks = [&] {
    const auto names = names_in(store / "chunks");
    return std::vector<std::string>(names.begin(), names.end());
  }();
  ASSERT_GT(chunks.size(), 11u);  // more than the listing names one by one
  // One changed file is enough to give the second release a manifest with a different digest.
  write_file(client_ / "Data/Item.bmd", "otros objetos");
  const Json second = publish();
  // A path relative to the store, used both below the folder on disk and below the server's
  // address.
  const std::string manifest = first["manifest"].get<std::string>();

  // The store itself is the root, so files removed or cut short later are gone from the server as
  // well.
  NginxServer nginx(store);
  const std::string trust = "SSL_CERT_FILE=" + q(test_certificates().ca) + " ";
  const auto check = [&](const fs::path& setup, const std::string& args) {
    return run_command(trust + shell_quote(KYCTL_PATH) + " check " + q(setup) + " " + args + " 2>&1");
  };
  // The block names the first release's manifest, pinned by `pinned`.
  const auto stamp = [&](const std::string& pinned, const std::string& name) {
    // No such file is in the store. If check asked for it, the name would turn up in the output,
    // and its absence is tested below.
    Json json = release(nginx.url("sin-usar.tar.zst"));
    json["contentUrl"] = nginx.url(manifest);
    const auto out = dir_ / name;
    // contentUrl is fixed to the first manifest while --content pins whichever manifest is named,
    // so the two can be made to disagree.
    const auto stamped = kyctl("config stamp " + q(exe_) + " --json " + q(write_json(json)) + " --content " +
                               q(store / pinned) + " -o " + q(out));
    EXPECT_EQ(stamped.status, 0) << stamped.out;
    return out;
  };
  const auto good = stamp(manifest, "KyArvendel_Setup.exe");
  const auto other = stamp(second["manifest"].get<std::string>(), "KyArvendel_Setup-otro.exe");

  // A good release passes both ways; the package at downloadUrl is never
  // asked for, as the installer never asks for it.
  const auto fetched = check(good, "--fetch");
  EXPECT_EQ(fetched.status, 0) << fetched.out;
  // The four files are the three of make_client() and world.pak.
  EXPECT_THAT(fetched.out, HasSubstr("bien: manifiesto del contenido fijado por contentSha256 y válido: 4 ficheros"));
  EXPECT_THAT(fetched.out, HasSubstr(fmt::format("bien: los {} trozos del contenido están en {} con su tamaño ({} "
                                                 "bytes)",
                                                 first["chunks"].get<int>(), nginx.url(manifest),
                                                 first["storedBytes"].get<std::uint64_t>())));
  EXPECT_THAT(fetched.out, ::testing::Not(HasSubstr("sin-usar")));
  // The same release checked from the disk has to agree with what publish reported about it.
  const auto offline = check(good, "--content " + q(store / manifest) + " --json");
  EXPECT_EQ(offline.status, 0) << offline.out;
  const auto offline_report = Json::parse(offline.out);
  EXPECT_EQ(offline_report["content"]["chunks"], first["chunks"]);
  EXPECT_EQ(offline_report["content"]["sha256"], first["sha256"]);
  EXPECT_EQ(offline_report["warnings"].size(), 1u);  // the signature only
  // With neither option the content is not looked at; that is a warning, and the status stays 0.
  const auto unchecked = check(good, "");
  EXPECT_EQ(unchecked.status, 0);
  EXPECT_THAT(unchecked.out, HasSubstr("aviso (contenido): contenido no comprobado"));

  // contentSha256 of another manifest: the installer would refuse the one
  // at contentUrl.
  const std::string mismatch =
      fmt::format("tiene SHA-256 {} y el bloque fija contentSha256 {}: el instalador lo rechazaría",
                  first["sha256"].get<std::string>(), second["sha256"].get<std::string>());
  // The mismatch has to be found whether the manifest comes from the server or from the disk. The
  // explicit std::string gives the first element the type of the second, which the braced list
  // needs.
  for (const std::string args : {std::string("--fetch"), "--content " + q(store / manifest)}) {
    const auto refused = check(other, args);
    EXPECT_EQ(refused.status, 1) << args;
    EXPECT_THAT(refused.out, HasSubstr("PROBLEMA (contenido): el manifiesto de ")) << args;
    EXPECT_THAT(refused.out, HasSubstr(mismatch)) << args;
  }

  // Two chunks gone from the store and one cut short: each named at once.
  fs::remove(store / "chunks" / chunks[0]);
  fs::remove(store / "chunks" / chunks[5]);
  // The chunk is still there and HEAD still succeeds, so only a comparison with the size in the
  // manifest can find the fault.
  fs::resize_file(store / "chunks" / chunks[7], 10);
  const auto broken = check(good, "--fetch --json");
  EXPECT_EQ(broken.status, 1) << broken.out;
  std::vector<std::string> texts;
  const auto broken_report = Json::parse(broken.out);
  for (const auto& problem : broken_report["problems"]) texts.push_back(problem["text"]);
  // Builds the expected line for a chunk the server does not have, with the address that was
  // asked.
  const auto missing = [&](const std::string& chunk) {
    return fmt::format("falta el trozo chunks/{} en el servidor: HEAD {} respondió HTTP 404", chunk,
                       nginx.url("chunks/" + chunk));
  };
  // Exactly these three problems, in whatever order they are reported.
  EXPECT_THAT(texts, ::testing::UnorderedElementsAre(
                         missing(chunks[0]), missing(chunks[5]),
                         ::testing::StartsWith("el trozo chunks/" + chunks[7] + " del servidor mide 10 bytes y el "
                                               "manifiesto dice ")));

  // With every chunk gone the listing names ten and counts the rest.
  fs::remove_all(store / "chunks");
  // Only the chunks folder was deleted, so the manifest can still be read and its pin still
  // matches.
  const auto emptied = check(good, "--content " + q(store / manifest));
  EXPECT_EQ(emptied.status, 1);
  std::size_t named = 0;
  // Starts the next search one character after the last hit; searching from the hit itself would
  // find it again without end.
  for (std::size_t at = emptied.out.find("falta el trozo chunks/"); at != std::string::npos;
       at = emptied.out.find("falta el trozo chunks/", at + 1)) {
    ++named;
  }
  EXPECT_EQ(named, 10u) << emptied.out;
  // Were there 30 chunks, ten would be named and the line would say 20 more, 30 of 30 in total.
  // The subtraction cannot wrap, as the test has already required more than 11.
  EXPECT_THAT(emptied.out, HasSubstr(fmt::format("y {} trozo(s) más que faltan o no miden lo que dice el manifiesto "
                                                 "({} de {} en total)",
                                                 chunks.size() - 10, chunks.size(), chunks.size())));
}

}  // namespace
}  // namespace ky::test
