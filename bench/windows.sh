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
export WINEPREFIX=$PWD/build/wine-bench WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=,winemenubuilder.exe=d"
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

# Fetching: nginx serves the package over TLS with a CA the prefix trusts.
# The package with a launcher in front, so that an installation accepts it.
mkdir -p "$cdn/root"
launcher_frame "$cdn/launcher.zst"
cat "$cdn/launcher.zst" "$package" >"$cdn/root/cliente.tar.zst"
start_loopback_cdn "$cdn" "$cdn/root"
wine build/mingw/ky_win32_trust.exe "Z:$(tr / '\\' <<<"$cdn/ca.pem")" >/dev/null 2>&1
url="https://localhost:$port/cliente.tar.zst"
wine_fetch="" wine_fetch_rss="" host_fetch="" host_fetch_rss="" curl_fetch="" curl_fetch_rss=""
for ((i = 1; i <= runs; i++)); do
  result=$(measure wine build/mingw/kyctl.exe fetch --target 'C:\bench-out' --url "$url")
  wine_fetch+="${result% *}"$'\n'
  wine_fetch_rss+="${result#* }"$'\n'
  result=$(measure env SSL_CERT_FILE="$cdn/ca.pem" "$KYCTL" fetch --target "$out" --url "$url")
  host_fetch+="${result% *}"$'\n'
  host_fetch_rss+="${result#* }"$'\n'
  result=$(measure curl -sS --cacert "$cdn/ca.pem" -o "$out/cliente.tar.zst" "$url")
  curl_fetch+="${result% *}"$'\n'
  curl_fetch_rss+="${result#* }"$'\n'
done
wf=$(printf '%s' "$wine_fetch" | median)
hf=$(printf '%s' "$host_fetch" | median)
cf=$(printf '%s' "$curl_fetch" | median)
echo
echo "fetch over loopback TLS: $(du -hL "$cdn/root/cliente.tar.zst" | cut -f1), $runs runs each, load $(cut -d' ' -f1-3 /proc/loadavg)"
printf '  %-22s %10s %14s\n' program "median s" "peak RSS MiB"
printf '  %-22s %10s %14s\n' "kyctl.exe fetch (Wine)" "$wf" "$(ratio "$(printf '%s' "$wine_fetch_rss" | largest)" 1024 1)"
printf '  %-22s %10s %14s\n' "kyctl fetch (host)" "$hf" "$(ratio "$(printf '%s' "$host_fetch_rss" | largest)" 1024 1)"
printf '  %-22s %10s %14s\n' "curl -o (host)" "$cf" "$(ratio "$(printf '%s' "$curl_fetch_rss" | largest)" 1024 1)"
echo "  kyctl.exe fetch under Wine / host kyctl fetch  $(ratio "$wf" "$hf" 3)"
echo "  kyctl.exe fetch under Wine / curl -o  $(ratio "$wf" "$cf" 3)"

# Installing: the whole path, download, unpacking, registration, shortcut.
home=$cdn/home
mkdir -p "$home"
host_env=(env HOME="$home" XDG_CONFIG_HOME="$home/.config" XDG_DATA_HOME="$home/.local/share"
  XDG_RUNTIME_DIR="$home/run" XDG_DESKTOP_DIR="$home/Desktop" LOCALAPPDATA="$home/AppData/Local"
  SSL_CERT_FILE="$cdn/ca.pem")
wine_install="" wine_install_rss="" host_install_times="" host_install_rss=""
for ((i = 1; i <= runs; i++)); do
  result=$(measure wine build/mingw/kyctl.exe install --target 'C:\bench-out' --url "$url")
  wine_install+="${result% *}"$'\n'
  wine_install_rss+="${result#* }"$'\n'
  result=$(measure "${host_env[@]}" "$KYCTL" install --target "$out" --url "$url")
  host_install_times+="${result% *}"$'\n'
  host_install_rss+="${result#* }"$'\n'
done
wi=$(printf '%s' "$wine_install" | median)
hi=$(printf '%s' "$host_install_times" | median)
echo
echo "install over loopback TLS: $runs runs each, load $(cut -d' ' -f1-3 /proc/loadavg)"
printf '  %-22s %10s %14s\n' program "median s" "peak RSS MiB"
printf '  %-22s %10s %14s\n' "kyctl.exe install (Wine)" "$wi" "$(ratio "$(printf '%s' "$wine_install_rss" | largest)" 1024 1)"
printf '  %-22s %10s %14s\n' "kyctl install (host)" "$hi" "$(ratio "$(printf '%s' "$host_install_rss" | largest)" 1024 1)"
echo "  kyctl.exe install under Wine / host kyctl install  $(ratio "$wi" "$hi" 3)"
