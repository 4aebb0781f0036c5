// Host only: it provokes write failures with a file-size limit (setrlimit), which Windows does not have.
// Deploying the standalone uninstaller: a redeploy replaces it byte for byte,
// a running uninstaller keeps the new copy waiting, and every step's failure
// has its own text.
#include "integration/uninstaller_deployment.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "support/file_size_limit.h"
#include "support/temp_dir.h"

namespace ky::integration {
namespace {

namespace fs = std::filesystem;

std::span<const std::byte> bytes(const std::string& text) { return std::as_bytes(std::span(text)); }

std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  std::ranges::sort(names);
  return names;
}

// The system's steps, with a failure planted by step name: "folders",
// "program", "remove", "rename", "replace".
class PlantedDeployment final : public DeploymentFiles {
 public:
  std::map<std::string, std::string> failures;

  Outcome<void> create_folders(const fs::path& folder) override {
    return planted("folders") ? fail(failures["folders"]) : real_.create_folders(folder);
  }
  Outcome<void> write_program(const fs::path& path, std::span<const std::byte> program) override {
    return planted("program") ? fail(failures["program"]) : real_.write_program(path, program);
  }
  Outcome<void> remove(const fs::path& path) override {
    return planted("remove") ? fail(failures["remove"]) : real_.remove(path);
  }
  Outcome<void> rename(const fs::path& from, const fs::path& to) override {
    return planted("rename") ? fail(failures["rename"]) : real_.rename(from, to);
  }
  Outcome<void> replace(const fs::path& path, std::span<const std::byte> data) override {
    return planted("replace") ? fail(failures["replace"]) : real_.replace(path, data);
  }

 private:
  bool planted(const std::string& step) const { return failures.contains(step); }
  DeploymentFiles& real_ = system_deployment_files();
};

class UninstallerDeployment : public ::testing::Test {
 protected:
  Outcome<fs::path> deploy(const std::string& program, DeploymentFiles& files = system_deployment_files()) {
    return deploy_uninstaller(target_, local_.path(), bytes(program), config_, files);
  }
  fs::path folder() const { return local_ / "KyArvendel/Uninstallers/KyArvendel_5_1"; }

  test::TempDir local_;
  fs::path target_ = local_ / "Juegos/Ky Arvendel";
  config::RuntimeInstallerConfig config_ = [] {
    auto config = config::default_config();
    config.client_version = "5.1";
    config.display_name = "Ky Arvendel - Episodio 5.1";
    return config;
  }();
};

TEST_F(UninstallerDeployment, ARedeployReplacesTheProgramByteForByteAndLeavesNoTemporaryCopy) {
  ASSERT_TRUE(deploy("version uno"));
  const auto executable = deploy("version dos, mas larga");
  ASSERT_TRUE(executable) << executable.error();
  EXPECT_EQ(*executable, folder() / "Desinstalar Ky Arvendel.exe");
  EXPECT_EQ(test::read_file(*executable), "version dos, mas larga");
  EXPECT_EQ(names_in(folder()), (std::vector<std::string>{"Desinstalar Ky Arvendel.exe", "uninstall_config.json"}));
  const auto record = Json::parse(test::read_file(folder() / "uninstall_config.json"));
  EXPECT_EQ(record["registryKey"], "KyArvendel_5_1");
  EXPECT_EQ(record["desktopShortcut"], "Ky Arvendel - Episodio 5.1.lnk");
}

TEST_F(UninstallerDeployment, EveryStepThatFailsHasItsOwnText) {
  const std::string denied = "Acceso denegado. (os error 5)";
  const struct {
    std::string step;
    std::string expected;
  } cases[] = {
      {"folders", "No se pudo preparar el desinstalador: " + denied},
      {"program", "No se pudo escribir el desinstalador independiente: " + denied},
      {"remove", "No se pudo actualizar el desinstalador: " + denied},
      {"rename", "No se pudo activar el desinstalador: " + denied},
      {"replace", "No se pudo configurar el desinstalador: " + denied},
  };
  for (const auto& c : cases) {
    PlantedDeployment files;
    files.failures[c.step] = denied;
    const auto deployed = deploy("programa", files);
    ASSERT_FALSE(deployed) << c.step;
    EXPECT_EQ(deployed.error(), c.expected);
  }
  EXPECT_EQ(deploy_uninstaller(target_, std::nullopt, bytes("programa"), config_).error(),
            "Windows no informó la carpeta local del usuario.");
}

TEST_F(UninstallerDeployment, ARunningUninstallerKeepsTheNewCopyWaitingUnderItsTemporaryName) {
  ASSERT_TRUE(deploy("en uso"));
  // Windows refuses to delete a running program's file.
  PlantedDeployment files;
  files.failures["remove"] = "El proceso no tiene acceso al archivo porque está siendo utilizado por otro proceso. (os error 32)";
  const auto deployed = deploy("nueva", files);
  ASSERT_FALSE(deployed);
  EXPECT_EQ(deployed.error(),
            "No se pudo actualizar el desinstalador: El proceso no tiene acceso al archivo porque está siendo "
            "utilizado por otro proceso. (os error 32)");
  EXPECT_EQ(test::read_file(folder() / "Desinstalar Ky Arvendel.exe"), "en uso");
  EXPECT_EQ(test::read_file(folder() / "KyArvendel_Uninstaller.new"), "nueva");

  // Once it has ended, the next installation replaces it.
  ASSERT_TRUE(deploy("nueva"));
  EXPECT_EQ(names_in(folder()), (std::vector<std::string>{"Desinstalar Ky Arvendel.exe", "uninstall_config.json"}));
}

TEST_F(UninstallerDeployment, AConfigurationThatCannotBeWrittenLeavesThePreviousOneWhole) {
  ASSERT_TRUE(deploy("programa"));
  const std::string before = test::read_file(folder() / "uninstall_config.json");
  config_.display_name = std::string(4000, 'x');  // a longer record than the disk takes
  Outcome<fs::path> deployed;
  {
    const test::FileSizeLimit disk_full(before.size() + 200);
    deployed = deploy("programa");
  }
  ASSERT_FALSE(deployed);
  EXPECT_EQ(deployed.error(), "No se pudo configurar el desinstalador: File too large (os error 27)");
  EXPECT_EQ(test::read_file(folder() / "uninstall_config.json"), before);
}

}  // namespace
}  // namespace ky::integration
