// kyctl pack and kyctl extract on real folders, and packages made by the
// standard tools (GNU tar and the zstd program) in the forms we do not write.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "support/tar_builder.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using ky::test::read_file;
using ky::test::run_command;
using ky::test::shell_quote;
using ky::test::write_file;

std::string kyctl(const std::string& args) { return std::string(KYCTL_PATH) + " " + args; }
std::string q(const fs::path& path) { return shell_quote(path.string()); }

// Relative path -> "dir", "file:<contents>" (with "+x" for executables).
std::map<std::string, std::string> snapshot(const fs::path& root) {
  std::map<std::string, std::string> tree;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    const auto relative = entry.path().lexically_relative(root).generic_string();
    if (entry.is_directory()) {
      tree[relative] = "dir";
    } else {
      const bool exec = (entry.status().permissions() & fs::perms::owner_exec) != fs::perms::none;
      tree[relative] = std::string(exec ? "file+x:" : "file:") + read_file(entry.path());
    }
  }
  return tree;
}

class KyctlExtract : public ::testing::Test {
 protected:
  void SetUp() override {
    source_ = dir_ / "cliente";
    fs::create_directories(source_ / "models/tree");
    fs::create_directories(source_ / "empty folder");
    fs::create_directories(source_ / "árbol");
    write_file(source_ / "Launcher.exe", "MZ launcher");
    fs::permissions(source_ / "Launcher.exe", fs::perms::owner_exec, fs::perm_options::add);
    write_file(source_ / "models/tree/bark.dat", std::string(3 << 20, 'b'));
    write_file(source_ / "árbol/ñandú.txt", "unicode names");
    write_file(source_ / "empty.txt", "");
    std::mt19937 random(7);
    std::string noise(1 << 20, '\0');
    for (auto& ch : noise) ch = static_cast<char>(random());
    write_file(source_ / "models/noise.bin", noise);
    const fs::path deep = source_ / std::string(90, 'd') / std::string(90, 'e');
    fs::create_directories(deep);
    write_file(deep / (std::string(120, 'f') + ".dat"), "long path");
  }

  ky::test::TempDir dir_;
  fs::path source_;
};

TEST_F(KyctlExtract, PackThenExtractReproducesTheTreeByteForByte) {
  const fs::path package = dir_ / "cliente.tar.zst";
  const auto packed = run_command(kyctl("pack " + q(source_) + " -o " + q(package)));
  ASSERT_EQ(packed.status, 0);
  EXPECT_EQ(packed.out, "6 folders, 6 files, 4194337 bytes packed into " + package.string() + "\n");

  const fs::path target = dir_ / "instalado";
  const auto extracted = run_command(kyctl("extract " + q(package) + " --target " + q(target) + " --list"));
  ASSERT_EQ(extracted.status, 0);
  EXPECT_EQ(snapshot(target), snapshot(source_));
  EXPECT_NE(extracted.out.find("[ 72.0%] DESCOMPRIMIENDO CLIENTE... POR FAVOR ESPERE | INICIANDO MOTOR ZSTANDARD EXTREMO\n"),
            std::string::npos);
  EXPECT_NE(extracted.out.find("\nmodels/tree/bark.dat\n"), std::string::npos);
  EXPECT_NE(extracted.out.find("\n6 files extracted into "), std::string::npos);

  // The standard tools read our packages as ordinary tar archives.
  const auto listed = run_command("tar -I zstd -tf " + q(package) + " | sort");
  EXPECT_NE(listed.out.find("models/tree/bark.dat\n"), std::string::npos);
  EXPECT_NE(listed.out.find(std::string(120, 'f') + ".dat\n"), std::string::npos);
  const auto frame = run_command("zstd -lv " + q(package) + " 2>&1");
  EXPECT_NE(frame.out.find("Check: XXH64"), std::string::npos);
  EXPECT_NE(frame.out.find("Window Size: 8.00 MiB"), std::string::npos);  // level 19's default window
}

