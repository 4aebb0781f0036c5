// Packages as different tools write them (GNU tar from ".", a tool that
// stores absolute names, one that separates with backslashes) install the
// same client and leave a manifest of plain relative paths, which the
// uninstaller's keeping mode then removes; and a damaged package is
// downloaded again on the next attempt.
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/child_process.h"
#include "support/installer_bridge.h"
#include "support/tar_builder.h"

namespace ky::test {
namespace {

namespace fs = std::filesystem;
using ::testing::Contains;

std::vector<std::string> manifest_files(const fs::path& folder) {
  return Json::parse(read_file(folder / "ky_arvendel_version.json"))["installed_files"].get<std::vector<std::string>>();
}

// The client tree as a tar stream whose file names `name_of` writes.
template <class Naming>
std::string tar_of_client(Naming name_of) {
  TarBuilder tar;
  for (const auto& entry : fs::recursive_directory_iterator(InstallerBridgeTest::client_tree())) {
    if (!entry.is_regular_file()) continue;
    const std::string relative = fs::relative(entry.path(), InstallerBridgeTest::client_tree()).generic_string();
    const auto executable = (entry.status().permissions() & fs::perms::owner_exec) != fs::perms::none;
    tar.file(name_of(relative), read_file(entry.path()), executable ? 0755 : 0644);
  }
  return tar.finish();
}

class PackageForms : public InstallerBridgeTest {
 protected:
  fs::path package_file(const std::string& name, const std::string& compressed) {
    const fs::path path = work_ / (name + ".tar.zst");
    write_file(path, compressed);
    return path;
  }

  // Installs from `served`, checks the client and the manifest, then
  // removes it with the deployed configuration in the keeping mode.
  void install_and_uninstall(const fs::path& served) {
    serve_with_nginx(served);
    const fs::path target = default_target();
    auto bridge = start_bridge();
    ASSERT_EQ(bridge->call("start_installation", start_args(target, "clean")), ok("Completado"));
    expect_client_files(target);
    EXPECT_EQ(manifest_files(target), file_paths(snapshot(client_tree())));

    fs::create_directories(target / "Capturas");
    write_file(target / "Capturas/foto.png", "mía");
    ChildProcess kyctl({KYCTL_PATH, "uninstall", "--config", (uninstaller_folder() / "uninstall_config.json").string(),
                        "--keep-personal-files"});
    ASSERT_EQ(kyctl.finish(), 0) << kyctl.stderr_text();
    EXPECT_EQ(file_paths(snapshot(target)), std::vector<std::string>{"Capturas/foto.png"});
    EXPECT_EQ(registry_list(), "");
  }
};

TEST_F(PackageForms, GnuTarFromTheCurrentFolder) {
  const fs::path packed = work_ / "gnu.tar.zst";
  const auto made = run_command(fmt::format("tar -C {} -cf - . | zstd -q -3 -o {} 2>&1",
                                            shell_quote(client_tree().string()), shell_quote(packed.string())));
  ASSERT_EQ(made.status, 0) << made.out;
  install_and_uninstall(packed);
}

TEST_F(PackageForms, AbsoluteNames) {
  install_and_uninstall(
      package_file("absolutos", zstd_compress(tar_of_client([](const std::string& name) { return "/" + name; }))));
}

TEST_F(PackageForms, Backslashes) {
  install_and_uninstall(package_file("barras", zstd_compress(tar_of_client([](std::string name) {
                                       std::ranges::replace(name, '/', '\\');
                                       return name;
                                     }))));
}

TEST_F(PackageForms, ADamagedPackageIsDownloadedAgainOnTheNextAttempt) {
  // The right size, the wrong bytes: what a broken transfer or a bad copy
  // on the server leaves.
  std::string damaged = read_file(package());
  damaged[0] = static_cast<char>(damaged[0] ^ 0x40);
  serve_with_nginx(package_file("dañado", damaged));
  const fs::path target = default_target();
  auto bridge = start_bridge();
  const Json answer = bridge->call("start_installation", start_args(target, "clean"));
  ASSERT_TRUE(answer.contains("error")) << answer.dump();
  EXPECT_THAT(answer["error"].get<std::string>(),
              ::testing::StartsWith("El paquete descargado está dañado y se descargará de nuevo en el próximo "
                                    "intento. Detalle: "));
  EXPECT_FALSE(fs::exists(target / "cliente.tar.zst"));
  EXPECT_FALSE(fs::exists(target / "cliente.tar.zst.part"));
  (void)bridge->take_events();

  // The studio puts the right package back; the next attempt fetches it.
  fs::copy_file(package(), work_ / "cdn" / "Cliente_52.tar.zst", fs::copy_options::overwrite_existing);
  ASSERT_EQ(bridge->call("start_installation", start_args(target, "clean")), ok("Completado"));
  EXPECT_THAT(progress_phases(bridge->take_events()), Contains("DESCARGANDO CLIENTE"));
  expect_client_files(target);
}

}  // namespace
}  // namespace ky::test
