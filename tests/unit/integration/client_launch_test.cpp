// Host only: it starts a real launcher, made executable with the host's file modes.
// Starting the installed client: a real launcher on the host, the elevation
// path through a scripted launcher.
#include "integration/client_launch.h"

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "securelog/log_reader.h"
#include "support/temp_dir.h"

namespace ky::test {
namespace {

namespace fs = std::filesystem;

// Answers as told and counts the calls.
class ScriptedLauncher final : public platform::ProcessLauncher {
 public:
  std::expected<std::uint32_t, platform::StartFailure> start_answer = 1234u;
  Outcome<platform::ElevatedStart> elevated_answer = platform::ElevatedStart{5678u, ""};
  int starts = 0;
  int elevated_starts = 0;
  fs::path last_working_folder;

  std::expected<std::uint32_t, platform::StartFailure> start(const fs::path&, const fs::path& working) override {
    ++starts;
    last_working_folder = working;
    return start_answer;
  }
  Outcome<platform::ElevatedStart> start_elevated(const fs::path&, const fs::path& working) override {
    ++elevated_starts;
    last_working_folder = working;
    return elevated_answer;
  }
};

class ClientLaunchTest : public ::testing::Test {
 protected:
  void SetUp() override { fs::create_directories(target_); }

  void write_launcher(std::string_view text, fs::perms perms = fs::perms::owner_all) {
    write_file(launcher_, text);
    fs::permissions(launcher_, perms);
  }

  std::vector<std::string> log_texts() const {
    std::vector<std::string> out;
    if (auto entries = securelog::read_secure_log(target_)) {
      for (const auto& entry : *entries) out.push_back(entry.text);
    }
    return out;
  }

  // Waits for a file the started client writes; the launch itself does not
  // wait for the client.
  static std::optional<std::string> file_when_written(const fs::path& path) {
    for (int i = 0; i < 1000; ++i) {
      if (fs::exists(path)) {
        const std::string text = read_file(path);
        if (text.ends_with("\n")) return text;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return std::nullopt;
  }

  IsolatedHome home_;
  fs::path target_ = home_.home() / "Juegos" / "Ky Arvendel 5.1";
  fs::path launcher_ = target_ / "Launcher.exe";
};

TEST_F(ClientLaunchTest, StartsTheLauncherInItsFolderAndLogsItsProcessId) {
  // Reports its pid, its folder and where its standard output goes.
  write_launcher(
      "#!/bin/sh\n"
      "out=$(readlink /proc/$$/fd/1)\n"
      "{ echo $$; pwd; echo \"$out\"; } > started.tmp\n"
      "mv started.tmp started.txt\n");
  const auto result = integration::launch_client(target_);
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->executable_path, launcher_.string());
  EXPECT_FALSE(result->elevated);
  EXPECT_TRUE(result->started);

  const auto report = file_when_written(target_ / "started.txt");
  ASSERT_TRUE(report);
  EXPECT_EQ(*report, fmt::format("{}\n{}\n/dev/null\n", result->process_id, target_.string()));

  const auto lines = log_texts();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].ends_with(
      fmt::format("] Launcher.exe iniciado correctamente. PID {}. Elevación UAC: false.", result->process_id)))
      << lines[0];

  EXPECT_EQ(integration::to_json(*result).dump(),
            fmt::format(R"({{"executablePath":"{}","processId":{},"elevated":false,"started":true}})",
                        launcher_.string(), result->process_id));
}

TEST_F(ClientLaunchTest, RefusesBeforeStartingAndLogsNothing) {
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"missing folder", [&] { fs::remove_all(target_); },
       "La carpeta instalada no existe: " + target_.string()},
      {"no launcher", [] {}, "No se encontró Launcher.exe en " + launcher_.string()},
      {"launcher is a folder", [&] { fs::create_directories(launcher_); },
       "No se encontró Launcher.exe en " + launcher_.string()},
      {"empty launcher", [&] { write_launcher(""); }, "Launcher.exe existe, pero está vacío."},
  };
  for (const auto& c : cases) {
    fs::remove_all(target_);
    fs::create_directories(target_);
    c.arrange();
    ScriptedLauncher launcher;
    const auto result = integration::launch_client(target_, launcher);
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error(), c.text) << c.name;
    EXPECT_EQ(launcher.starts, 0) << c.name;
    EXPECT_FALSE(fs::exists(target_ / "ky_installer_log.kyalog")) << c.name;
  }
}

