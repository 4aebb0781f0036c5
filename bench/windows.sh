#!/usr/bin/env bash
# The Windows build under Wine, on the 1 GiB package (built once by
# bench/extract.sh's rule):
#   - kyctl.exe extract against the host's kyctl extract, each into a fresh
#     folder on the same disk;
#   - kyctl.exe fetch (libcurl over Schannel) against the host's kyctl fetch
#     and curl -o, from nginx over TLS on loopback;
#   - kyctl.exe install against the host's kyctl install from the same
#     server (the host's registry, shortcut and uninstaller land in a
#     throwaway HOME).
# Alternating runs; prints median wall times, the ratios (what Wine and the
# Windows build cost together), and peak resident memory of each program's
# own process (GNU time; Wine's server is a process apart and not counted).
#   KY_BENCH_RUNS=N        runs per program (default 5)
#   KY_BENCH_PACKAGE=FILE  another package instead of the 1 GiB one
set -euo pipefail
cd "$(dirname "$0")/.."
: "${KYCTL:?set KYCTL to a release kyctl (scripts/bench does)}"
source bench/lib/loopback.sh

cache=build/bench-cache
runs=${KY_BENCH_RUNS:-5}
mkdir -p "$cache"
package=${KY_BENCH_PACKAGE:-$cache/extract-1g-v1.tar.zst}
[ -n "${KY_BENCH_PACKAGE:-}" ] || ensure_bench_package "$package"

scripts/mingw-libidn2 >/dev/null
scripts/mingw-libcurl >/dev/null
cmake --preset mingw >/dev/null
cmake --build --preset mingw --target kyctl ky_win32_trust >build/mingw-bench-build.log 2>&1 || {
  cat build/mingw-bench-build.log >&2
  exit 1
}
source tests/win32/wine_prefix.sh
use_wine_prefix "$PWD/build/wine-bench"
[ -d "$WINEPREFIX/drive_c" ] || { wineboot -i >/dev/null 2>&1 && wineserver -w; }
# The package stays where it is: Wine sees the whole Unix tree as drive Z:.
windows_package="Z:$(realpath "$package" | tr / '\\')"
out=$WINEPREFIX/drive_c/bench-out
timing=$(mktemp)
# A running server is part of a warm Wine, as when a player's desktop runs.
wineserver -p
cdn=$(mktemp -d)
nginx_pid=""
trap 'rm -rf "$out" "$timing" "$timing.out" "$cdn"; [ -z "$nginx_pid" ] || kill "$nginx_pid"; wineserver -k || true' EXIT

measure() {
  rm -rf "$out"
  mkdir -p "$out"
  sync
  # A run that fails measures nothing: the suite stops with its output.
  if ! /usr/bin/time -f '%e %M' -o "$timing" "$@" >"$timing.out" 2>&1; then
    echo "failed: $*" >&2
    tail -c 600 "$timing.out" >&2
    return 1
  fi
  cat "$timing"
  rm -rf "$out"
  sync
}

# Every run's seconds and peak KiB, by the label its table row shows.
declare -A times=() rss=()
record() {  # LABEL COMMAND...
  local label=$1 result
  shift
  result=$(measure "$@")
  times[$label]+="${result% *}"$'\n'
  rss[$label]+="${result#* }"$'\n'
}
median_of() { printf '%s' "${times[$1]}" | median; }
# One table: a heading line, then a row per label.
table() {  # HEADING LABEL...
  echo
  echo "$1"
  shift
  printf '  %-22s %10s %14s\n' program "median s" "peak RSS MiB"
  for label; do
    printf '  %-22s %10s %14s\n' "$label" "$(median_of "$label")" \
      "$(ratio "$(printf '%s' "${rss[$label]}" | largest)" 1024 1)"
  done
}
# "  TEXT  RATIO" of two rows' medians.
compare() {  # TEXT LABEL OTHER
  echo "  $1  $(ratio "$(median_of "$2")" "$(median_of "$3")" 3)"
}
load() { cut -d' ' -f1-3 /proc/loadavg; }

cat "$package" >/dev/null
for ((i = 1; i <= runs; i++)); do
  record "kyctl.exe (Wine)" wine build/mingw/kyctl.exe extract "$windows_package" --target 'C:\bench-out'
  record "kyctl (host)" "$KYCTL" extract "$package" --target "$out"
done
table "$(basename "$package") under Wine: $(du -h "$package" | cut -f1) compressed, $runs runs each, load $(load)" \
  "kyctl.exe (Wine)" "kyctl (host)"
compare "kyctl.exe under Wine / host kyctl" "kyctl.exe (Wine)" "kyctl (host)"

# Fetching: nginx serves the package over TLS with a CA the prefix trusts.
# The package with a launcher in front, so that an installation accepts it.
mkdir -p "$cdn/root"
launcher_frame "$cdn/launcher.zst"
cat "$cdn/launcher.zst" "$package" >"$cdn/root/cliente.tar.zst"
start_loopback_cdn "$cdn" "$cdn/root"
wine build/mingw/ky_win32_trust.exe "Z:$(tr / '\\' <<<"$cdn/ca.pem")" >/dev/null 2>&1
url="https://localhost:$port/cliente.tar.zst"
for ((i = 1; i <= runs; i++)); do
  record "kyctl.exe fetch (Wine)" wine build/mingw/kyctl.exe fetch --target 'C:\bench-out' --url "$url"
  record "kyctl fetch (host)" env SSL_CERT_FILE="$cdn/ca.pem" "$KYCTL" fetch --target "$out" --url "$url"
  record "curl -o (host)" curl -sS --cacert "$cdn/ca.pem" -o "$out/cliente.tar.zst" "$url"
done
table "fetch over loopback TLS: $(du -hL "$cdn/root/cliente.tar.zst" | cut -f1), $runs runs each, load $(load)" \
  "kyctl.exe fetch (Wine)" "kyctl fetch (host)" "curl -o (host)"
compare "kyctl.exe fetch under Wine / host kyctl fetch" "kyctl.exe fetch (Wine)" "kyctl fetch (host)"
compare "kyctl.exe fetch under Wine / curl -o" "kyctl.exe fetch (Wine)" "curl -o (host)"

# Installing: the whole path, download, unpacking, registration, shortcut.
home=$cdn/home
mkdir -p "$home"
host_env=(env HOME="$home" XDG_CONFIG_HOME="$home/.config" XDG_DATA_HOME="$home/.local/share"
  XDG_RUNTIME_DIR="$home/run" XDG_DESKTOP_DIR="$home/Desktop" LOCALAPPDATA="$home/AppData/Local"
  SSL_CERT_FILE="$cdn/ca.pem")
for ((i = 1; i <= runs; i++)); do
  record "kyctl.exe install (Wine)" wine build/mingw/kyctl.exe install --target 'C:\bench-out' --url "$url"
  record "kyctl install (host)" "${host_env[@]}" "$KYCTL" install --target "$out" --url "$url"
done
table "install over loopback TLS: $runs runs each, load $(load)" "kyctl.exe install (Wine)" "kyctl install (host)"
compare "kyctl.exe install under Wine / host kyctl install" "kyctl.exe install (Wine)" "kyctl install (host)"
