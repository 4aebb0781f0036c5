#!/usr/bin/env bash
# The installer's real window and message loop under Wine, driven through
# the loader double (tests/win32/loader_double) in place of WebView2: the
# table of cases is tests/win32/window_double.py. Needs a display (run it
# under xvfb-run).
#   tests/win32/window_double.sh HOST_BUILD MINGW_BUILD
# HOST_BUILD holds kyctl (it packs the client and stamps the installer). A
# throwaway prefix is made under build/; the runs' files stay in
# build/wine-window-runs.
set -uo pipefail
host=$(realpath "$1")
win=$(realpath "$2")
root=$(pwd)
work=$root/build/wine-window-runs
source "$root/tests/win32/wine_prefix.sh"
if [ ! -f "$win/tests/ky-installer-test-hooks.exe" ] || [ ! -f "$win/tests/ky_webview2_loader_double.dll" ]; then
  # Without the SDK (no dotnet) the build has no window to test: the stage
  # did not run, and says so with status 77 (shown "skipped", a failure in
  # CI). With it, a missing program is a broken build.
  if ! "$root/scripts/webview2-sdk" --cached; then
    echo "SKIPPED - the window's cases: the WebView2 SDK is not in the cache, so the build has no window"
    exit 77
  fi
  echo "window_double: the SDK is cached but $win has no ky-installer-test-hooks.exe or loader double" >&2
  exit 1
fi
rm -rf "$work"
mkdir -p "$work"
boot_fresh_wine_prefix "$root/build/wine-window" "$work/boot.log"

# The client package on an honest server on loopback, its CA trusted by the
# prefix.
source "$root/bench/lib/loopback.sh"
tree=$work/arbol
mkdir -p "$tree/Data/Niveles/Ñandú" "$tree/Bin"
head -c 2000000 /dev/urandom >"$tree/Data/grande.dat"
printf 'MZ launcher' >"$tree/Launcher.exe"
printf 'ópera' >"$tree/Data/Niveles/Ñandú/canción.txt"
for i in $(seq 1 120); do printf 'pieza %s' "$i" >"$tree/Bin/pieza-$i.bin"; done
mkdir -p "$work/cdn/root"
"$host/kyctl" pack "$tree" -o "$work/cdn/root/cliente.tar.zst" >"$work/pack.log" 2>&1
start_loopback_cdn "$work/cdn" "$work/cdn/root"
trap 'kill "$nginx_pid" 2>/dev/null' EXIT
wine "$win/ky_win32_trust.exe" "Z:$(tr / '\\' <<<"$work/cdn/ca.pem")" >"$work/trust.log" 2>&1 ||
  echo "window_double: the test CA could not be trusted in the prefix" >&2

# The test copy with the built-in release settings but the package URL,
# as kyctl.exe install --url runs them.
url="https://localhost:$port/cliente.tar.zst"
"$host/kyctl" config read "$win/kyctl.exe" 2>/dev/null |
  python3 -c 'import json, sys; c = json.load(sys.stdin)["config"]; c["downloadUrl"] = sys.argv[1]; print(json.dumps(c))' "$url" \
    >"$work/release.json"
mkdir -p "$WINEPREFIX/drive_c/ky"
cp "$win/tests/ky_webview2_loader_double.dll" "$WINEPREFIX/drive_c/ky/"
"$host/kyctl" config stamp "$win/tests/ky-installer-test-hooks.exe" --json "$work/release.json" \
  -o "$WINEPREFIX/drive_c/ky/ky-installer-test-hooks.exe" >"$work/stamp.log" 2>&1 ||
  { cat "$work/stamp.log" >&2; exit 1; }

# The uninstaller's test copy, for the cases of the window's end.
if [ -f "$win/tests/ky-uninstaller-test-hooks.exe" ]; then
  cp "$win/tests/ky-uninstaller-test-hooks.exe" "$WINEPREFIX/drive_c/ky/"
fi

python3 "$root/tests/win32/window_double.py" --prefix "$WINEPREFIX" --work "$work" --kyctl "$win/kyctl.exe" \
  --tree "$tree" --url "$url" --web "$root/web" --programs "$win/bin" --test-copy "$win/tests/ky-installer-test-hooks.exe"
status=$?
wineserver -k
exit $status
