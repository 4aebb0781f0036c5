// ky-uninstaller: the standalone uninstaller the installer deploys beside
// every installation. Its commands and window are not built yet; until then
// the program only says so, so a deployed copy never pretends to uninstall.
#include <cstdio>

int main() {
  std::fputs("Ky Arvendel: el desinstalador independiente todavía no está disponible en esta compilación.\n",
             stderr);
  return 1;
}
