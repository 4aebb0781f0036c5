#!/usr/bin/env bash
# A whole installation: kyctl install against curl -o followed by bsdtar -xf
# of the same package, alternating, from nginx over loopback TLS (the test
# CA and certificate are made here with openssl). Both sides end with the
# client unpacked and the package deleted; kyctl also writes its log, the
# uninstaller, the shortcut, the registration and the manifest, all under a
# throwaway HOME. Prints median wall times and their ratio, CPU seconds and
# peak resident memory (GNU time), and checks once that the trees agree.
#
# kyctl runs as two stamped copies with the same release block, one of them
# pinned to the package (packageSha256: it hashes the package while
# downloading and checks it before unpacking); the ratio of the two is what
# the check costs the whole installation. Where that cost comes from is
# shown by the phases, timed in the same runs: the download alone (kyctl
# fetch, with and without the digest), the extraction alone (kyctl extract
# of the downloaded package) and libcrypto's SHA-256 of the package on one
# core (openssl dgst, the package in the page cache), with its throughput.
#
# The package is the extraction benchmark's 1 GiB package (built once by the
# same commands as bench/extract.sh) with a Launcher.exe entry put in front
# of it as a Zstandard frame of its own, cached in build/bench-cache/.
#   KY_BENCH_RUNS=N          runs per side (default 5)
#   KY_BENCH_PACKAGE=FILE    another .tar.zst instead of the 1 GiB one (a
#                            quick check of the script with a small package)
set -euo pipefail
cd "$(dirname "$0")/.."
: "${KYCTL:?set KYCTL to a release kyctl (scripts/bench does)}"
source bench/lib/loopback.sh

cache=build/bench-cache
runs=${KY_BENCH_RUNS:-5}
mkdir -p "$cache"

work=$(mktemp -d)
nginx_pid=""
cleanup() {
  if [ -n "$nginx_pid" ]; then kill "$nginx_pid" 2>/dev/null || true; wait "$nginx_pid" 2>/dev/null || true; fi
  rm -rf "$work" "$cache/install-kyctl" "$cache/install-kyctl-sha256" "$cache/install-baseline"
}
trap cleanup EXIT

if [ -n "${KY_BENCH_PACKAGE:-}" ]; then
  base=$KY_BENCH_PACKAGE
  package=$work/serve/cliente.tar.zst
else
  base=$cache/extract-1g-v1.tar.zst
  package=$cache/install-1g-v1.tar.zst
  ensure_bench_package "$base"
fi
if [ ! -f "$package" ]; then
  mkdir -p "$(dirname "$package")"
  launcher_frame "$work/launcher.zst"
  cat "$work/launcher.zst" "$base" >"$package.part"
  mv "$package.part" "$package"
fi

start_loopback_cdn "$work" "$(cd "$(dirname "$package")" && pwd)"
url=https://localhost:$port/$(basename "$package")

# Both copies carry the same block; only the pinned one has the digest.
printf '{"schemaVersion": 1, "clientVersion": "5.1", "downloadUrl": "%s", "displayName": "Ky Arvendel - Episodio 5.1", "defaultInstallFolder": "Ky Arvendel - Cliente 5.1", "publisher": "Comunidad Arvendel"}' \
  "$url" >"$work/release.json"
kyctl_plain=$work/kyctl-plain
kyctl_pinned=$work/kyctl-pinned
"$KYCTL" config stamp "$KYCTL" --json "$work/release.json" -o "$kyctl_plain"
"$KYCTL" config stamp "$KYCTL" --json "$work/release.json" --package "$package" -o "$kyctl_pinned"
chmod +x "$kyctl_plain" "$kyctl_pinned"
digest=$(sha256sum "$package" | cut -d' ' -f1)

export SSL_CERT_FILE=$work/ca.pem
# Everything kyctl writes outside the client folder lands in a throwaway HOME.
home=$work/home
export HOME=$home XDG_CONFIG_HOME=$home/.config XDG_DATA_HOME=$home/.local/share XDG_RUNTIME_DIR=$home/run \
  XDG_DESKTOP_DIR=$home/Desktop LOCALAPPDATA=$home/AppData/Local
