// Where the window's WebView2 keeps its data: never inside the installation
// the uninstaller removes, whatever folder the player installed into.
#include <gtest/gtest.h>

#include "platform/win32/window/user_data_folder.h"

namespace ky::platform::win32 {
namespace {

using std::filesystem::path;

const path local = LR"(C:\Users\ana\AppData\Local)";
const path temporary = LR"(C:\Users\ana\AppData\Local\Temp\)";

// The process id is fixed at 42, which is where the "-42" in the expected folder names comes from.
path for_uninstaller(std::vector<path> avoid) {
  return user_data_folder({.local_app_data = local, .temporary = temporary, .installer = false, .process_id = 42,
                           .avoid = std::move(avoid)});
}

// The process id is passed here too, yet the expected name has no number: the installer's folder
// is the same on each run.
TEST(WebView2UserData, TheInstallerKeepsOneFolderUnderLocalApplicationData) {
  EXPECT_EQ(user_data_folder({.local_app_data = local, .temporary = temporary, .installer = true, .process_id = 42}),
            local / L"Ky Arvendel" / L"WebView2" / L"instalador");
}

// The cases go through three choices in order: the usual folder, the one in the temporary folder
// if the usual one lies inside an avoided folder, and a sibling of the avoided folder if both do.
// Avoiding local / "Ky Arvendel" rules out only the first; avoiding local itself rules out both,
// so the name gets a suffix: "Local (WebView2 desinstalador-42)".
TEST(WebView2UserData, TheUninstallersFolderIsNeverInsideTheInstallation) {
  struct Case {
    const char* name;
    std::vector<path> avoid;
    path expected;
  };
  const path usual = local / L"Ky Arvendel" / L"WebView2" / L"desinstalador-42";
  const path in_temp = temporary / L"Ky Arvendel WebView2" / L"desinstalador-42";
  const std::vector<Case> cases = {
      {"an installation elsewhere", {LR"(C:\Juegos\Ky Arvendel - Cliente 5.1)"}, usual},
      {"a name that only begins like local application data", {LR"(C:\Users\ana\AppData\Local Juegos)"}, usual},
      {"installed into our own folder there", {local / L"Ky Arvendel"}, in_temp},
      // The temporary folder lies in local application data too.
      {"installed into local application data itself", {local}, LR"(C:\Users\ana\AppData\Local (WebView2 desinstalador-42))"},
      {"the same, written otherwise",
       {LR"(\\?\c:/users/ANA/appdata/local/)"},
       LR"(c:\users\ANA\appdata\local (WebView2 desinstalador-42))"},
      {"installed into AppData, which holds both",
       {LR"(C:\Users\ana\AppData)"},
       LR"(C:\Users\ana\AppData (WebView2 desinstalador-42))"},
      {"configured and resolved forms both given",
       {LR"(C:\Juegos\enlace)", LR"(\\?\C:\Users\ana\AppData)"},
       LR"(C:\Users\ana\AppData (WebView2 desinstalador-42))"},
  };
  for (const auto& c : cases) {
    const path chosen = for_uninstaller(c.avoid);
    EXPECT_EQ(chosen, c.expected) << c.name;
    // Checked against each avoided folder, since leaving one could still land in another. A
    // sibling such as "Local (WebView2 ...)" starts with the avoided name, so this also relies on
    // whole path components being compared.
    for (const auto& folder : c.avoid) EXPECT_FALSE(lies_inside(chosen, folder)) << c.name;
  }
}

TEST(WebView2UserData, LiesInsideComparesAsWindowsDoes) {
  EXPECT_TRUE(lies_inside(LR"(C:\A\b)", LR"(c:/a)"));
  EXPECT_TRUE(lies_inside(LR"(C:\A)", LR"(\\?\C:\a\)"));
  EXPECT_FALSE(lies_inside(LR"(C:\Ab)", LR"(C:\A)"));
  EXPECT_FALSE(lies_inside(LR"(C:\A)", LR"(C:\A\b)"));
  EXPECT_FALSE(lies_inside(LR"(C:\A)", path()));
}

}  // namespace
}  // namespace ky::platform::win32
