#include "support/installer_bridge.h"

#include <sys/stat.h>

#include <algorithm>
#include <regex>
#include <sstream>
#include <stdexcept>

#include <fmt/format.h>

#include "support/tar_builder.h"
#include "support/transfer_fixture.h"

namespace ky::test {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

CommandResult kyctl(const std::string& args) { return run_command(std::string(KYCTL_PATH) + " " + args); }

void run_or_throw(const std::string& args) {
  const auto result = kyctl(args + " 2>&1");
  if (result.status != 0) throw std::runtime_error("kyctl " + args + "\n" + result.out);
}

void write_tree_file(const fs::path& path, std::string_view content) {
  fs::create_directories(path.parent_path());
  write_file(path, content);
}

// A small client: the launcher (a script that notes where it was started),
// its icon, a program, a folder whose names differ only in case from
// another, enough files for the extraction to report progress, and a blob
// large enough for a download to be cut in the middle.
void write_client(const fs::path& root, bool empty_launcher, std::size_t blob_size) {
  write_tree_file(root / "Launcher.exe", empty_launcher ? "" : "#!/bin/sh\npwd > lanzado.txt\n");
  fs::permissions(root / "Launcher.exe", fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
  write_tree_file(root / "Main.exe", "MZ cliente principal");
  write_tree_file(root / "Main.ico", "icono del cliente");
  write_tree_file(root / "Data/Item.bmd", "objetos");
  write_tree_file(root / "datos/a.txt", "minúsculas");
  for (int i = 1; i <= 60; ++i) {
    write_tree_file(root / fmt::format("Data/Mapas/mapa_{:02}.dat", i), fmt::format("mapa {}", i));
  }
  if (blob_size > 0) write_tree_file(root / "Data/blob.bin", package_bytes(blob_size));
}

// The package of a tree kyctl pack refuses to make (an empty Launcher.exe),
// so that the installer's own check meets it.
std::string package_of_tree(const fs::path& root) {
  std::vector<fs::path> paths;
  for (const auto& item : fs::recursive_directory_iterator(root)) paths.push_back(item.path());
  std::sort(paths.begin(), paths.end());
  TarBuilder tar;
  for (const auto& path : paths) {
    const std::string name = fs::relative(path, root).generic_string();
    if (fs::is_directory(path)) {
      tar.dir(name);
    } else {
      tar.file(name, read_file(path), name == "Launcher.exe" ? 0755 : 0644);
    }
  }
  return zstd_compress(tar.finish());
}

struct SuiteFiles {
  TempDir dir;
  fs::path client = dir / "cliente";
  fs::path package = dir / "cliente.tar.zst";
  fs::path empty_launcher_package = dir / "vacio.tar.zst";
};

SuiteFiles& suite_files() {
  static SuiteFiles files;
  return files;
}

}  // namespace

Bridge::Bridge(const fs::path& installer)
    : process_({KYCTL_PATH, "bridge", "--config-from", installer.string()},
               {{"SSL_CERT_FILE", test_certificates().ca.string()}}, true) {}

int Bridge::send(std::string_view command, const Json& args) {
  const int id = ++last_id_;
  const Json request = {{"id", id}, {"cmd", command}, {"args", args}};
  process_.write_stdin(request.dump() + "\n");
  return id;
}

void Bridge::keep(Json message) {
  if (message.contains("event")) {
    events_.push_back({message["event"].get<std::string>(), message["payload"]});
  } else {
    other_answers_.push_back(std::move(message));
  }
}

Json Bridge::answer(int id, std::chrono::seconds limit) {
  const auto deadline = Clock::now() + limit;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    const auto line = left.count() > 0 ? process_.read_stdout_line(left) : std::nullopt;
    if (!line) return Json{{"timeout", process_.stderr_text()}};
    Json message = Json::parse(*line);
    if (message.contains("id") && message["id"] == id) {
      message.erase("id");
      return message;
    }
    keep(std::move(message));
  }
}

void Bridge::pump(std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return;
    const auto line = process_.read_stdout_line(left);
    if (!line) return;
    keep(Json::parse(*line));
  }
}

std::vector<BridgeEvent> Bridge::take_events() { return std::exchange(events_, {}); }

std::vector<std::string> progress_phases(const std::vector<BridgeEvent>& events) {
  std::vector<std::string> phases;
  for (const auto& event : events) {
    if (event.name != "install-progress") continue;
    std::string status = event.payload["status"].get<std::string>();
    if (status.starts_with("DESCARGANDO CLIENTE:")) status = "DESCARGANDO CLIENTE";
    if (phases.empty() || phases.back() != status) phases.push_back(status);
  }
  return phases;
}

std::vector<double> progress_values(const std::vector<BridgeEvent>& events) {
  std::vector<double> values;
  for (const auto& event : events) {
    if (event.name == "install-progress") values.push_back(event.payload["progress"].get<double>());
  }
  return values;
}

std::vector<std::string> extracting_files(const std::vector<BridgeEvent>& events) {
  std::vector<std::string> files;
  for (const auto& event : events) {
    if (event.name == "fichero-extrayendo") files.push_back(event.payload.get<std::string>());
  }
  return files;
}