TEST_F(KyctlExtract, ReadsGnuPaxAndUstarArchivesFromTheStandardTools) {
  for (const std::string format : {"gnu", "posix", "ustar"}) {
    const fs::path package = dir_ / (format + ".tar.zst");
    // ustar cannot hold a name longer than its two fields; leave that one out.
    const std::string exclude = format == "ustar" ? " --exclude='*fff*'" : "";
    const auto made = run_command("tar --format=" + format + exclude + " -cf - -C " + q(source_) +
                                  " . | zstd -q -3 -o " + q(package));
    ASSERT_EQ(made.status, 0) << format;
    const fs::path target = dir_ / ("from-" + format);
    ASSERT_EQ(run_command(kyctl("extract " + q(package) + " --target " + q(target))).status, 0) << format;
    auto expected = snapshot(source_);
    if (format == "ustar") std::erase_if(expected, [](const auto& item) { return item.first.find("fff") != std::string::npos; });
    EXPECT_EQ(snapshot(target), expected) << format;
  }
}

TEST_F(KyctlExtract, FailuresGoToStandardErrorWithAStatus) {
  ky::test::TarBuilder tar;
  tar.file("ok.txt", "fine").file("../x.txt", "escape");
  const fs::path hostile = dir_ / "hostile.tar.zst";
  write_file(hostile, ky::test::zstd_compress(tar.finish()));
  const fs::path target = dir_ / "target";
  const auto refused = run_command(kyctl("extract " + q(hostile) + " --target " + q(target)) + " 2>&1 >/dev/null");
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.out, "kyctl: El paquete contiene una ruta insegura: ../x.txt\n");
  EXPECT_EQ(read_file(target / "ok.txt"), "fine");
  EXPECT_FALSE(fs::exists(dir_ / "x.txt"));

  // A link to a file or to a folder, and a pipe, which would block the
  // packer if it were opened as a file.
  const fs::path link = source_ / "models/link";
  for (const auto& plant : std::vector<std::function<void()>>{
           [&] { fs::create_symlink("../Launcher.exe", link); },
           [&] { fs::create_directory_symlink("tree", link); },
           [&] { ASSERT_EQ(run_command("mkfifo " + q(link)).status, 0); }}) {
    plant();
    const auto pack_link = run_command(kyctl("pack " + q(source_) + " -o " + q(dir_ / "p.tar.zst")) + " 2>&1");
    EXPECT_EQ(pack_link.status, 1);
    EXPECT_EQ(pack_link.out, "kyctl: `" + link.string() + "` is neither a folder nor a regular file\nkyctl: nothing was written to " +
                                 (dir_ / "p.tar.zst").string() + "\n");
    EXPECT_FALSE(fs::exists(dir_ / "p.tar.zst"));
    fs::remove(link);
  }

  EXPECT_EQ(run_command(kyctl("extract " + q(hostile)) + " 2>/dev/null").status, 2);
  EXPECT_EQ(run_command(kyctl("pack " + q(source_) + " -o x --level 23") + " 2>/dev/null").status, 2);
}

TEST_F(KyctlExtract, PackRefusesNamesWindowsWouldTakeAsOneFile) {
  for (const auto& [first, second] : {std::pair{"Datos/Mapa.dat", "Datos/mapa.dat"}, std::pair{"Bin", "bin/x.dat"},
                                      std::pair{"Program Files.dat", "PROGRA~1.DAT"}}) {
    const fs::path folder = dir_ / "choque";
    fs::remove_all(folder);
    for (const fs::path name : {fs::path(first), fs::path(second)}) {
      fs::create_directories((folder / name).parent_path());
      write_file(folder / name, "uno");
    }
    const fs::path package = dir_ / "choque.tar.zst";
    const auto packed = run_command(kyctl("pack " + q(folder) + " -o " + q(package)) + " 2>&1");
    EXPECT_NE(packed.status, 0) << first;
    EXPECT_NE(packed.out.find("would be one file on Windows"), std::string::npos) << packed.out;
  }
}

}  // namespace
