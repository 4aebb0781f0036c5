# shellcheck shell=bash
# A Wine prefix of a run's own: no Mono or Gecko prompts, no Linux launchers
# made for our shortcuts, no debug output from Wine.
#   use_wine_prefix DIR                 exports the prefix and those settings
#   boot_fresh_wine_prefix DIR [LOG]    the same on a new prefix made in DIR
#                                       (anything there before is removed),
#                                       once Wine has settled; its output to LOG

use_wine_prefix() {
  export WINEPREFIX=$1 WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=,winemenubuilder.exe=d"
}

boot_fresh_wine_prefix() {
  use_wine_prefix "$1"
  rm -rf "$WINEPREFIX"
  wineboot -i >"${2:-/dev/null}" 2>&1
  wineserver -w
}
