// Removing a real installation: one made by the stamped installer from
// nginx, then removed by `kyctl uninstall` and by the uninstaller's commands
// through `kyctl bridge --uninstaller`, under an isolated HOME.
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/installer_bridge.h"

namespace ky::test {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

class KyctlUninstall : public InstallerBridgeTest {
 protected:
  void SetUp() override {
    serve_with_nginx(package());
    home_before_ = snapshot(home_.home());
    ChildProcess installer({installer_.string(), "install", "--target", default_target().string()},
                           {{"SSL_CERT_FILE", test_certificates().ca.string()}});
    ASSERT_EQ(installer.finish(), 0) << installer.stderr_text();
    ASSERT_TRUE(fs::exists(config_file()));
  }

  fs::path config_file() const { return uninstaller_folder() / "uninstall_config.json"; }

  struct Run {
    int status;
    std::string out;
    std::string err;
  };
  static Run uninstall(const fs::path& config, std::vector<std::string> options = {}) {
    std::vector<std::string> argv = {KYCTL_PATH, "uninstall", "--config", config.string()};
    argv.insert(argv.end(), options.begin(), options.end());
    ChildProcess kyctl(argv);
    const int status = kyctl.finish();
    return {status, kyctl.stdout_text(), kyctl.stderr_text()};
  }

  static Json summary(std::uint64_t removed, std::uint64_t preserved, std::uint64_t bytes) {
    return {{"removedFiles", removed},
            {"preservedFiles", preserved},
            {"removedBytes", bytes},
            {"removedOrphanedRegistrations", 0}};
  }

  // The client's files and bytes, plus the log the installation adds.
  std::pair<std::uint64_t, std::uint64_t> installed_totals() const {
    std::uint64_t files = 0;
    std::uint64_t bytes = 0;
    for (const auto& entry : fs::recursive_directory_iterator(default_target())) {
      if (!entry.is_regular_file() || entry.path().filename() == "ky_arvendel_version.json") continue;
      ++files;
      bytes += entry.file_size();
    }
    return {files, bytes};
  }

  // What changed in HOME since before the installation, apart from the
  // host stand-ins' own stores (the registry's and the pending deletions'
  // files, the data-protection key) and the games folder the player chose,
  // which stays.
  std::vector<std::string> leftovers() const {
    std::vector<std::string> left;
    for (const auto& path : changed_paths(home_before_, snapshot(home_.home()))) {
      if (path == "Juegos" || path.starts_with(".config/ky-arvendel") || path.starts_with(".local/share/ky-arvendel")) {
        continue;
      }
      left.push_back(path);
    }
    return left;
  }

  Tree home_before_;
};

TEST_F(KyctlUninstall, RemovesEverythingTheInstallationLeft) {
  const auto [files, bytes] = installed_totals();
  const auto run = uninstall(config_file());
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(Json::parse(run.out), summary(files, 0, bytes));
  EXPECT_THAT(run.err, HasSubstr("DESINSTALACIÓN COMPLETADA | La carpeta del cliente fue eliminada"));

  // The folder, the shortcut, the entry and the deployed uninstaller are
  // gone, and HOME is as it was before the installation.
  EXPECT_FALSE(fs::exists(default_target()));
  EXPECT_FALSE(fs::exists(shortcut()));
  EXPECT_THAT(registry_list(), Not(HasSubstr(release_entry)));
  EXPECT_FALSE(fs::exists(uninstaller_folder().parent_path().parent_path()));
  EXPECT_THAT(leftovers(), IsEmpty());
  EXPECT_TRUE(fs::is_empty(games()));
}

TEST_F(KyctlUninstall, KeepPersonalFilesRemovesOnlyWhatTheInstallerPutThere) {
  write_file(default_target() / "Data/ajustes.cfg", "míos");
  fs::create_directories(default_target() / "Capturas");
  write_file(default_target() / "Capturas/foto.png", "mía");

  const auto run = uninstall(config_file(), {"--keep-personal-files"});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(Json::parse(run.out)["preservedFiles"], 2);
  EXPECT_THAT(run.err, HasSubstr("Se conservaron 2 archivos personales"));
  std::vector<std::string> left;
  for (const auto& name : file_paths(snapshot(default_target()))) left.push_back(name);
  EXPECT_EQ(left, (std::vector<std::string>{"Capturas/foto.png", "Data/ajustes.cfg"}));
  EXPECT_THAT(registry_list(), Not(HasSubstr(release_entry)));
  EXPECT_FALSE(fs::exists(uninstaller_folder()));
}

// Makes one file impossible to delete until the object goes: immutable for
// root (whom permissions do not stop), a read-only folder for anyone else.
class UndeletableFile {
 public:
  explicit UndeletableFile(fs::path file) : file_(std::move(file)) {
    if (::geteuid() == 0) {
      held_ = run_command("chattr +i " + shell_quote(file_.string()) + " 2>&1").status == 0;
    } else {
      fs::permissions(file_.parent_path(), fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                      fs::perm_options::remove);
      held_ = true;
    }
  }
  ~UndeletableFile() { release(); }
  bool held() const { return held_; }
  std::string error_text() const {
    return ::geteuid() == 0 ? "Operation not permitted (os error 1)" : "Permission denied (os error 13)";
  }
  void release() {
    if (!held_) return;
    held_ = false;
    if (::geteuid() == 0) {
      run_command("chattr -i " + shell_quote(file_.string()) + " 2>&1");
    } else {
      fs::permissions(file_.parent_path(), fs::perms::owner_write, fs::perm_options::add);
    }
  }

