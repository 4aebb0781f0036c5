#!/usr/bin/env bash
# Unpacking a client package: kyctl extract against bsdtar (libarchive) and
# GNU tar with zstd, alternating, each into a fresh folder. Prints median
# wall times, the ratios, and peak resident memory (GNU time).
#
# The 1 GiB package (about 12,000 files: a few large, many small, half of the
# bytes incompressible) is built once with kyctl pack (level 19) and cached in
# build/bench-cache/.
#   KY_BENCH_RUNS=N   runs per tool (default 5)
#   KY_BENCH_HUGE=1   also a 4 GiB package (KY_BENCH_HUGE_RUNS runs, default 1),
#                     to show that memory does not grow
#                     with the package (GNU tar + zstd -3 with level 19's
#                     8 MiB window: building it at level 19 would take an hour)
set -euo pipefail
cd "$(dirname "$0")/.."
: "${KYCTL:?set KYCTL to a release kyctl (scripts/bench does)}"
source bench/lib/loopback.sh

cache=build/bench-cache
runs=${KY_BENCH_RUNS:-5}
mkdir -p "$cache"

build_tree() {  # OUT BYTES FILES
  rm -rf "$1"
  python3 bench/make_tree.py "$1" "$2" "$3"
}

package=$cache/extract-1g-v1.tar.zst
ensure_bench_package "$package"

huge=$cache/extract-4g-v1.tar.zst
if [ "${KY_BENCH_HUGE:-0}" = 1 ] && [ ! -f "$huge" ]; then
  echo "building the 4 GiB benchmark package (once)"
  build_tree "$cache/tree-4g" $((4 << 30)) 12000
  tar --format=gnu -cf - -C "$cache/tree-4g" . | zstd -q -3 --zstd=wlog=23 -T0 -o "$huge.part"
  mv "$huge.part" "$huge"
  rm -rf "$cache/tree-4g"
fi

out=$cache/unpacked
timing=$(mktemp)
trap 'rm -rf "$out" "$timing"' EXIT

# Prints "SECONDS KIB" for one run of the command, into a fresh folder $out.
measure() {
  rm -rf "$out"
  mkdir -p "$out"
  sync
  /usr/bin/time -f '%e %M' -o "$timing" "$@" >/dev/null
  cat "$timing"
  rm -rf "$out"
  sync
}

run_suite() {  # PACKAGE LABEL
  local pkg=$1 label=$2
  local -A times=() rss=()
  local tools=(kyctl bsdtar gnutar)
  # Every tool reads the package from the page cache: otherwise the first
  # one of the first round (kyctl) pays alone for reading it from the disk,
  # which decides a single-run suite.
  cat "$pkg" >/dev/null
  for ((i = 1; i <= runs; i++)); do
    for tool in "${tools[@]}"; do
      case $tool in
        kyctl) result=$(measure "$KYCTL" extract "$pkg" --target "$out") ;;
        bsdtar) result=$(measure bsdtar -xf "$pkg" -C "$out") ;;
        gnutar) result=$(measure tar -I zstd -xf "$pkg" -C "$out") ;;
      esac
      times[$tool]+="${result% *}"$'\n'
      rss[$tool]+="${result#* }"$'\n'
    done
  done
  local decode
  decode=$( { /usr/bin/time -f '%e' zstd -dc "$pkg" >/dev/null; } 2>&1 | tail -n 1)
  local k b g
  k=$(printf '%s' "${times[kyctl]}" | median)
  b=$(printf '%s' "${times[bsdtar]}" | median)
  g=$(printf '%s' "${times[gnutar]}" | median)
  echo
  echo "$label: $(du -h "$pkg" | cut -f1) compressed, $runs runs each, load $(cut -d' ' -f1-3 /proc/loadavg)"
  printf '  %-22s %10s %14s\n' tool "median s" "peak RSS MiB"
  for tool in "${tools[@]}"; do
    local t m
    t=$(printf '%s' "${times[$tool]}" | median)
    m=$(printf '%s' "${rss[$tool]}" | largest)
    printf '  %-22s %10s %14s\n' "$tool" "$t" "$(ratio "$m" 1024 1)"
  done
  printf '  %-22s %10s\n' "zstd -d (decode only)" "$decode"
  echo "  kyctl / bsdtar   $(ratio "$k" "$b" 3)"
  echo "  kyctl / GNU tar  $(ratio "$k" "$g" 3)"
}

run_suite "$package" "1 GiB package"
if [ -f "$huge" ] && [ "${KY_BENCH_HUGE:-0}" = 1 ]; then
  runs=${KY_BENCH_HUGE_RUNS:-1} run_suite "$huge" "4 GiB package"
fi
