#pragma once
// Whole installations driven as the page drives them: a real `kyctl bridge`
// child process with the configuration of a stamped installer, HOME at a
// temporary folder, and the package on loopback TLS (nginx, or the fault
// server where the network must misbehave).
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/strict_json.h"
#include "support/child_process.h"
#include "support/https_servers.h"
#include "support/temp_dir.h"

namespace ky::test {

inline const std::string release_version = "5.2";
inline const std::string release_display_name = "Ky Arvendel - Episodio 5.2";
inline const std::string release_folder = "Ky Arvendel - Cliente 5.2";
inline const std::string release_publisher = "Arvendel Editorial";
inline const std::string release_entry = "KyArvendel_5_2";

struct BridgeEvent {
  std::string name;
  Json payload;
};

// A running `kyctl bridge`: sends calls, keeps the events, hands back the
// answers.
class Bridge {
 public:
  explicit Bridge(const std::filesystem::path& installer);

  int send(std::string_view command, const Json& args = Json::object());
  // The answer to call `id` without its id ({"ok": VALUE} or
  // {"error": TEXT}); {"timeout": STDERR} when none came within `limit`.
  Json answer(int id, std::chrono::seconds limit = std::chrono::seconds(120));
  Json call(std::string_view command, const Json& args = Json::object()) { return answer(send(command, args)); }
  // Reads what arrives for `limit`, keeping events and answers.
  void pump(std::chrono::milliseconds limit);
  // The events received since the last take.
  std::vector<BridgeEvent> take_events();
  const std::vector<Json>& other_answers() const { return other_answers_; }
  ChildProcess& process() { return process_; }

 private:
  void keep(Json message);
  ChildProcess process_;
  int last_id_ = 0;
  std::vector<BridgeEvent> events_;
  std::vector<Json> other_answers_;
};

inline Json ok(const Json& value) { return Json{{"ok", value}}; }
inline Json error(const std::string& text) { return Json{{"error", text}}; }

// The install-progress statuses of `events` with the download's counters
// left out and repeats folded, e.g. {"DESCARGANDO CLIENTE", "DESCARGA
// COMPLETADA. PREPARANDO CLIENTE...", ...}.
std::vector<std::string> progress_phases(const std::vector<BridgeEvent>& events);
std::vector<double> progress_values(const std::vector<BridgeEvent>& events);
std::vector<std::string> extracting_files(const std::vector<BridgeEvent>& events);

// Everything under `root` without following links: "dir", "link:TARGET" or
// "file:CONTENT" for each relative path.
using Tree = std::map<std::string, std::string>;
Tree snapshot(const std::filesystem::path& root);
// Paths added, removed or changed between two snapshots.
std::vector<std::string> changed_paths(const Tree& before, const Tree& after);
// The file paths of `tree`, in byte order.
std::vector<std::string> file_paths(const Tree& tree);

// `kyctl log read FOLDER`, each line without its time stamp.
std::vector<std::string> log_lines(const std::filesystem::path& folder);
// `kyctl registry show KEY` as {value name: data}.
std::map<std::string, Json> registry_values(const std::string& key);
// `kyctl registry list`.
std::string registry_list();

class InstallerBridgeTest : public ::testing::Test {
 public:
  static void SetUpTestSuite();

  // The client every installation here installs, and its package.
  static const std::filesystem::path& client_tree();
  static const std::filesystem::path& package();
  // A client whose Launcher.exe is empty.
  static const std::filesystem::path& empty_launcher_package();

 protected:

  // Serves `package` and stamps an installer whose downloadUrl points at it
  // (and that is pinned to pinned_package_, when set).
  void serve_with_nginx(const std::filesystem::path& served);
  // The nginx copy of the package, which a test may change under it.
  std::filesystem::path served_copy() const { return work_ / "cdn" / "Cliente_52.tar.zst"; }
  void serve_with_faults(const std::filesystem::path& served, const Json& answers);
  std::unique_ptr<Bridge> start_bridge() const { return std::make_unique<Bridge>(installer_); }

  std::filesystem::path games() const { return home_.home() / "Juegos"; }
  std::filesystem::path default_target() const { return games() / release_folder; }
  std::filesystem::path uninstaller_folder() const {
    return home_.home() / "AppData/Local/KyArvendel/Uninstallers" / release_entry;
  }
  std::filesystem::path shortcut() const { return home_.home() / "Desktop" / (release_display_name + ".lnk"); }
  static Json start_args(const std::filesystem::path& target, const std::string& mode,
                         const std::optional<std::filesystem::path>& previous = std::nullopt);

  // The client's files in `folder` are those of the package, byte for byte.
  static void expect_client_files(const std::filesystem::path& folder);

  IsolatedHome home_;
  TempDir work_;  // outside HOME: the stamped installer and the served files
  std::optional<NginxServer> nginx_;
  std::optional<FaultServer> faults_;
  std::string download_url_;
  std::filesystem::path installer_;
  std::optional<std::filesystem::path> pinned_package_;
};

}  // namespace ky::test
