// Content releases end to end: two versions published into one store served
// by nginx on loopback TLS, installed by a kyctl stamped with the release
// block, as the installer would: clean, update and repair compared byte for
// byte with the source trees, and the bytes nginx sent counted from its log.
#include <signal.h>

#include <filesystem>
#include <map>
#include <regex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "records/version_manifest.h"
#include "support/child_process.h"
#include "support/https_servers.h"
#include "support/installer_bridge.h"
#include "support/transfer_fixture.h"

namespace ky::test {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// Bytes that do not compress and differ with the seed.
std::string noise(std::size_t size, std::uint32_t seed) {
  std::string bytes(size, '\0');
  std::uint64_t state = 0x9E3779B97F4A7C15ull ^ seed;
  for (auto& byte : bytes) {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    byte = static_cast<char>(state >> 56);
  }
  return bytes;
}

void put(const fs::path& path, std::string_view bytes) {
  fs::create_directories(path.parent_path());
  write_file(path, bytes);
}

// Every regular file below `folder` with its bytes, the installer's own
// files in the top level left out.
std::map<std::string, std::string> tree(const fs::path& folder) {
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    if (!entry.is_regular_file() || entry.is_symlink()) continue;
    const std::string relative = fs::relative(entry.path(), folder).generic_string();
    if (relative == "ky_arvendel_version.json" || relative == "ky_installer_log.kyalog") continue;
    files[relative] = read_file(entry.path());
  }
  return files;
}

// The percentages of kyctl's progress lines, in order.
std::vector<double> percents(const std::string& terminal) {
  std::vector<double> found;
  for (std::size_t at = terminal.find('\r'); at != std::string::npos; at = terminal.find('\r', at + 1)) {
    const auto end = terminal.find('%', at);
    const auto bar = terminal.rfind("| ", end);
    if (end == std::string::npos || bar == std::string::npos || bar < at) continue;
    found.push_back(std::stod(terminal.substr(bar + 2, end - bar - 2)));
  }
  return found;
}

void expect_forward_only(const std::string& terminal) {
  const auto values = percents(terminal);
  ASSERT_FALSE(values.empty());
  for (std::size_t i = 1; i < values.size(); ++i) EXPECT_GE(values[i], values[i - 1]) << i;
  EXPECT_EQ(values.back(), 100.0);
}

std::uint64_t stored_bytes(const fs::path& store) {
  std::uint64_t total = 0;
  for (const auto& entry : fs::recursive_directory_iterator(store)) {
    if (entry.is_regular_file()) total += entry.file_size();
  }
  return total;
}

