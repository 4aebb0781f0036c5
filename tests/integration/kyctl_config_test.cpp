// kyctl config stamp / read on real files, as a release engineer uses them.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "support/tar_builder.h"
#include "support/temp_dir.h"

namespace {

using ky::test::run_command;
using ky::test::shell_quote;

std::string kyctl(const std::string& args) { return std::string(KYCTL_PATH) + " " + args; }

// The bytes a block of `json` adds to an executable, written by hand: the
// stamping tool refuses every broken block these tests need.
std::string block_of(const std::string& json) {
  std::string block = json;
  for (int i = 0; i < 4; ++i) block.push_back(static_cast<char>((json.size() >> (8 * i)) & 0xFF));
  return block + "KYA-CONFIG-V1!!!";
}

class KyctlConfig : public ::testing::Test {
 protected:
  void SetUp() override {
    exe_ = dir_ / "installer.exe";
    ky::test::write_file(exe_, std::string(1 << 20, 'M'));
  }
  // `config read` of `exe`, which must exit with `status`: 0 for an
  // embedded block, 1 when the installer would run with the defaults.
  nlohmann::ordered_json read(const std::filesystem::path& exe, int status = 0) {
    const auto result = run_command(kyctl("config read " + shell_quote(exe.string())) + " 2>/dev/null");
    EXPECT_EQ(result.status, status);
    return nlohmann::ordered_json::parse(result.out);
  }
  ky::test::TempDir dir_;
  std::filesystem::path exe_;
};

TEST_F(KyctlConfig, StampedExecutableShowsTheNormalisedRecord) {
  ky::test::write_file(dir_ / "release.json", R"({"schemaVersion": 1, "clientVersion": "  5.2  ",
    "downloadUrl": "HTTPS://CDN.Example.com:443/x/../Cliente.tar.zst", "displayName": "Ky Arvendel - Episodio 5.2 ",
    "defaultInstallFolder": "Ky Arvendel - Cliente 5.2", "publisher": "Comunidad Arvendel"})");
  const auto out = dir_ / "stamped.exe";
  const std::string stamp = "config stamp " + shell_quote(exe_.string()) + " --json " +
                            shell_quote((dir_ / "release.json").string()) + " -o " + shell_quote(out.string());
  ASSERT_EQ(run_command(kyctl(stamp)).status, 0);
  ASSERT_EQ(run_command(kyctl(stamp)).status, 0);  // stamping again replaces the block

  const auto shown = read(out);
  EXPECT_EQ(shown["source"], "embedded");
  EXPECT_TRUE(shown["error"].is_null());
  EXPECT_EQ(shown["config"].dump(),
            R"({"schemaVersion":1,"clientVersion":"5.2","downloadUrl":"https://cdn.example.com/Cliente.tar.zst",)"
            R"("displayName":"Ky Arvendel - Episodio 5.2","defaultInstallFolder":"Ky Arvendel - Cliente 5.2",)"
            R"("publisher":"Comunidad Arvendel"})");
  const auto stamped_size = std::filesystem::file_size(out);
  EXPECT_LT(stamped_size, (1u << 20) + 400u);
}

// A PE image whose certificate table (as a signing tool appends it) is its
// last bytes.
std::string signed_image() {
  std::string image(1024, '\0');
  image[0] = 'M';
  image[1] = 'Z';
  image[0x3C] = '\x80';
  image.replace(0x80, 4, std::string("PE\0\0", 4));
  image[0x80 + 24] = '\x0B';  // PE32+
  image[0x80 + 25] = '\x02';
  const std::size_t directories = 0x80 + 24 + 112;
  image[directories - 4] = 16;
  image[directories + 4 * 8 + 1] = 0x04;  // the table at 1024, 16 bytes long
  image[directories + 4 * 8 + 4] = 16;
  return image + std::string(16, 'c');
}

TEST_F(KyctlConfig, StampingASignedExecutableIsRefusedWithTheOrderToFollow) {
  ky::test::write_file(exe_, signed_image());
  ky::test::write_file(dir_ / "release.json", R"({"schemaVersion": 1, "clientVersion": "5.2",
    "downloadUrl": "https://cdn.example.com/cliente.tar.zst", "displayName": "Ky Arvendel",
    "defaultInstallFolder": "Ky Arvendel - Cliente 5.2", "publisher": "Comunidad Arvendel"})");
  const auto out = dir_ / "stamped.exe";
  const auto refused = run_command(kyctl("config stamp " + shell_quote(exe_.string()) + " --json " +
                                         shell_quote((dir_ / "release.json").string()) + " -o " +
                                         shell_quote(out.string()) + " 2>&1"));
  EXPECT_NE(refused.status, 0);
  EXPECT_NE(refused.out.find("ya está firmado: estampa primero la configuración y firma después."), std::string::npos)
      << refused.out;
  EXPECT_FALSE(std::filesystem::exists(out));
}

