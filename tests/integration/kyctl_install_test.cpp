// kyctl install, the installation as a process of its own: a whole run from
// nginx, a refused request, and Ctrl+C while the download stalls.
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "config/runtime_config.h"
#include "records/version_manifest.h"
#include "support/child_process.h"
#include "support/https_servers.h"
#include "support/tar_builder.h"
#include "support/transfer_fixture.h"
#include "integration/uninstall_registration.h"
#include "integration/uninstaller_deployment.h"

namespace ky::test {
namespace {

namespace fs = std::filesystem;
using ::testing::Contains;
using ::testing::HasSubstr;

class KyctlInstall : public ::testing::Test {
 protected:
  std::unique_ptr<ChildProcess> install(const std::string& url, std::vector<std::string> more = {}) {
    std::vector<std::string> argv = {KYCTL_PATH, "install", "--target", target().string(), "--url", url};
    argv.insert(argv.end(), more.begin(), more.end());
    return std::make_unique<ChildProcess>(argv, std::map<std::string, std::string>{
                                                    {"SSL_CERT_FILE", test_certificates().ca.string()}});
  }

  fs::path target() const { return home_.home() / "Juegos" / "Ky Arvendel - Cliente 5.1"; }

  IsolatedHome home_;  // the child inherits it
  TempDir source_;
};

TEST_F(KyctlInstall, InstallsFromTheServerAndDeploysTheEmbeddedUninstaller) {
  TarBuilder tar;
  tar.file("Launcher.exe", "launcher", 0755).file("Data/Item.bmd", "item");
  write_file(source_ / "cliente.tar.zst", zstd_compress(tar.finish()));
  NginxServer nginx(source_.path());

  auto kyctl = install(nginx.url("cliente.tar.zst"));

  ASSERT_EQ(kyctl->finish(), 0) << kyctl->stderr_text();
  EXPECT_EQ(kyctl->stdout_text(), "Completado\n");
  // Standard error is a pipe here: plain lines, one a phase and one each
  // further 10 %, without the terminal's carriage returns and escapes.
  const std::string progress = kyctl->stderr_text();
  EXPECT_EQ(progress.find('\r'), std::string::npos);
  EXPECT_EQ(progress.find('\x1b'), std::string::npos);
  EXPECT_THAT(progress, HasSubstr(" 70.0% DESCARGA COMPLETADA. PREPARANDO CLIENTE... | INICIANDO DESCOMPRESIÓN\n"));
  EXPECT_THAT(progress, HasSubstr(" 72.0% DESCOMPRIMIENDO CLIENTE... POR FAVOR ESPERE | INICIANDO MOTOR ZSTANDARD EXTREMO\n"));
  EXPECT_THAT(progress, HasSubstr(" 99.0% INTEGRANDO CLIENTE CON WINDOWS...\n"));
  EXPECT_TRUE(progress.ends_with("100.0% ¡FORJA COMPLETADA CON ÉXITO!\n")) << progress;
  EXPECT_LE(std::count(progress.begin(), progress.end(), '\n'), 16) << progress;
  EXPECT_EQ(records::read_version_manifest(target())->installed_files,
            (std::vector<std::string>{"Data/Item.bmd", "Launcher.exe"}));
  // The uninstaller written is the one built beside kyctl, byte for byte.
  const auto deployed = records::uninstaller_folder(home_.home() / "AppData/Local", "KyArvendel_5_1") /
                        records::uninstaller_executable_name;
  const auto built = fs::path(KYCTL_PATH).parent_path() / "bin" / "ky-uninstaller";
  ASSERT_TRUE(fs::exists(built));
  EXPECT_EQ(read_file(deployed), read_file(built));
}

// A copy of kyctl pinned to one package reads its own block, as the
// installer does: fetch refuses another package and removes it, install
// takes the pinned one and says which digest it checked.
TEST_F(KyctlInstall, PinnedCopyRefusesAnotherPackageAndPrintsTheDigestItChecked) {
  TarBuilder tar;
  tar.file("Launcher.exe", "launcher", 0755);
  const std::string published = zstd_compress(tar.finish());
  write_file(source_ / "publicado.tar.zst", published);
  TarBuilder other;
  other.file("Launcher.exe", "otro", 0755);
  write_file(source_ / "otro.tar.zst", zstd_compress(other.finish()));
  NginxServer nginx(source_.path());
  write_file(source_ / "release.json",
             Json{{"schemaVersion", 1}, {"clientVersion", "5.1"}, {"downloadUrl", nginx.url("publicado.tar.zst")},
                  {"displayName", "Ky Arvendel - Episodio 5.1"}, {"defaultInstallFolder", "Ky Arvendel - Cliente 5.1"},
                  {"publisher", "Comunidad Arvendel"}}
                 .dump());
  const auto pinned = source_ / "kyctl-pinned";
  ASSERT_EQ(run_command(shell_quote(KYCTL_PATH) + " config stamp " + shell_quote(KYCTL_PATH) + " --json " +
                        shell_quote((source_ / "release.json").string()) + " --package " +
                        shell_quote((source_ / "publicado.tar.zst").string()) + " -o " + shell_quote(pinned.string()))
                .status,
            0);
  const std::map<std::string, std::string> trust = {{"SSL_CERT_FILE", test_certificates().ca.string()}};

  ChildProcess fetch({pinned.string(), "fetch", "--target", target().string(), "--url", nginx.url("otro.tar.zst")},
                     trust);
  EXPECT_EQ(fetch.finish(), 1);
  EXPECT_THAT(fetch.stderr_text(),
              HasSubstr("kyctl: El paquete descargado no coincide con el publicado para este instalador. Se "
                        "descargará de nuevo en el próximo intento.\n"));
  EXPECT_FALSE(fs::exists(target() / "cliente.tar.zst"));
  EXPECT_FALSE(fs::exists(target() / "cliente.tar.zst.part"));

  ChildProcess install({pinned.string(), "install", "--target", target().string()}, trust);
  ASSERT_EQ(install.finish(), 0) << install.stderr_text();
  EXPECT_EQ(install.stdout_text(),
            "SHA-256 del paquete verificado: " + openssl_sha256(published) + "\nCompletado\n");
  EXPECT_EQ(read_file(target() / "Launcher.exe"), "launcher");
}

// A copy whose block is damaged runs with the built-in settings, and its
// log says so once, with the reader's reason.
TEST_F(KyctlInstall, ADamagedBlockRunsWithTheDefaultsAndTheLogSaysWhy) {
  TarBuilder tar;
  tar.file("Launcher.exe", "launcher", 0755);
  write_file(source_ / "cliente.tar.zst", zstd_compress(tar.finish()));
  NginxServer nginx(source_.path());
  const auto damaged = source_ / "kyctl-danado";
  fs::copy_file(KYCTL_PATH, damaged);
  {
    std::ofstream out(damaged, std::ios::binary | std::ios::app);
    out << config::make_config_block(R"({"schemaVersion": 1, "clientVersion": )");
  }
  fs::permissions(damaged, fs::perms::owner_all);
  ChildProcess install({damaged.string(), "install", "--target", target().string(), "--url",
                        nginx.url("cliente.tar.zst")},
                       {{"SSL_CERT_FILE", test_certificates().ca.string()}});
  ASSERT_EQ(install.finish(), 0) << install.stderr_text();
  ChildProcess log({KYCTL_PATH, "log", "read", target().string()});
  ASSERT_EQ(log.finish(), 0) << log.stderr_text();
  std::size_t said = 0;
  std::istringstream lines(log.stdout_text());
  for (std::string line; std::getline(lines, line);) {
    if (line.find("El bloque de configuración del instalador no es válido (") != std::string::npos &&
        line.ends_with("); se usan los valores predeterminados.")) {
      ++said;
    }
  }
  EXPECT_EQ(said, 1u) << log.stdout_text();
}

TEST_F(KyctlInstall, RefusedRequestExitsOneWithTheTextAndCreatesNothing) {
  auto kyctl = install("https://localhost:1/cliente.tar.zst", {"--mode", "Clean"});

  EXPECT_EQ(kyctl->finish(), 1);
  EXPECT_EQ(kyctl->stderr_text(), "kyctl: El modo de instalación solicitado no es válido.\n");
  EXPECT_EQ(kyctl->stdout_text(), "");
  EXPECT_FALSE(fs::exists(target().parent_path()));
}

TEST_F(KyctlInstall, CtrlCDuringAStalledDownloadKeepsWhatArrivedAndExitsZero) {
  const std::string package = package_bytes(1'000'000);
  write_file(source_ / "package.bin", package);
  FaultServer server(source_ / "package.bin", Json::parse(R"([{"serve": true},
      {"status": 200, "slice": [0, 1000000], "content_length": true, "stall_after": 400000}])"));

  // The redrawn line, though standard error is a pipe: it shows each step.
  auto kyctl = install(server.url(), {"--progress", "bar"});
  // 400,000 of 1,000,000 bytes is 28.0% of the installation.
  ASSERT_TRUE(kyctl->wait_stderr_for("| 28.0%")) << kyctl->stderr_text();
  kyctl->signal(SIGINT);

  EXPECT_EQ(kyctl->wait(), 0);
  EXPECT_EQ(read_file(target() / "cliente.tar.zst.part"), package.substr(0, 400'000));
  EXPECT_THAT(log_messages(target()), Contains("Instalación abortada. Guardando progreso parcial..."));
  EXPECT_FALSE(fs::exists(target() / "ky_arvendel_version.json"));
}

}  // namespace
}  // namespace ky::test