class ContentRelease : public ::testing::Test {
 protected:
  void SetUp() override {
    // Version 1: a large file of several chunks, small files that share
    // one, a launcher and an empty file.
    const fs::path v1 = work_ / "v1";
    put(v1 / "Launcher.exe", "MZ launcher");
    fs::permissions(v1 / "Launcher.exe", fs::perms::owner_exec, fs::perm_options::add);
    put(v1 / "Data/world.pak", noise(6 << 20, 1));
    put(v1 / "Data/textures.pak", noise(3 << 20, 2));
    for (int i = 0; i < 20; ++i) put(v1 / fmt::format("Config/item{}.txt", i), noise(3000, 10 + i));
    put(v1 / "empty.dat", "");
    // Version 2: two edited places in the large file, an edited small
    // file, a new file, one file gone.
    fs::copy(v1, work_ / "v2", fs::copy_options::recursive);
    const fs::path v2 = work_ / "v2";
    std::string world = read_file(v2 / "Data/world.pak");
    world.insert(1'000'000, "inserted");
    world.replace(4'500'000, 5, "EDIT!");
    put(v2 / "Data/world.pak", world);
    put(v2 / "Config/item3.txt", "changed");
    put(v2 / "Data/new.pak", noise(500'000, 99));
    fs::remove(v2 / "Config/item7.txt");
    first_ = publish(v1);
    second_ = publish(v2);
  }

  Json publish(const fs::path& folder) {
    const auto result = run_command(shell_quote(KYCTL_PATH) + " publish " + shell_quote(folder.string()) +
                                    " --store " + shell_quote(store_.string()) + " --level 3");
    EXPECT_EQ(result.status, 0);
    return Json::parse(result.out);
  }

  // A kyctl whose block points at `manifest` on `nginx`, pinned to `digest`.
  fs::path stamped(const NginxServer& nginx, const Json& manifest, const std::string& name,
                   std::optional<std::string> digest_of = {}) {
    const fs::path json = work_ / (name + ".json");
    write_file(json, Json{{"schemaVersion", 1},
                          {"clientVersion", "5.1"},
                          {"downloadUrl", nginx.url("unused.tar.zst")},
                          {"displayName", "Ky Arvendel - Episodio 5.1"},
                          {"defaultInstallFolder", "Ky Arvendel - Cliente 5.1"},
                          {"publisher", "Comunidad Arvendel"},
                          {"contentUrl", nginx.url(manifest["manifest"].get<std::string>())}}
                         .dump());
    const fs::path out = work_ / name;
    const std::string pinned = (store_ / digest_of.value_or(manifest["manifest"].get<std::string>())).string();
    EXPECT_EQ(run_command(shell_quote(KYCTL_PATH) + " config stamp " + shell_quote(KYCTL_PATH) + " --json " +
                          shell_quote(json.string()) + " --content " + shell_quote(pinned) + " -o " +
                          shell_quote(out.string()))
                  .status,
              0);
    return out;
  }

  std::unique_ptr<ChildProcess> install(const fs::path& kyctl, const fs::path& target, const std::string& mode,
                                        const std::optional<fs::path>& previous = {}) {
    // The bar as a terminal shows it, though standard error is a pipe here.
    std::vector<std::string> argv = {kyctl.string(), "install", "--target", target.string(),
                                     "--mode",       mode,      "--progress", "bar"};
    if (previous) argv.insert(argv.end(), {"--previous", previous->string()});
    return std::make_unique<ChildProcess>(
        argv, std::map<std::string, std::string>{{"SSL_CERT_FILE", test_certificates().ca.string()}});
  }

  fs::path folder(const std::string& suffix = "") const {
    return home_.home() / "Juegos" / ("Ky Arvendel - Cliente 5.1" + suffix);
  }

  void interrupt_and_resume(int signal, int status);

  IsolatedHome home_;
  TempDir work_;
  fs::path store_ = work_ / "store";
  Json first_;
  Json second_;
};

TEST_F(ContentRelease, PublishStoresEachChunkOnceAndASecondVersionAddsOnlyNewChunks) {
  EXPECT_EQ(first_["files"], 24);
  EXPECT_EQ(first_["newChunks"], first_["chunks"]);
  EXPECT_EQ(first_["bytes"], (9 << 20) + 20 * 3000 + 11);
  // Two edited places, an edited and a new file: a handful of new chunks.
  EXPECT_LE(second_["newChunks"].get<int>(), 6);
  EXPECT_LT(second_["newBytes"].get<std::uint64_t>(), second_["storedBytes"].get<std::uint64_t>() / 2);
  // The store holds each chunk of both versions once, and both manifests.
  EXPECT_EQ(stored_bytes(store_), first_["storedBytes"].get<std::uint64_t>() +
                                      second_["newBytes"].get<std::uint64_t>() +
                                      first_["manifestBytes"].get<std::uint64_t>() +
                                      second_["manifestBytes"].get<std::uint64_t>());
  // Publishing the same folder again adds nothing.
  EXPECT_EQ(publish(work_ / "v2")["newChunks"], 0);
}

TEST_F(ContentRelease, PublishRefusesWhatAPackageRefuses) {
  const auto refused = [&](const fs::path& folder) {
    return run_command(shell_quote(KYCTL_PATH) + " publish " + shell_quote(folder.string()) + " --store " +
                       shell_quote((work_ / "other-store").string()) + " 2>&1");
  };
  put(work_ / "cases/Launcher.exe", "MZ");
  put(work_ / "cases/Data/a.txt", "a");
  put(work_ / "cases/data/A.TXT", "b");
  const auto collision = refused(work_ / "cases");
  EXPECT_EQ(collision.status, 1);
  EXPECT_THAT(collision.out, HasSubstr("would be one file on Windows"));
  fs::remove_all(work_ / "cases/data");
  fs::create_directory_symlink(work_ / "v1", work_ / "cases/Elsewhere");
  const auto link = refused(work_ / "cases");
  EXPECT_EQ(link.status, 1);
  EXPECT_THAT(link.out, HasSubstr("is neither a folder nor a regular file"));
  fs::remove(work_ / "cases/Elsewhere");
  put(work_ / "cases/Data/CON", "device");
  EXPECT_EQ(refused(work_ / "cases").status, 1);
  EXPECT_FALSE(fs::exists(work_ / "other-store" / "chunks") && !fs::is_empty(work_ / "other-store" / "chunks"));
}

TEST_F(ContentRelease, TheStampedBlockShowsTheKeysAndThePageGetsTheReleaseSize) {
  NginxServer nginx(store_);
  const fs::path kyctl = stamped(nginx, first_, "kyctl-v1");
  const auto read = run_command(shell_quote(kyctl.string()) + " config read " + shell_quote(kyctl.string()));
  ASSERT_EQ(read.status, 0);
  const Json shown = Json::parse(read.out)["config"];
  EXPECT_EQ(shown["contentUrl"], nginx.url(first_["manifest"].get<std::string>()));
  EXPECT_EQ(shown["contentSha256"], first_["sha256"]);

  // The page's view through the command table: the required space is the
  // release's own size, read from the manifest, and start_installation
  // installs from content.
  Bridge bridge(kyctl);
  EXPECT_EQ(bridge.call("get_required_space_dynamic"),
            ok(fmt::format("{:.2f} GB", first_["bytes"].get<double>() / 1073741824.0)));
  EXPECT_EQ(bridge.call("start_installation", {{"targetPath", folder().string()}, {"installationMode", "clean"}}),
            ok("Completado"));
  EXPECT_EQ(tree(folder()), tree(work_ / "v1"));
  const auto events = bridge.take_events();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().name, "install-progress");
  EXPECT_EQ(events.back().payload, Json::parse(R"({"progress":100.0,"status":"¡FORJA COMPLETADA CON ÉXITO!","speed":""})"));
}

TEST_F(ContentRelease, CleanUpdateAndRepairLeaveTheSourceTreesAndFetchOnlyWhatIsMissing) {
  NginxServer nginx(store_, true);
  const fs::path first_kyctl = stamped(nginx, first_, "kyctl-v1");
  const fs::path second_kyctl = stamped(nginx, second_, "kyctl-v2");

  auto clean = install(first_kyctl, folder(), "clean");
  ASSERT_EQ(clean->finish(), 0) << clean->stderr_text();
  EXPECT_EQ(clean->stdout_text(), "Completado\n");
  EXPECT_THAT(clean->stderr_text(), HasSubstr("DESCARGANDO CLIENTE: "));
  expect_forward_only(clean->stderr_text());
  EXPECT_EQ(tree(folder()), tree(work_ / "v1"));
  EXPECT_TRUE((fs::status(folder() / "Launcher.exe").permissions() & fs::perms::owner_exec) != fs::perms::none);
  EXPECT_EQ(records::read_version_manifest(folder())->installed_files.size(), 24u);
  const std::uint64_t clean_bytes = nginx.body_bytes_sent();
  EXPECT_EQ(clean_bytes, first_["storedBytes"].get<std::uint64_t>() + first_["manifestBytes"].get<std::uint64_t>());

  // The update reads the previous folder and downloads the new chunks only.
  const auto previous_before = tree(folder());
  auto update = install(second_kyctl, folder(" (2)"), "update", folder());
  ASSERT_EQ(update->finish(), 0) << update->stderr_text();
  EXPECT_EQ(tree(folder(" (2)")), tree(work_ / "v2"));
  EXPECT_EQ(tree(folder()), previous_before);
  const std::uint64_t update_bytes = nginx.body_bytes_sent() - clean_bytes;
  EXPECT_LE(update_bytes, second_["newBytes"].get<std::uint64_t>() + second_["manifestBytes"].get<std::uint64_t>());
  EXPECT_THAT(update->stderr_text(), HasSubstr("COMPROBANDO LA CARPETA ANTERIOR..."));
  EXPECT_THAT(update->stderr_text(), HasSubstr("ESCRIBIENDO LOS ARCHIVOS DEL CLIENTE..."));
  expect_forward_only(update->stderr_text());

  // Damage: a file changed, a file gone, a stranger and a link planted.
  const fs::path repaired = folder(" (2)");
  std::string textures = read_file(repaired / "Data/textures.pak");
  textures[100] = static_cast<char>(textures[100] ^ 1);
  write_file(repaired / "Data/textures.pak", textures);
  fs::remove(repaired / "Config/item5.txt");
  put(repaired / "Data/stranger.bin", "not ours");
  put(repaired / "cliente.tar.zst.part", "an old partial package");
  fs::create_directory_symlink(work_ / "v1", repaired / "Linked");
  const std::uint64_t before_repair = nginx.body_bytes_sent();
  auto repair = install(second_kyctl, repaired, "repair");
  ASSERT_EQ(repair->finish(), 0) << repair->stderr_text();
  EXPECT_EQ(tree(repaired), tree(work_ / "v2"));
  EXPECT_THAT(repair->stderr_text(), HasSubstr("COMPROBANDO LOS ARCHIVOS DEL CLIENTE..."));
  expect_forward_only(repair->stderr_text());
  EXPECT_FALSE(fs::exists(fs::symlink_status(repaired / "Linked")));
  EXPECT_TRUE(fs::exists(repaired / "ky_arvendel_version.json"));
  EXPECT_EQ(tree(work_ / "v1").size(), 24u);  // the link's target kept everything
  // Only the chunks of the two damaged files travelled: the textures'
  // three or four and the one the small files share.
  const std::uint64_t repair_bytes = nginx.body_bytes_sent() - before_repair;
  EXPECT_LE(repair_bytes, (3u << 20) + 2 * (4u << 20) + second_["manifestBytes"].get<std::uint64_t>());
  EXPECT_LT(repair_bytes, second_["storedBytes"].get<std::uint64_t>() / 2);
}

// A run stopped part-way (the player's cancel, or the process killed
// outright) and started again: what was written and checked stays.
void ContentRelease::interrupt_and_resume(int signal, int status) {
  NginxServer nginx(store_, true, "limit_rate 3m;");
  const fs::path kyctl = stamped(nginx, first_, "kyctl-v1");
  auto first_run = install(kyctl, folder(), "clean");
  // The large files come last in the stream: once they are being fetched,
  // the small ones and the textures are in place. Several connections
  // have a few chunks under way past what is written, and the figure may
  // step over any one value: any from 7 MB on will do.
  const std::regex far_enough("DESCARGANDO CLIENTE: [78]\\.");
  for (int i = 0; i < 2000 && !std::regex_search(first_run->stderr_text(), far_enough); ++i) {
    first_run->wait_stderr_for("\x01", std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(std::regex_search(first_run->stderr_text(), far_enough)) << first_run->stderr_text();
  first_run->signal(signal);
  EXPECT_EQ(first_run->wait(), status);
  EXPECT_TRUE(fs::exists(folder() / "ky_arvendel_contenido.part"));
  EXPECT_FALSE(fs::exists(folder() / "ky_arvendel_version.json"));
  const std::uint64_t first_bytes = nginx.body_bytes_sent();

  auto second_run = install(kyctl, folder(), "clean");
  ASSERT_EQ(second_run->finish(), 0) << second_run->stderr_text();
  EXPECT_EQ(tree(folder()), tree(work_ / "v1"));
  EXPECT_FALSE(fs::exists(folder() / "ky_arvendel_contenido.part"));
  // At most the chunk of the file being written when the run stopped, and
  // the one in flight, travelled twice.
  const std::uint64_t total = nginx.body_bytes_sent();
  EXPECT_LE(total, first_["storedBytes"].get<std::uint64_t>() + 2 * first_["manifestBytes"].get<std::uint64_t>() +
                       (6u << 20) + (4u << 20));
  EXPECT_LT(total - first_bytes, first_["storedBytes"].get<std::uint64_t>());
}

TEST_F(ContentRelease, ACancelledInstallationContinuesWithoutFetchingWhatItWrote) { interrupt_and_resume(SIGINT, 0); }

TEST_F(ContentRelease, AKilledInstallationContinuesWithoutFetchingWhatItWrote) { interrupt_and_resume(SIGKILL, -1); }

TEST_F(ContentRelease, AChunkChangedOnTheServerEndsTheRunWithoutCompletingIt) {
  // One byte of one stored chunk flipped: the object keeps its size, so
  // the server serves it as it would the published one.
  const fs::path chunk = fs::directory_iterator(store_ / "chunks")->path();
  std::string stored = read_file(chunk);
  stored[stored.size() / 2] = static_cast<char>(stored[stored.size() / 2] ^ 0x40);
  write_file(chunk, stored);
  NginxServer nginx(store_);
  auto kyctl = install(stamped(nginx, first_, "kyctl-v1"), folder(), "clean");
  EXPECT_EQ(kyctl->finish(), 1);
  EXPECT_THAT(kyctl->stderr_text(), HasSubstr("del contenido que envió el servidor está dañado. Inténtalo de nuevo "
                                              "más tarde.\n"));
  EXPECT_EQ(kyctl->stdout_text(), "");
  EXPECT_FALSE(fs::exists(folder() / "ky_arvendel_version.json"));
}

TEST_F(ContentRelease, AManifestThatIsNotThePublishedOneIsRefused) {
  NginxServer nginx(store_, true);
  // The block names the second manifest but pins the first one's digest.
  auto kyctl = install(stamped(nginx, second_, "kyctl-mixed", first_["manifest"].get<std::string>()), folder(),
                       "clean");
  EXPECT_EQ(kyctl->finish(), 1);
  EXPECT_EQ(kyctl->stderr_text(),
            "kyctl: El manifiesto del contenido descargado no coincide con el publicado para este instalador.\n");
  EXPECT_EQ(nginx.body_bytes_sent(), second_["manifestBytes"].get<std::uint64_t>());
  // Only the mark that the folder is the installer's own, so that the next
  // run continues there.
  EXPECT_EQ(tree(folder()),
            (std::map<std::string, std::string>{{"ky_arvendel_folder.json", "{\"created_folder\": true}"}}));
}

}  // namespace
}  // namespace ky::test
