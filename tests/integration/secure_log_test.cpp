// The secure log through the real kyctl, several processes at a time.
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <regex>
#include <sstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace ky::test {
namespace {

namespace fs = std::filesystem;

std::string kyctl(const std::string& arguments) { return shell_quote(KYCTL_PATH) + " " + arguments; }

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

class SecureLogProcessTest : public ::testing::Test {
 protected:
  std::string folder_arg() const { return shell_quote(folder_.path().string()); }
  fs::path log_path() const { return folder_.path() / "ky_installer_log.kyalog"; }

  IsolatedHome home_;
  TempDir folder_;
};

TEST_F(SecureLogProcessTest, FirstLineStartsTheFileAndReadsBack) {
  ASSERT_EQ(run_command(kyctl("log write " + folder_arg() + " 'instalación iniciada'")).status, 0);

  EXPECT_EQ(read_file(log_path()).substr(0, 8), std::string("KYALOG4\0", 8));
  struct stat info {};
  ASSERT_EQ(::stat((home_.home() / ".local/share/ky-arvendel/data-protection.key").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  const auto read = run_command(kyctl("log read " + folder_arg()));
  EXPECT_EQ(read.status, 0);
  EXPECT_TRUE(std::regex_match(read.out, std::regex(R"(\[[0-9]{10,}\] instalación iniciada\n)"))) << read.out;
}

TEST_F(SecureLogProcessTest, TwoProcessesAppendToTheSameLogAtOnce) {
  // Enough lines that the two writers overlap for most of their run.
  constexpr int lines = 1000;
  ASSERT_EQ(run_command(kyctl("log write " + folder_arg() + " inicio")).status, 0);
  const std::string each = fmt::format(" {}", lines);
  ASSERT_EQ(run_command("(" + kyctl("log write " + folder_arg() + " A" + each) + " & " +
                        kyctl("log write " + folder_arg() + " B" + each) + " & wait)")
                .status,
            0);

  const auto read = run_command(kyctl("log read " + folder_arg()));
  ASSERT_EQ(read.status, 0) << read.out;
  const auto all = lines_of(read.out);
  ASSERT_EQ(all.size(), std::size_t{1 + 2 * lines});
  EXPECT_TRUE(all[0].ends_with("] inicio")) << all[0];
  std::map<std::string, int> next{{"A", 1}, {"B", 1}};
  const std::regex shape(R"(\[[0-9]+\] ([AB]) ([0-9]+))");
  for (std::size_t i = 1; i < all.size(); ++i) {
    std::smatch match;
    ASSERT_TRUE(std::regex_match(all[i], match, shape)) << all[i];
    EXPECT_EQ(std::stoi(match[2]), next[match[1]]++) << "each process's lines stay in order";
  }
}

TEST_F(SecureLogProcessTest, ProcessesStartingTheKeyAndTheFileTogetherAgree) {
  // Each round starts with no key and no log, and two processes need both
  // at once: one key must win, and the file must get one header.
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    const std::string env =
        "XDG_DATA_HOME=" + shell_quote((home_.home() / fmt::format("datos{}", round)).string()) + " ";
    TempDir folder;
    const std::string target = shell_quote(folder.path().string());
    ASSERT_EQ(run_command("(" + env + kyctl("log write " + target + " uno") + " & " + env +
                          kyctl("log write " + target + " dos") + " & wait)")
                  .status,
              0);
    const auto read = run_command(env + kyctl("log read " + target));
    EXPECT_EQ(read.status, 0) << read.out;
    EXPECT_EQ(lines_of(read.out).size(), 2u) << read.out;
  }
}

TEST_F(SecureLogProcessTest, ReadReportsDamageForeignHeadersAndUsage) {
  ASSERT_EQ(run_command(kyctl("log write " + folder_arg() + " bien 2")).status, 0);
  const std::string good = read_file(log_path());

  write_file(log_path(), good + std::string("\x40\x00\x00\x00", 4) + "cortado");
  auto damaged = run_command(kyctl("log read " + folder_arg()));
  EXPECT_EQ(damaged.status, 3);
  const auto lines = lines_of(damaged.out);
  ASSERT_EQ(lines.size(), 3u) << damaged.out;
  EXPECT_TRUE(lines[1].ends_with("] bien 2"));
  EXPECT_EQ(lines[2], "[registro dañado: registro incompleto (7 de 64 bytes)]");

  write_file(log_path(), "PK\x03\x04 no es un registro");
  auto foreign = run_command(kyctl("log read " + folder_arg()) + " 2>&1");
  EXPECT_EQ(foreign.status, 1);
  EXPECT_EQ(foreign.out, "kyctl: El encabezado del registro seguro no es válido.\n");

  for (const std::string& arguments : {std::string("log"), std::string("log read"), "log leer " + folder_arg(), std::string("log write x y z w")}) {
    SCOPED_TRACE(arguments);
    EXPECT_EQ(run_command(kyctl(arguments) + " 2>/dev/null").status, 2);
  }
}

}  // namespace
}  // namespace ky::test