Tree snapshot(const fs::path& root) {
  Tree tree;
  std::error_code error;
  if (!fs::exists(fs::symlink_status(root, error))) return tree;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    const std::string name = fs::relative(it->path(), root).generic_string();
    if (it->is_symlink()) {
      tree[name] = "link:" + fs::read_symlink(it->path()).string();
    } else if (it->is_directory()) {
      tree[name] = "dir";
    } else {
      tree[name] = "file:" + read_file(it->path());
    }
  }
  return tree;
}

std::vector<std::string> changed_paths(const Tree& before, const Tree& after) {
  std::vector<std::string> changed;
  for (const auto& [name, content] : after) {
    const auto old = before.find(name);
    if (old == before.end() || old->second != content) changed.push_back(name);
  }
  for (const auto& [name, content] : before) {
    if (!after.contains(name)) changed.push_back(name);
  }
  std::sort(changed.begin(), changed.end());
  return changed;
}

std::vector<std::string> file_paths(const Tree& tree) {
  std::vector<std::string> files;
  for (const auto& [name, content] : tree) {
    if (content.starts_with("file:")) files.push_back(name);
  }
  return files;
}

std::vector<std::string> log_lines(const fs::path& folder) {
  const auto result = kyctl("log read " + shell_quote(folder.string()) + " 2>&1");
  EXPECT_EQ(result.status, 0) << result.out;
  std::vector<std::string> lines;
  std::istringstream in(result.out);
  static const std::regex stamp(R"(^\[[0-9]+\] )");
  for (std::string line; std::getline(in, line);) lines.push_back(std::regex_replace(line, stamp, ""));
  return lines;
}

std::map<std::string, Json> registry_values(const std::string& key) {
  const auto result = kyctl("registry show " + shell_quote(key) + " 2>&1");
  std::map<std::string, Json> values;
  EXPECT_EQ(result.status, 0) << result.out;
  if (result.status != 0) return values;
  const Json shown = Json::parse(result.out);
  for (const auto& value : shown["values"]) values[value["name"].get<std::string>()] = value["data"];
  return values;
}

std::string registry_list() { return kyctl("registry list").out; }

void InstallerBridgeTest::SetUpTestSuite() {
  auto& files = suite_files();
  if (fs::exists(files.package)) return;
  write_client(files.client, false, 3'000'000);
  write_client(files.dir / "vacio", true, 0);
  // Random bytes do not compress: a fast level is as good as the best.
  run_or_throw(fmt::format("pack {} -o {} --level 3", shell_quote(files.client.string()),
                           shell_quote(files.package.string())));
  write_file(files.empty_launcher_package, package_of_tree(files.dir / "vacio"));
}

const fs::path& InstallerBridgeTest::client_tree() { return suite_files().client; }
const fs::path& InstallerBridgeTest::package() { return suite_files().package; }
const fs::path& InstallerBridgeTest::empty_launcher_package() { return suite_files().empty_launcher_package; }

namespace {

// A copy of kyctl with a configuration block that sends the installation to
// `url`, pinned to `pinned` when given: what a release engineer does to an
// installer.
fs::path stamp_installer(const fs::path& dir, const std::string& url, const std::optional<fs::path>& pinned) {
  const Json release = {{"schemaVersion", 1},           {"clientVersion", release_version},
                        {"downloadUrl", url},           {"displayName", release_display_name},
                        {"defaultInstallFolder", release_folder}, {"publisher", release_publisher}};
  write_file(dir / "release.json", release.dump());
  const fs::path installer = dir / "KyArvendel_Setup.exe";
  run_or_throw(fmt::format("config stamp {} --json {} -o {}{}", shell_quote(KYCTL_PATH),
                           shell_quote((dir / "release.json").string()), shell_quote(installer.string()),
                           pinned ? " --package " + shell_quote(pinned->string()) : std::string()));
  return installer;
}

}  // namespace

void InstallerBridgeTest::serve_with_nginx(const fs::path& served) {
  fs::create_directories(work_ / "cdn");
  fs::copy_file(served, work_ / "cdn" / "Cliente_52.tar.zst", fs::copy_options::overwrite_existing);
  nginx_.emplace(work_ / "cdn");
  download_url_ = nginx_->url("Cliente_52.tar.zst");
  installer_ = stamp_installer(work_.path(), download_url_, pinned_package_);
}

void InstallerBridgeTest::serve_with_faults(const fs::path& served, const Json& answers) {
  faults_.emplace(served, answers);
  download_url_ = faults_->url();
  installer_ = stamp_installer(work_.path(), download_url_, pinned_package_);
}

Json InstallerBridgeTest::start_args(const fs::path& target, const std::string& mode,
                                     const std::optional<fs::path>& previous) {
  return {{"targetPath", target.string()},
          {"installationMode", mode},
          {"previousTargetPath", previous ? Json(previous->string()) : Json(nullptr)}};
}

void InstallerBridgeTest::expect_client_files(const fs::path& folder) {
  const Tree source = snapshot(client_tree());
  const Tree installed = snapshot(folder);
  for (const auto& name : file_paths(source)) {
    const auto found = installed.find(name);
    if (found == installed.end()) {
      ADD_FAILURE() << name << " missing in " << folder;
    } else if (found->second != source.at(name)) {
      ADD_FAILURE() << name << " differs in " << folder;
    }
  }
}

}  // namespace ky::test