 private:
  fs::path file_;
  bool held_ = false;
};

TEST_F(KyctlUninstall, AFileThatCannotBeDeletedFailsTheRunAndTheRetrySucceeds) {
  // The only file of its folder, so that exactly one deletion fails.
  const fs::path stuck = fs::canonical(default_target()) / "datos/a.txt";
  UndeletableFile undeletable(stuck);
  if (!undeletable.held()) GTEST_SKIP() << "chattr +i is not available on this file system; as root nothing else "
                                           "stops a deletion";

  const auto failed = uninstall(config_file());
  EXPECT_EQ(failed.status, 1);
  EXPECT_EQ(failed.out, "");
  EXPECT_THAT(failed.err, HasSubstr(fmt::format(
                              "kyctl: No se pudieron eliminar 1 archivos. Cierra cualquier programa que esté usando el "
                              "cliente y vuelve a intentarlo. Primer error: No se pudo eliminar {}: {}\n",
                              stuck.string(), undeletable.error_text())));
  EXPECT_TRUE(fs::exists(stuck));
  EXPECT_THAT(registry_list(), HasSubstr(release_entry));
  EXPECT_TRUE(fs::exists(shortcut()));
  EXPECT_TRUE(fs::exists(config_file()));

  undeletable.release();
  const auto retried = uninstall(config_file());
  ASSERT_EQ(retried.status, 0) << retried.err;
  EXPECT_EQ(Json::parse(retried.out)["removedFiles"], 2);  // the stuck file and the launcher kept for the retry
  EXPECT_FALSE(fs::exists(default_target()));
  EXPECT_THAT(registry_list(), Not(HasSubstr(release_entry)));
}

TEST_F(KyctlUninstall, ASecondRunFindsOnlyTheRegistrationAndAnswersZero) {
  // A copy of the configuration outside the uninstallers folder: kyctl
  // removes a configuration's folder only when it is a deployed uninstaller's.
  const fs::path copy = work_ / "copia" / "uninstall_config.json";
  fs::create_directories(copy.parent_path());
  fs::copy_file(config_file(), copy);

  ASSERT_EQ(uninstall(copy).status, 0);
  const auto second = uninstall(copy, {"--clean-orphans"});
  ASSERT_EQ(second.status, 0) << second.err;
  EXPECT_EQ(Json::parse(second.out), summary(0, 0, 0));
  EXPECT_THAT(second.err, HasSubstr("LIMPIEZA COMPLETADA"));
  EXPECT_TRUE(fs::exists(copy));
  EXPECT_TRUE(fs::exists(config_file()));  // not the copy's folder: left alone
}

TEST_F(KyctlUninstall, RefusesAnIncompleteCommandLine) {
  EXPECT_EQ(uninstall(work_ / "otro.json").status, 2);
  ChildProcess bare({KYCTL_PATH, "uninstall"});
  EXPECT_EQ(bare.finish(), 2);
  EXPECT_THAT(bare.stderr_text(), HasSubstr("usage: kyctl uninstall --config FILE"));
  EXPECT_TRUE(fs::exists(default_target() / "Launcher.exe"));
}

// The uninstaller's commands as the page calls them, through the bridge.
class UninstallerBridge {
 public:
  UninstallerBridge(const fs::path& folder, const fs::path& temporary)
      : process_({KYCTL_PATH, "bridge", "--uninstaller", "--folder", folder.string()},
                 {{"TMPDIR", temporary.string()}}, true) {}

