// Host only: it provokes write failures with a file-size limit (setrlimit), which Windows does not have.
#include "records/version_manifest.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "support/file_size_limit.h"
#include "support/temp_dir.h"

namespace ky::records {
namespace {

ClientVersionManifest sample(std::vector<std::string> files) {
  return ClientVersionManifest{
      .schema_version = 2,
      .product = "Ky Arvendel",
      .client_version = "5.1",
      .installer_version = "5.1",
      .installed_at_unix = 1700000000,
      .installed_files = std::move(files),
  };
}

TEST(InstalledFiles, ForwardSlashesNoDuplicatesByteOrder) {
  EXPECT_EQ(normalise_installed_files({"Main.exe", "data/a.txt", "Data\\Item.bmd", "Main.exe", "Data/Item.bmd"}),
            (std::vector<std::string>{"Data/Item.bmd", "Main.exe", "data/a.txt"}));
}

TEST(ManifestWrite, AFailedWriteLeavesThePreviousManifestWhole) {
  test::TempDir folder;
  ASSERT_TRUE(write_version_manifest(folder.path(), sample({"Launcher.exe", "Main.exe"})));
  const std::string before = test::read_file(folder.path() / manifest_file_name);

  std::vector<std::string> many;
  for (int i = 0; i < 200; ++i) many.push_back("Data/archivo-" + std::to_string(i) + ".dat");
  Outcome<void> written;
  {
    const test::FileSizeLimit disk_full(before.size() + 100);
    written = write_version_manifest(folder.path(), sample(many));
  }
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error(), "No se pudo guardar la versión instalada: File too large (os error 27)");
  EXPECT_EQ(test::read_file(folder.path() / manifest_file_name), before);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder.path()), {}), 1);  // nothing left beside it
}

TEST(ManifestText, ExactForm) {
  EXPECT_EQ(*serialise_manifest(sample({"Data/Item.bmd", "Main.exe"})),
            "{\n"
            "  \"schema_version\": 2,\n"
            "  \"product\": \"Ky Arvendel\",\n"
            "  \"client_version\": \"5.1\",\n"
            "  \"installer_version\": \"5.1\",\n"
            "  \"installed_at_unix\": 1700000000,\n"
            "  \"installed_files\": [\n"
            "    \"Data/Item.bmd\",\n"
            "    \"Main.exe\"\n"
            "  ],\n"
            "  \"created_folder\": false\n"
            "}");
  EXPECT_NE(serialise_manifest(sample({})).value().find("\"installed_files\": [],\n"), std::string::npos);
}

TEST(ManifestText, UnwritableNameIsAnError) {
  const auto text = serialise_manifest(sample({"bad\xFF"}));
  ASSERT_FALSE(text);
  EXPECT_TRUE(text.error().text().starts_with("No se pudo preparar el manifiesto de versión: "));
}

TEST(ManifestRead, RoundTripAndToleratedDifferences) {
  const auto manifest = sample({"a", "b"});
  EXPECT_EQ(parse_manifest(*serialise_manifest(manifest)), manifest);

  auto extra = *serialise_manifest(manifest);
  extra.insert(1, "\"extra\": {\"x\": 1},");
  EXPECT_EQ(parse_manifest(extra), manifest);

  for (int schema : {1, 7}) {
    auto other = manifest;
    other.schema_version = static_cast<std::uint8_t>(schema);
    EXPECT_EQ(parse_manifest(*serialise_manifest(other)), other);
  }
}

TEST(ManifestRead, AnyDefectReadsAsNothing) {
  const std::string good = *serialise_manifest(sample({"a"}));
  auto replaced = [&](std::string_view from, std::string_view to) {
    std::string text = good;
    text.replace(text.find(from), from.size(), to);
    return text;
  };
  const std::string defects[] = {
      replaced("\"installed_files\": [\n    \"a\"\n  ]", "\"x\": 1"),
      replaced("1700000000", "\"1700000000\""),
      replaced("1700000000", "-1"),
      replaced("\"schema_version\": 2", "\"schema_version\": 300"),
      replaced("\"a\"", "7"),
      replaced("\"product\"", "\"client_version\": \"x\", \"product\""),
      replaced("Ky Arvendel", "Ky \xFF"),
      good.substr(0, good.size() - 1),
      "[]",
      "",
  };
  for (const auto& text : defects) EXPECT_FALSE(parse_manifest(text)) << text;
}

TEST(ManifestFile, WrittenAndReadInAFolder) {
  test::TempDir dir;
  ASSERT_TRUE(write_version_manifest(dir.path(), std::vector<std::string>{"Main.exe", "Data\\Item.bmd"}));
  const auto manifest = read_version_manifest(dir.path());
  ASSERT_TRUE(manifest);
  EXPECT_EQ(manifest->product, "Ky Arvendel");
  EXPECT_EQ(manifest->client_version, "5.1");
  EXPECT_EQ(manifest->installer_version, "5.1");
  EXPECT_NEAR(static_cast<double>(manifest->installed_at_unix), static_cast<double>(unix_seconds_now()), 5.0);
  EXPECT_EQ(manifest->installed_files, (std::vector<std::string>{"Data/Item.bmd", "Main.exe"}));
  EXPECT_NE(test::read_file(dir / "ky_arvendel_version.json").back(), '\n');

  EXPECT_FALSE(read_version_manifest(dir / "missing"));
  const auto failed = write_version_manifest(dir / "missing", std::vector<std::string>{});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "No se pudo guardar la versión instalada: No such file or directory (os error 2)");
}

TEST(CheckInstalledClient, VersionFromManifestOrMarkerFiles) {
  test::TempDir dir;
  auto with_version = sample({});
  with_version.client_version = " 5.1 ";
  ASSERT_TRUE(write_version_manifest(dir.path(), with_version));
  const auto same = check_installed_client(dir.path(), "5.1");
  EXPECT_TRUE(same.installed);
  EXPECT_EQ(same.version, "5.1");
  EXPECT_TRUE(same.same_version);
  EXPECT_EQ(to_json(same).dump(), R"({"installed":true,"version":"5.1","currentVersion":"5.1","sameVersion":true})");
  EXPECT_FALSE(check_installed_client(dir.path(), "5.2").same_version);

  test::TempDir main_only;
  test::write_file(main_only / "Main.exe", "MZ");
  const auto old = check_installed_client(main_only.path(), "5.1");
  EXPECT_TRUE(old.installed);
  EXPECT_EQ(old.version, std::nullopt);
  EXPECT_FALSE(old.same_version);
  EXPECT_EQ(to_json(old).dump(), R"({"installed":true,"version":null,"currentVersion":"5.1","sameVersion":false})");

  test::TempDir blank_version;
  auto blank = sample({});
  blank.client_version = "  ";
  ASSERT_TRUE(write_version_manifest(blank_version.path(), blank));
  std::filesystem::create_directory(blank_version / "Launcher.exe");
  EXPECT_TRUE(check_installed_client(blank_version.path(), "5.1").installed);
  EXPECT_EQ(check_installed_client(blank_version.path(), "5.1").version, std::nullopt);

  EXPECT_FALSE(check_installed_client(dir / "does-not-exist", "5.1").installed);
  EXPECT_FALSE(check_installed_client("", "5.1").installed);
  EXPECT_FALSE(check_installed_client("relative/folder", "5.1").installed);
}

}  // namespace
}  // namespace ky::records
