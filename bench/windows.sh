#!/usr/bin/env bash
# The Windows build under Wine: kyctl.exe extract against the host's kyctl
# extract on the same 1 GiB package (built once by bench/extract.sh's rule),
# alternating, each into a fresh folder on the same disk. Prints median wall
# times, the ratio (what Wine and the Windows build cost together), and peak
# resident memory of each program's own process (GNU time; Wine's server is
# a process apart and not counted).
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
cmake --build --preset mingw --target kyctl >build/mingw-bench-build.log 2>&1 || {
  cat build/mingw-bench-build.log >&2
  exit 1
}
export WINEPREFIX=$PWD/build/wine-bench WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=,winemenubuilder.exe=d"
[ -d "$WINEPREFIX/drive_c" ] || { wineboot -i >/dev/null 2>&1 && wineserver -w; }
# The package stays where it is: Wine sees the whole Unix tree as drive Z:.
windows_package="Z:$(realpath "$package" | tr / '\\')"
out=$WINEPREFIX/drive_c/bench-out
timing=$(mktemp)
# A running server is part of a warm Wine, as when a player's desktop runs.
wineserver -p
trap 'rm -rf "$out" "$timing"; wineserver -k || true' EXIT

measure() {
  rm -rf "$out"
  mkdir -p "$out"
  sync
  /usr/bin/time -f '%e %M' -o "$timing" "$@" >/dev/null 2>&1
  cat "$timing"
  rm -rf "$out"
  sync
}
median() { sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
largest() { sort -n | tail -n 1; }
ratio() { awk -v a="$1" -v b="$2" -v d="$3" 'BEGIN { printf "%.*f", d, a / b }'; }

cat "$package" >/dev/null
wine_times="" wine_rss="" host_times="" host_rss=""
for ((i = 1; i <= runs; i++)); do
  result=$(measure wine build/mingw/kyctl.exe extract "$windows_package" --target 'C:\bench-out')
  wine_times+="${result% *}"$'\n'
  wine_rss+="${result#* }"$'\n'
  result=$(measure "$KYCTL" extract "$package" --target "$out")
  host_times+="${result% *}"$'\n'
  host_rss+="${result#* }"$'\n'
done
w=$(printf '%s' "$wine_times" | median)
h=$(printf '%s' "$host_times" | median)
echo
echo "$(basename "$package") under Wine: $(du -h "$package" | cut -f1) compressed, $runs runs each, load $(cut -d' ' -f1-3 /proc/loadavg)"
printf '  %-22s %10s %14s\n' program "median s" "peak RSS MiB"
printf '  %-22s %10s %14s\n' "kyctl.exe (Wine)" "$w" "$(ratio "$(printf '%s' "$wine_rss" | largest)" 1024 1)"
printf '  %-22s %10s %14s\n' "kyctl (host)" "$h" "$(ratio "$(printf '%s' "$host_rss" | largest)" 1024 1)"
echo "  kyctl.exe under Wine / host kyctl  $(ratio "$w" "$h" 3)"