  Json call(std::string_view command, const Json& args = Json::object()) {
    const int id = ++last_id_;
    process_.write_stdin(Json{{"id", id}, {"cmd", command}, {"args", args}}.dump() + "\n");
    while (const auto line = process_.read_stdout_line(std::chrono::seconds(60))) {
      Json message = Json::parse(*line);
      if (message.contains("event")) {
        events.push_back(std::move(message));
      } else if (message["id"] == id) {
        message.erase("id");
        return message;
      }
    }
    return {{"timeout", process_.stderr_text()}};
  }
  ChildProcess& process() { return process_; }
  std::vector<Json> events;

 private:
  ChildProcess process_;
  int last_id_ = 0;
};

TEST_F(KyctlUninstall, TheBridgeServesTheUninstallerAndItsCleanupRemovesItsFolder) {
  const fs::path temporary = work_ / "tmp";
  fs::create_directories(temporary);
  UninstallerBridge bridge(uninstaller_folder(), temporary);

  const Json mode = bridge.call("get_app_mode");
  EXPECT_EQ(mode["ok"]["mode"], "uninstall");
  EXPECT_EQ(mode["ok"]["targetPath"], fs::canonical(default_target()).string());
  EXPECT_EQ(mode["ok"]["version"], release_version);
  EXPECT_EQ(mode["ok"]["trackedFiles"], file_paths(snapshot(client_tree())).size());
  EXPECT_EQ(mode["ok"]["hasManifest"], true);
  EXPECT_EQ(bridge.call("finish_uninstallation"), error("La desinstalación todavía no ha terminado."));
  EXPECT_EQ(bridge.call("start_uninstallation", {{"removeUntrackedData", "sí"}, {"cleanupOrphanedRegistrations", false}}),
            error("El argumento removeUntrackedData del comando start_uninstallation debe ser true o false."));

  const Json done = bridge.call("start_uninstallation", {{"removeUntrackedData", false}, {"cleanupOrphanedRegistrations", false}});
  ASSERT_TRUE(done.contains("ok")) << done.dump();
  EXPECT_EQ(done["ok"]["preservedFiles"], 0);
  // Every file of the client as the test made it, and the seven names of
  // the installer's by-products (package, partial files, logs, old
  // uninstaller), counted though this installation never had them.
  const std::size_t removed = file_paths(snapshot(client_tree())).size() + 7;
  EXPECT_EQ(done["ok"]["removedFiles"], removed);
  ASSERT_FALSE(bridge.events.empty());
  EXPECT_EQ(bridge.events.back(), (Json{{"event", "uninstall-progress"},
                                        {"payload", {{"progress", 100.0},
                                                     {"status", "DESINSTALACIÓN COMPLETADA"},
                                                     {"detail", "La carpeta del cliente fue eliminada"},
                                                     {"processed", removed},
                                                     {"total", removed},
                                                     {"eta", "Completado"}}}}));
  EXPECT_FALSE(fs::exists(default_target()));

  // The hand-over starts a copy of the deployed uninstaller in cleanup mode,
  // which removes the uninstaller's folder once nothing holds it.
  EXPECT_EQ(bridge.call("finish_uninstallation"), ok(nullptr));
  bridge.process().close_stdin();
  EXPECT_EQ(bridge.process().finish(), 0);
  // The emptied KyArvendel folder of local application data goes last.
  const fs::path product_folder = uninstaller_folder().parent_path().parent_path();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (fs::exists(product_folder) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_FALSE(fs::exists(product_folder));
  EXPECT_THAT(leftovers(), IsEmpty());
}

}  // namespace
}  // namespace ky::test