TEST_F(ClientLaunchTest, LauncherTheSystemCannotStartGivesItsText) {
  write_launcher("#!/bin/sh\n", fs::perms::owner_read | fs::perms::owner_write);
  const auto result = integration::launch_client(target_);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "Windows no pudo abrir Launcher.exe: Permission denied (os error 13)");
  EXPECT_TRUE(log_texts().empty());
}

TEST_F(ClientLaunchTest, OnlyElevationRequiredLeadsToTheElevatedStart) {
  write_launcher("MZ");
  ScriptedLauncher launcher;
  launcher.start_answer = std::unexpected(platform::StartFailure{740, "Se requiere elevación. (os error 740)"});
  const auto result = integration::launch_client(target_, launcher);
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(*result, (integration::LaunchResult{launcher_.string(), 5678u, true, true}));
  EXPECT_EQ(launcher.elevated_starts, 1);
  EXPECT_EQ(launcher.last_working_folder, target_);
  const auto lines = log_texts();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].ends_with("] Launcher.exe iniciado correctamente. PID 5678. Elevación UAC: true.")) << lines[0];

  ScriptedLauncher other;
  other.start_answer = std::unexpected(platform::StartFailure{2, "No se encuentra el archivo. (os error 2)"});
  EXPECT_EQ(integration::launch_client(target_, other).error(),
            "Windows no pudo abrir Launcher.exe: No se encuentra el archivo. (os error 2)");
  EXPECT_EQ(other.elevated_starts, 0);
}

// With administrator rights, a Launcher.exe another account could have put
// there would run as the player's administrator: never from such a folder.
TEST_F(ClientLaunchTest, NoElevatedStartFromAFolderOthersCanChange) {
  write_launcher("MZ");
  const fs::path games = target_.parent_path();
  fs::permissions(games, fs::perms::all);  // 0777, no sticky bit
  ScriptedLauncher launcher;
  launcher.start_answer = std::unexpected(platform::StartFailure{740, "Se requiere elevación. (os error 740)"});
  const auto refused = integration::launch_client(target_, launcher);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(),
            fmt::format("Launcher.exe necesita permisos de administrador, pero otras cuentas de este equipo pueden "
                        "modificar la carpeta {}. El instalador no lo iniciará con permisos elevados desde allí: "
                        "mueve el cliente a una carpeta propia o inícialo tú mismo cuando lo hayas comprobado.",
                        games.string()));
  EXPECT_EQ(launcher.elevated_starts, 0);
  EXPECT_TRUE(log_texts().empty());
  // An ordinary start from there is the player's own shortcut's: not refused.
  ScriptedLauncher plain;
  EXPECT_TRUE(integration::launch_client(target_, plain));

  fs::permissions(games, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                             fs::perms::others_read | fs::perms::others_exec);
  EXPECT_TRUE(integration::launch_client(target_, launcher));
  EXPECT_EQ(launcher.elevated_starts, 1);
}

TEST_F(ClientLaunchTest, ElevatedStartFailuresAreWrapped) {
  write_launcher("MZ");
  const std::string prefix = "Launcher.exe necesita permisos de administrador y Windows no autorizó el inicio: ";
  const std::pair<Outcome<platform::ElevatedStart>, std::string> cases[] = {
      {fail("La operación fue cancelada por el usuario. (os error 1223)"),
       "Windows canceló o no pudo mostrar la autorización UAC: La operación fue cancelada por el usuario. (os error 1223)"},
      {platform::ElevatedStart{std::nullopt, ""}, "Windows no devolvió el proceso iniciado con elevación."},
      {platform::ElevatedStart{0u, "Identificador no válido. (os error 6)"},
       "Windows inició el proceso, pero no informó su identificador: Identificador no válido. (os error 6)"},
  };
  for (const auto& [answer, inner] : cases) {
    ScriptedLauncher launcher;
    launcher.start_answer = std::unexpected(platform::StartFailure{740, "elevación (os error 740)"});
    launcher.elevated_answer = answer;
    const auto result = integration::launch_client(target_, launcher);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), prefix + inner);
    EXPECT_EQ(integration::launch_elevated(launcher_, target_, launcher).error(), prefix + inner);
  }
  EXPECT_TRUE(log_texts().empty());
}

}  // namespace
}  // namespace ky::test
