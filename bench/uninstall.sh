#!/usr/bin/env bash
# Removing an installed client: kyctl uninstall (the whole folder, and the
# normal mode that removes only the recorded files) against rm -rf of an
# identical copy, alternating, each run on a fresh copy of the same
# installed tree (the copy is not timed). Prints median wall times, CPU
# seconds, peak resident memory (GNU time) and the ratios.
#
# The installation is the extraction benchmark's 1 GiB package (about
# 12,000 files; the install benchmark's variant with its Launcher.exe when
# that is cached) unpacked once with kyctl extract, completed as the
# installer leaves it: Launcher.exe, the version manifest listing every
# file, and the deployed uninstaller's uninstall_config.json under a
# throwaway HOME. No uninstall entry or shortcut is made: removing them is
# one small file each and absent ones count as removed. The trees live in
# build/bench-cache/, on the disk the benchmark is about.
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

if [ -n "${KY_BENCH_PACKAGE:-}" ]; then
  package=$KY_BENCH_PACKAGE
elif [ -f "$cache/install-1g-v1.tar.zst" ]; then
  package=$cache/install-1g-v1.tar.zst
else
  package=$cache/extract-1g-v1.tar.zst
  ensure_bench_package "$package"
fi

work=$(cd "$cache" && mktemp -d "$PWD/uninstall.XXXXXX")
cleanup() { rm -rf "$work"; }
trap cleanup EXIT

home=$work/home
export HOME=$home XDG_CONFIG_HOME=$home/.config XDG_DATA_HOME=$home/.local/share XDG_RUNTIME_DIR=$home/run \
  XDG_DESKTOP_DIR=$home/Desktop LOCALAPPDATA=$home/AppData/Local
mkdir -p "$XDG_RUNTIME_DIR" "$XDG_DESKTOP_DIR"

master=$work/master
target=$work/Cliente
copy=$work/copia
config=$LOCALAPPDATA/KyArvendel/Uninstallers/KyArvendel_bench/uninstall_config.json
echo "unpacking $(basename "$package") once"
"$KYCTL" extract "$package" --target "$master" >/dev/null
[ -e "$master/Launcher.exe" ] || printf 'MZ' >"$master/Launcher.exe"
python3 - "$master" "$target" "$config" <<'PY'
import json, os, sys
master, target, config = sys.argv[1:4]
files = []
for root, dirs, names in os.walk(master):
    for name in names + [d for d in dirs if os.path.islink(os.path.join(root, d))]:
        files.append(os.path.relpath(os.path.join(root, name), master).replace(os.sep, "/"))
files.sort(key=lambda f: f.encode())
with open(os.path.join(master, "ky_arvendel_version.json"), "w") as out:
    json.dump({"schema_version": 2, "product": "Ky Arvendel", "client_version": "bench",
               "installer_version": "bench", "installed_at_unix": 1700000000, "installed_files": files}, out, indent=2)
os.makedirs(os.path.dirname(config), exist_ok=True)
with open(config, "w") as out:
    json.dump({"schemaVersion": 1, "product": "Ky Arvendel", "clientVersion": "bench",
               "displayName": "Ky Arvendel - Bench", "publisher": "Ky Arvendel",
               "registryKey": "KyArvendel_bench", "desktopShortcut": "Ky Arvendel - Bench.lnk",
               "targetPath": target}, out, indent=2)
print(f"{len(files)} files recorded")
PY

timing=$work/time
# A fresh copy of the installation at DIR, then one timed COMMAND.
measure() {  # DIR COMMAND...
  local dir=$1
  shift
  rm -rf "$dir"
  cp -a "$master" "$dir"
  sync
  /usr/bin/time -f '%e %U %S %M' -o "$timing" "$@" >/dev/null 2>"$work/err" || { cat "$work/err" >&2; exit 1; }
  [ ! -e "$dir" ] || { echo "$* left $dir behind" >&2; exit 1; }
}

sides=(full normal rm)
declare -A wall=() cpu=() rss=()
echo "load before: $(cut -d' ' -f1-3 /proc/loadavg)"
for ((i = 0; i < runs; i++)); do
  # Rotate who goes first, so no side always meets the warmest cache.
  for ((k = 0; k < ${#sides[@]}; k++)); do
    side=${sides[$(((i + k) % ${#sides[@]}))]}
    case $side in
      full) measure "$target" "$KYCTL" uninstall --config "$config" ;;
      normal) measure "$target" "$KYCTL" uninstall --config "$config" --keep-personal-files ;;
      rm) measure "$copy" rm -rf "$copy" ;;
    esac
    read -r seconds user system kib <"$timing"
    wall[$side]+="$seconds"$'\n'
    cpu[$side]+=$(awk -v u="$user" -v s="$system" 'BEGIN { print u + s }')$'\n'
    rss[$side]+="$kib"$'\n'
  done
done
echo "load after:  $(cut -d' ' -f1-3 /proc/loadavg)"

f=$(printf '%s' "${wall[full]}" | median)
n=$(printf '%s' "${wall[normal]}" | median)
r=$(printf '%s' "${wall[rm]}" | median)
printf '\n%s: %s in %s files, %d runs each (median)\n' "$(basename "$package")" "$(du -sh "$master" | cut -f1)" \
  "$(find "$master" -type f | wc -l)" "$runs"
printf '%-40s %10s %12s %14s\n' side seconds "cpu seconds" "peak RSS MiB"
for side in "${sides[@]}"; do
  case $side in
    full) label="kyctl uninstall (whole folder)" ;;
    normal) label="kyctl uninstall --keep-personal-files" ;;
    rm) label="rm -rf" ;;
  esac
  printf '%-40s %10.2f %12.2f %14.1f\n' "$label" "$(printf '%s' "${wall[$side]}" | median)" \
    "$(printf '%s' "${cpu[$side]}" | median)" "$(awk -v k="$(printf '%s' "${rss[$side]}" | largest)" 'BEGIN { print k / 1024 }')"
done
for side in "${sides[@]}"; do
  printf '%-7s runs: %s\n' "$side" "$(printf '%s' "${wall[$side]}" | tr '\n' ' ')"
done
echo "kyctl includes the fixed 0.5 s it gives ended client processes to let go of their files."
printf 'ratio whole folder / rm -rf: %s (target at most 1.5)\n' "$(ratio "$f" "$r" 3)"
printf 'ratio normal mode / rm -rf:  %s\n' "$(ratio "$n" "$r" 3)"
