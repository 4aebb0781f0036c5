// The desktop shortcut through the host's shell-link stand-in: a desktop
// entry written under the shortcut's own name.
#include "integration/shortcut.h"

#include <sys/stat.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "config/runtime_config.h"
#include "support/temp_dir.h"

namespace ky::test {
namespace {

namespace fs = std::filesystem;

class ShortcutTest : public ::testing::Test {
 protected:
  fs::path desktop() const { return home_.home() / "Desktop"; }

  // Searching with the newline in front matches the key only at the start of a line. In
  // "A\nExec=x\nB" the match is at 1 and the next newline at 8, so six characters from 2 are
  // taken: "Exec=x".
  static std::string exec_line(const std::string& text) {
    const auto start = text.find("\nExec=");
    if (start == std::string::npos) return "";
    return text.substr(start + 1, text.find('\n', start + 1) - start - 1);
  }

  IsolatedHome home_;
};

TEST_F(ShortcutTest, DefaultShortcutStartsTheLauncherInTheInstallationFolder) {
  const auto folder = integration::desktop_folder();
  ASSERT_TRUE(folder);
  EXPECT_EQ(*folder, desktop());
  // create_shortcut therefore has to make the folder itself.
  fs::remove(desktop());  // a host without a session may have no desktop yet

  const std::string name = integration::shortcut_file_name(config::default_config().display_name);
  // The ".1" belongs to the name and must not be taken for an extension that .lnk replaces.
  EXPECT_EQ(name, "Ky Arvendel - Episodio 5.1.lnk");
  const fs::path install = home_.home() / "Juegos" / "Ky Arvendel";
  const fs::path shortcut = *folder / name;
  // The arguments after the shortcut's path are the target, the icon and the working folder. No
  // display name is passed, so the Name line has to come from the file name without .lnk.
  ASSERT_TRUE(integration::create_shortcut(shortcut, install / "Launcher.exe", install / "Main.ico", install));

  const std::string home = home_.home().string();
  // Only Exec is split into arguments, so only its path is quoted for the space; Path and Icon
  // take the rest of the line as it is.
  EXPECT_EQ(read_file(shortcut),
            "[Desktop Entry]\n"
            "Type=Application\n"
            "Version=1.0\n"
            "Name=Ky Arvendel - Episodio 5.1\n"
            "Exec=\"" + home + "/Juegos/Ky Arvendel/Launcher.exe\"\n"
            "Path=" + home + "/Juegos/Ky Arvendel\n"
            "Icon=" + home + "/Juegos/Ky Arvendel/Main.ico\n"
            "Terminal=false\n");
  struct stat info {};
  ASSERT_EQ(::stat(shortcut.c_str(), &info), 0);
  // Some desktops refuse to start an entry that is not marked executable.
  EXPECT_NE(info.st_mode & S_IXUSR, 0u);
}

TEST_F(ShortcutTest, ExecQuotesEveryCharacterTheDesktopEntryReserves) {
  // Two layers of escaping apply. Quoting puts a backslash before a double quote, backtick, dollar
  // sign or backslash, then the entry format doubles every backslash, so one backslash in a path
  // ends up as four. A percent sign is doubled because it would start a field code. A line break
  // becomes \n in the second layer only, which keeps Exec on one line.
  const std::pair<std::string, std::string> cases[] = {
      {"/j/Ky \"5\"/L.exe", R"(Exec="/j/Ky \\"5\\"/L.exe")"},
      {"/j/$HOME/`x`/L.exe", R"(Exec="/j/\\$HOME/\\`x\\`/L.exe")"},
      {"/j/a\\b/L.exe", R"(Exec="/j/a\\\\b/L.exe")"},
      {"/j/100%/L.exe", R"(Exec="/j/100%%/L.exe")"},
      {"/j/it's;&|<>*?#()~/L.exe", R"(Exec="/j/it's;&|<>*?#()~/L.exe")"},
      {"/j/línea\nnueva/L.exe", R"(Exec="/j/línea\nnueva/L.exe")"},
  };
  const fs::path shortcut = desktop() / "Ky.lnk";
  for (const auto& [target, line] : cases) {
    ASSERT_TRUE(integration::create_shortcut(shortcut, target, "/j/Main.ico", "/j"));
    EXPECT_EQ(exec_line(read_file(shortcut)), line) << target;
  }
}

TEST_F(ShortcutTest, SecondInstallationOverwritesTheOneShortcut) {
  const fs::path shortcut = desktop() / integration::shortcut_file_name("Ky Arvendel - Episodio 5.2");
  write_file(shortcut, "viejo");
  // Opening an existing file for writing leaves its mode alone, so the execute bit has to be set
  // explicitly on an overwrite as well.
  fs::permissions(shortcut, fs::perms::owner_read | fs::perms::owner_write);
  ASSERT_TRUE(integration::create_shortcut(shortcut, "/nueva/Launcher.exe", "/nueva/Main.ico", "/nueva"));
  const std::string text = read_file(shortcut);
  EXPECT_TRUE(text.starts_with("[Desktop Entry]\n")) << text;
  EXPECT_NE(text.find("Name=Ky Arvendel - Episodio 5.2\n"), std::string::npos);
  EXPECT_NE(fs::status(shortcut).permissions() & fs::perms::owner_exec, fs::perms::none);
  // The old file was replaced in place, with no second shortcut or temporary file beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(desktop()), fs::directory_iterator()), 1);
}

TEST_F(ShortcutTest, FailureCarriesTheSystemsText) {
  const fs::path shortcut = desktop() / "Ky.lnk";
  fs::create_directories(shortcut);  // a folder where the file should go
  const auto result = integration::create_shortcut(shortcut, "/j/Launcher.exe", "/j/Main.ico", "/j");
  ASSERT_FALSE(result);
  // The message is a fixed Spanish prefix followed by the system's own text for the error.
  EXPECT_EQ(result.error(), "No se pudo crear el acceso directo: Is a directory (os error 21)");
}

}  // namespace
}  // namespace ky::test
