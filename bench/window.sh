#!/usr/bin/env bash
# Time from the start of ky-installer to the page's first paint, in the real
# window under Xvfb with a window manager and a compositor, median of 15
# starts (KY_BENCH_RUNS=N for another count), with WebKit's accelerated
# compositing on (its default) and off (WEBKIT_DISABLE_COMPOSITING_MODE=1,
# what a machine without a GPU gets).
# The shell prints the figure itself when KY_SHELL_TRACE=1. The yardstick is
# the engine's floor: bench/webkit_floor, a minimal WebKitGTK program that
# shows a small page in a window of the same size, timed the same way in
# the same run, alternating with the installer; the ratio of the medians is
# what the installer adds to it. The floor keeps all of WebKit's defaults;
# the shell paints on the processor where no GPU is found (a software GL
# would run WebKit's GPU painter), which moves the figure with compositing on.
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/lib/stats.sh
installer=$(dirname "${KYCTL:?run through scripts/bench}")/bin/ky-installer
[ -x "$installer" ] || { echo "window: $installer is missing" >&2; exit 2; }
floor=$(dirname "$KYCTL")/bench/webkit_floor
[ -x "$floor" ] || { echo "window: $floor is missing" >&2; exit 2; }
# A start takes a third of a second and the machine's noise moves it by tens
# of milliseconds: over runs of one build, the ratio of medians of 5 starts
# spread over 0.26, that of medians of 15 over 0.10.
runs=${KY_BENCH_RUNS:-15}

work=$(mktemp -d /tmp/ky-bench-window.XXXXXX)
pids=()
cleanup() {
  local pid
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

exec 5<> >(:)
Xvfb -displayfd 5 -screen 0 1920x1080x24 -nolisten tcp >"$work/xvfb.log" 2>&1 &
pids+=($!)
read -r -t 10 display_number <&5 || { echo "window: Xvfb did not start" >&2; exit 1; }
export DISPLAY=:$display_number
openbox >/dev/null 2>&1 &
pids+=($!)
xcompmgr >/dev/null 2>&1 &
pids+=($!)

export HOME=$work/home XDG_CONFIG_HOME=$work/home/.config XDG_DATA_HOME=$work/home/.local/share
export XDG_CACHE_HOME=$work/home/.cache XDG_RUNTIME_DIR=$work/home/run
mkdir -p "$XDG_CONFIG_HOME" "$XDG_DATA_HOME" "$XDG_CACHE_HOME" "$XDG_RUNTIME_DIR"
chmod 700 "$XDG_RUNTIME_DIR"
# A session of its own, as every desktop has one, without touching the
# caller's: with no session bus at all, each media element of the page makes
# WebKit's web process fork and search the PATH for dbus-launch, five times
# before the first frames, a cost no desktop user pays.
exec 6<> >(:)
dbus-daemon --session --nofork --nopidfile --print-address=6 >/dev/null 2>&1 &
pids+=($!)
read -r -t 10 DBUS_SESSION_BUS_ADDRESS <&6 || { echo "window: dbus-daemon did not start" >&2; exit 1; }
export DBUS_SESSION_BUS_ADDRESS
export GSETTINGS_BACKEND=memory NO_AT_BRIDGE=1 KY_SHELL_TRACE=1

# One start of PROGRAM: the seconds it reports from its start to the first
# paint; its trace is kept in FILE when given. The trace is read through a
# pipe as it comes, so that no polling process competes with the start for
# the machine's two cores.
first_paint() {  # PROGRAM [FILE]
  local err=${2:-$work/start.err} line
  rm -f "$work/trace.fifo"
  mkfifo "$work/trace.fifo"
  "$1" >/dev/null 2>"$work/trace.fifo" &
  local pid=$!
  : >"$err"
  while IFS= read -r -t 60 line; do
    printf '%s\n' "$line" >>"$err"
    [[ $line == *'first paint '* ]] && break
  done <"$work/trace.fifo"
  kill "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  sed -nE 's/^(ky-shell: )?first paint ([0-9.]+) s$/\2/p' "$err" | grep . || echo "no paint in 60 s" >&2
}

# The median time of one phase over the runs kept in FILES (the shell's
# lines start with "ky-shell: ", the floor's do not).
phase_median() {  # NAME FILES...
  local name=$1
  shift
  sed -nE "s/^(ky-shell: )?phase ([0-9.]+) s $name\$/\2/p" "$@" | median
}
# Each phase of both programs' starts, side by side.
phases() {  # MODE
  local name
  printf '    %-26s %10s %10s\n' phase installer floor
  for name in 'gtk and display ready' 'window and web view built' 'window shown' 'load started' \
      'load committed' 'load finished'; do
    printf '    %-26s %8s s %8s s\n' "$name" "$(phase_median "$name" "$work"/ours-"$1"-*.err)" \
      "$(phase_median "$name" "$work"/floor-"$1"-*.err)"
  done
}

# Warms the page cache and WebKit's own caches.
first_paint "$installer" >/dev/null
first_paint "$floor" >/dev/null
for mode in on off; do
  if [ "$mode" = off ]; then export WEBKIT_DISABLE_COMPOSITING_MODE=1; else unset WEBKIT_DISABLE_COMPOSITING_MODE; fi
  ours=()
  floors=()
  for i in $(seq "$runs"); do
    ours+=("$(first_paint "$installer" "$work/ours-$mode-$i.err")")
    floors+=("$(first_paint "$floor" "$work/floor-$mode-$i.err")")
  done
  ours_median=$(printf '%s\n' "${ours[@]}" | median)
  floor_median=$(printf '%s\n' "${floors[@]}" | median)
  printf 'accelerated compositing %-3s  first paint: median %s s  (runs: %s)\n' "$mode" "$ours_median" "${ours[*]}"
  printf '                             engine floor: median %s s  (runs: %s)\n' "$floor_median" "${floors[*]}"
  printf '                             ratio to the floor: %s\n' \
    "$(awk -v a="$ours_median" -v b="$floor_median" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "n/a" }')"
  echo "  each start, phase by phase (medians, seconds from the process start):"
  phases "$mode"
done