mkdir -p "$XDG_RUNTIME_DIR"

timing=$work/time
# One run into a fresh folder DIR; leaves "SECONDS USER SYSTEM KIB" in $timing.
measure() {  # DIR COMMAND...
  local dir=$1
  shift
  rm -rf "$dir"
  sync
  /usr/bin/time -f '%e %U %S %M' -o "$timing" "$@" >"$timing.out"
}
baseline() {  # DIR
  mkdir -p "$1"
  curl -sS --cacert "$SSL_CERT_FILE" -o "$1/package.tar.zst" "$url" &&
    bsdtar -xf "$1/package.tar.zst" -C "$1" && rm "$1/package.tar.zst"
}
export -f baseline
export url

kdir=$cache/install-kyctl
sdir=$cache/install-kyctl-sha256
bdir=$cache/install-baseline
echo "load before: $(uptime | sed 's/.*load average: //')"
declare -A wall=() cpu=() rss=() phase=() phase_cpu=() phase_server=()
sides=(kyctl sha256 baseline)
phases=(fetch fetch-sha256 extract hash)
declare -A phase_label=([fetch]=download [fetch-sha256]="download + SHA-256" [extract]=extraction
  [hash]="SHA-256 (openssl dgst)")
pdir=$work/phase
# USER + SYSTEM seconds.
cpu_seconds() { awk -v u="$1" -v s="$2" 'BEGIN { print u + s }'; }
# CPU seconds nginx has used so far (its one worker is the server process).
clock_ticks=$(getconf CLK_TCK)
server_cpu() { awk -v hz="$clock_ticks" '{ print ($14 + $15) / hz }' "/proc/$nginx_pid/stat"; }
# One phase alone; adds its wall time to phase[NAME], and the CPU seconds of
# the command and of the server meanwhile to phase_cpu[NAME] and
# phase_server[NAME]: whether the machine had cores to spare shows there.
time_phase() {  # NAME COMMAND...
  local name=$1 before seconds user system
  shift
  sync
  before=$(server_cpu)
  /usr/bin/time -f '%e %U %S' -o "$timing" "$@" >/dev/null 2>"$work/phase.err" || { cat "$work/phase.err" >&2; exit 1; }
  read -r seconds user system <"$timing"
  phase[$name]+="$seconds"$'\n'
  phase_cpu[$name]+=$(cpu_seconds "$user" "$system")$'\n'
  phase_server[$name]+=$(awk -v a="$before" -v b="$(server_cpu)" 'BEGIN { print b - a }')$'\n'
}
for ((i = 1; i <= runs; i++)); do
  # Rotate who goes first, so no side always meets a warmer cache.
  order=("${sides[@]:i%3}" "${sides[@]:0:i%3}")
  for side in "${order[@]}"; do
    case $side in
      kyctl)
        measure "$kdir" "$kyctl_plain" install --target "$kdir" --url "$url" 2>"$work/kyctl.err" ||
          { cat "$work/kyctl.err" >&2; exit 1; }
        ;;
      sha256)
        measure "$sdir" "$kyctl_pinned" install --target "$sdir" --url "$url" 2>"$work/kyctl.err" ||
          { cat "$work/kyctl.err" >&2; exit 1; }
        grep -qx "SHA-256 del paquete verificado: $digest" "$timing.out" ||
          { echo "the pinned kyctl did not report the digest it checked" >&2; exit 1; }
        ;;
      baseline) measure "$bdir" bash -c 'baseline "$1"' baseline "$bdir" || exit 1 ;;
    esac
    read -r seconds user system kib <"$timing"
    wall[$side]+="$seconds"$'\n'
    cpu[$side]+=$(cpu_seconds "$user" "$system")$'\n'
    rss[$side]+="$kib"$'\n'
  done
  if ((i == 1)); then
    # The same client on every side; kyctl's own records aside.
    for dir in "$kdir" "$sdir"; do
      diff -rq --exclude=ky_arvendel_version.json --exclude=ky_installer_log.kyalog "$dir" "$bdir" ||
        { echo "kyctl install and curl + bsdtar unpacked different trees" >&2; exit 1; }
    done
  fi
  rm -rf "$kdir" "$sdir" "$bdir"

  rm -rf "$pdir" "$pdir-sha256"
  mkdir -p "$pdir" "$pdir-sha256"
  if ((i % 2)); then
    time_phase fetch "$kyctl_plain" fetch --target "$pdir" --url "$url"
    time_phase fetch-sha256 "$kyctl_pinned" fetch --target "$pdir-sha256" --url "$url"
  else
    time_phase fetch-sha256 "$kyctl_pinned" fetch --target "$pdir-sha256" --url "$url"
    time_phase fetch "$kyctl_plain" fetch --target "$pdir" --url "$url"
  fi
  time_phase extract "$KYCTL" extract "$pdir/cliente.tar.zst" --target "$pdir/client"
  time_phase hash openssl dgst -sha256 "$pdir/cliente.tar.zst"
  rm -rf "$pdir" "$pdir-sha256"