TEST_F(KyctlConfig, PackageOptionPinsTheDigestOfThePackageFile) {
  ky::test::TarBuilder tar;
  tar.file("Launcher.exe", "MZ", 0755);
  ky::test::write_file(dir_ / "cliente.tar.zst", ky::test::zstd_compress(tar.finish()));
  ky::test::write_file(dir_ / "release.json", R"({"schemaVersion": 1, "clientVersion": "5.2",
    "downloadUrl": "https://cdn.example.com/c.tar.zst", "displayName": "Ky Arvendel", "defaultInstallFolder": "Ky",
    "publisher": "Comunidad Arvendel"})");
  ky::test::write_file(dir_ / "release.json", R"({"schemaVersion": 1, "clientVersion": "5.2",
    "downloadUrl": "https://cdn.example.com/c.tar.zst", "displayName": "Ky Arvendel", "defaultInstallFolder": "Ky",
    "publisher": "Comunidad Arvendel"})");
  const auto out = dir_ / "pinned.exe";
  ASSERT_EQ(run_command(kyctl("config stamp " + shell_quote(exe_.string()) + " --json " +
                              shell_quote((dir_ / "release.json").string()) + " --package " +
                              shell_quote((dir_ / "cliente.tar.zst").string()) + " -o " + shell_quote(out.string())))
                .status,
            0);
  const auto witness = run_command("openssl dgst -sha256 -r " + shell_quote((dir_ / "cliente.tar.zst").string()));
  ASSERT_EQ(witness.status, 0);

  const auto shown = read(out);
  EXPECT_EQ(shown["source"], "embedded");
  EXPECT_EQ(shown["config"]["packageSha256"], witness.out.substr(0, 64));

  const auto missing = run_command(kyctl("config stamp " + shell_quote(exe_.string()) + " --json " +
                                         shell_quote((dir_ / "release.json").string()) + " --package " +
                                         shell_quote((dir_ / "absent.tar.zst").string()) + " -o " +
                                         shell_quote((dir_ / "other.exe").string()) + " 2>&1"));
  EXPECT_EQ(missing.status, 1);
  EXPECT_NE(missing.out.find("no se pudo abrir"), std::string::npos) << missing.out;
}

TEST_F(KyctlConfig, BrokenBlocksAndUnstampedFilesShowTheDefaultsAndFail) {
  const auto plain = read(exe_, 1);
  EXPECT_EQ(plain["source"], "default");
  EXPECT_TRUE(plain["error"].is_null());
  EXPECT_EQ(plain["config"]["clientVersion"], "5.1");

  const auto with_block = [&](const std::string& name, const std::string& json) {
    const auto out = dir_ / name;
    ky::test::write_file(out, ky::test::read_file(exe_) + block_of(json));
    return out;
  };
  const auto broken = read(with_block("bad.exe", R"({"schemaVersion": 2})"), 1);
  EXPECT_EQ(broken["source"], "default");
  EXPECT_EQ(broken["error"], "La configuración integrada no es válida: missing field `clientVersion`");
  EXPECT_EQ(broken["config"]["publisher"], "Comunidad Arvendel");

  const auto bad_digest = read(with_block("bad-digest.exe", R"({"schemaVersion": 1, "clientVersion": "5.2",
    "downloadUrl": "https://cdn.example.com/c.tar.zst", "displayName": "Ky Arvendel", "defaultInstallFolder": "Ky",
    "publisher": "Comunidad Arvendel", "packageSha256": "5e1f"})"), 1);
  EXPECT_EQ(bad_digest["error"], "El resumen SHA-256 del paquete integrado en el instalador no es válido.");
  EXPECT_FALSE(bad_digest["config"].contains("packageSha256"));

  // The installer reads past keys it does not know, so that newer blocks
  // stay readable; only the tools that write blocks refuse them.
  const auto newer = read(with_block("newer.exe", R"({"schemaVersion": 1, "clientVersion": "5.2",
    "downloadUrl": "https://cdn.example.com/c.tar.zst", "displayName": "Ky Arvendel", "defaultInstallFolder": "Ky",
    "publisher": "Comunidad Arvendel", "claveDelFuturo": true})"));
  EXPECT_EQ(newer["config"]["clientVersion"], "5.2");

  const auto missing = read(dir_ / "absent.exe", 1);
  EXPECT_EQ(missing["error"],
            "No se pudo abrir la configuración del instalador: No such file or directory (os error 2)");
}

}  // namespace