done
echo "load after:  $(uptime | sed 's/.*load average: //')"

k=$(printf '%s' "${wall[kyctl]}" | median)
s=$(printf '%s' "${wall[sha256]}" | median)
b=$(printf '%s' "${wall[baseline]}" | median)
printf '\n%s (%s compressed) from nginx over loopback TLS, %d runs each (median)\n' \
  "$(basename "$package")" "$(du -h "$package" | cut -f1)" "$runs"
printf '%-24s %10s %12s %14s\n' side seconds "cpu seconds" "peak RSS MiB"
for side in "${sides[@]}"; do
  label=$side
  [ "$side" = kyctl ] && label="kyctl install"
  [ "$side" = sha256 ] && label="kyctl install + SHA-256"
  [ "$side" = baseline ] && label="curl -o + bsdtar -xf"
  printf '%-24s %10.2f %12.2f %14.1f\n' "$label" "$(printf '%s' "${wall[$side]}" | median)" \
    "$(printf '%s' "${cpu[$side]}" | median)" "$(awk -v k="$(printf '%s' "${rss[$side]}" | largest)" 'BEGIN { print k / 1024 }')"
done
for side in "${sides[@]}"; do
  printf '%-9s runs: %s\n' "$side" "$(printf '%s' "${wall[$side]}" | tr '\n' ' ')"
done
for name in "${phases[@]}"; do
  printf '%-12s runs: %s\n' "$name" "$(printf '%s' "${phase[$name]}" | tr '\n' ' ')"
done
printf '\nphases alone (medians; cpu: CPU seconds of the command and of nginx; %s cores)\n' "$(nproc)"
printf '%-24s %10s %12s %12s %12s\n' phase seconds "cpu command" "cpu server" "cores busy"
for name in "${phases[@]}"; do
  pw=$(printf '%s' "${phase[$name]}" | median)
  pc=$(printf '%s' "${phase_cpu[$name]}" | median)
  ps=$(printf '%s' "${phase_server[$name]}" | median)
  printf '%-24s %10.2f %12.2f %12.2f %12.2f\n' "${phase_label[$name]}" "$pw" "$pc" "$ps" \
    "$(awk -v w="$pw" -v c="$pc" -v s="$ps" 'BEGIN { print (c + s) / w }')"
done
printf 'SHA-256 throughput (libcrypto, one core): %s MB/s\n' \
  "$(awk -v b="$(stat -c %s "$package")" -v s="$(printf '%s' "${phase[hash]}" | median)" 'BEGIN { printf "%.0f", b / s / 1e6 }')"
printf 'ratio kyctl install / (curl + bsdtar): %s\n' "$(ratio "$k" "$b" 3)"
printf 'ratio kyctl install with SHA-256 / without: %s (at most 1.050)\n' \
  "$(ratio "$s" "$k" 3)"
