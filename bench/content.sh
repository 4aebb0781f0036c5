#!/usr/bin/env bash
# Content releases on the 1 GiB bench tree (bench/make_tree.py, 12,000
# files), against the package path and the standard tools, from nginx over
# loopback TLS with every answer's body bytes counted from its log:
#   - publish: kyctl publish against kyctl pack, time and size, per level;
#   - clean installation from content against kyctl install of the package,
#     wall time and peak resident memory;
#   - update to a second version (three edited places in large files, ten
#     edited small files, five new files): the bytes the server sent against
#     the new bytes + 2 chunks (2 MiB) per edited place + the manifest;
#   - repair after damaging six files: the bytes sent against those files'
#     chunks;
#   - verification of the intact folder (a repair that fetches nothing but
#     the manifest) against sha256sum over the same files, both from the page
#     cache.
#   KY_BENCH_LEVELS="3 19"   levels to compare publish with pack (default 3)
#   KY_BENCH_RUNS=N          clean installations per side (default 5)
set -euo pipefail
cd "$(dirname "$0")/.."
: "${KYCTL:?set KYCTL to a release kyctl (scripts/bench does)}"
source bench/lib/loopback.sh

cache=build/bench-cache
levels=${KY_BENCH_LEVELS:-3}
runs=${KY_BENCH_RUNS:-5}
mkdir -p "$cache"
work=$(mktemp -d)
nginx_pid=""
cleanup() {
  if [ -n "$nginx_pid" ]; then kill "$nginx_pid" 2>/dev/null || true; wait "$nginx_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

one=$cache/content-tree-1
two=$work/tree-2
if [ ! -d "$one" ]; then
  echo "making the 1 GiB bench tree (once)"
  python3 bench/make_tree.py "$one.part" $((1 << 30)) 12000
  printf 'MZ launcher' >"$one.part/Launcher.exe"
  mv "$one.part" "$one"
fi
# The second version: a copy sharing the unchanged files' bytes.
cp -al "$one" "$two"
edit_copy() {  # FILE PYTHON-STATEMENT-ON-data
  python3 - "$1" "$2" <<'PY'
import sys
path, statement = sys.argv[1], sys.argv[2]
data = bytearray(open(path, "rb").read())
exec(statement)
import os
os.unlink(path)  # the copy's own file, not the first version's
open(path, "wb").write(data)
PY
}
mapfile -t large < <(find "$two" -type f -size +20M | sort | head -n 3)
mapfile -t small < <(find "$two" -type f -size -64k | sort | head -n 10)
edited_bytes=0
for f in "${large[@]}"; do
  edit_copy "$f" 'data[len(data)//2:len(data)//2] = b"a new line of text in the middle of a large file\n"'
  edited_bytes=$((edited_bytes + 51))
done
for f in "${small[@]}"; do
  edit_copy "$f" 'data[:16] = b"edited header!!!"'
  edited_bytes=$((edited_bytes + 16))
done
for i in 1 2 3 4 5; do
  head -c 200000 /dev/urandom >"$two/nuevo-$i.dat"
  edited_bytes=$((edited_bytes + 200000))
done
places=$(( ${#large[@]} + ${#small[@]} + 5 ))
echo "second version: ${#large[@]} large files edited in one place, ${#small[@]} small files edited, 5 new files"

field() { python3 -c 'import json,sys; print(json.loads(sys.stdin.read())[sys.argv[1]])' "$1"; }
timing=$work/time
timed() {  # COMMAND... ; leaves "SECONDS KIB" in $timing
  sync
  /usr/bin/time -f '%e %M' -o "$timing" "$@" >"$timing.out" 2>"$timing.err" || { cat "$timing.err" >&2; exit 1; }
}

echo "publish against pack (1 GiB tree; medians of three runs, one at level 19):"
printf '  %-8s %12s %12s %14s %14s %10s %10s\n' level "pack s" "publish s" "package MiB" "store MiB" "size x" "time x"
for level in $levels; do
  # Level 19 takes minutes: once. The fast levels: three alternating runs, medians.
  tries=$([ "$level" -ge 10 ] && echo 1 || echo 3)
  pack_times=""; publish_times=""
  for ((i = 1; i <= tries; i++)); do
    timed "$KYCTL" pack "$one" -o "$work/package-$level.tar.zst" --level "$level"
    read -r seconds _ <"$timing"; pack_times+="$seconds"$'\n'
    rm -rf "$work/store-$level"
    timed "$KYCTL" publish "$one" --store "$work/store-$level" --level "$level"
    read -r seconds _ <"$timing"; publish_times+="$seconds"$'\n'
  done
  pack_s=$(printf '%s' "$pack_times" | median); publish_s=$(printf '%s' "$publish_times" | median)
  package_bytes=$(stat -c %s "$work/package-$level.tar.zst")
  store_bytes=$(du -sb --apparent-size "$work/store-$level" | cut -f1)
  printf '  %-8s %12s %12s %14s %14s %10s %10s\n' "$level" "$pack_s" "$publish_s" "$(ratio "$package_bytes" 1048576 1)" \
    "$(ratio "$store_bytes" 1048576 1)" "$(ratio "$store_bytes" "$package_bytes" 3)" "$(ratio "$publish_s" "$pack_s" 2)"
  echo "publish/pack level $level: size $(ratio "$store_bytes" "$package_bytes" 3) time $(ratio "$publish_s" "$pack_s" 2)"
done
level=${levels%% *}
store=$work/store-$level
"$KYCTL" publish "$one" --store "$store" --level "$level" >"$work/publish-1.json"
"$KYCTL" publish "$two" --store "$store" --level "$level" >"$work/publish-2.json"
manifest_one=$(field manifest <"$work/publish-1.json")
manifest_two=$(field manifest <"$work/publish-2.json")
manifest_bytes=$(field manifestBytes <"$work/publish-2.json")
new_bytes=$(field newBytes <"$work/publish-2.json")
release_bytes=$(field bytes <"$work/publish-1.json")
echo "manifest: $(field manifestBytes <"$work/publish-1.json") bytes for $release_bytes release bytes" \
  "($(ratio "$(field manifestBytes <"$work/publish-1.json")00" "$release_bytes" 4) %)"
mkdir -p "$work/served"
ln -s "$(cd "$store" && pwd)" "$work/served/store"
cp "$work/package-$level.tar.zst" "$work/served/cliente.tar.zst"

# nginx with every answer logged: the bytes each run cost.
start_loopback_cdn "$work" "$work/served"
kill "$nginx_pid"; wait "$nginx_pid" 2>/dev/null || true
serve_over_tls "$work" "$work/served" "$work/server.pem" "$work/server.key" "access_log $work/access.log counted;"
sent() { awk '{ s += $2 } END { printf "%.0f\n", s }' "$work/access.log" 2>/dev/null || echo 0; }
base=https://localhost:$port
stamp() {  # OUT [MANIFEST]
  local content=""
  [ -z "${2:-}" ] || content=", \"contentUrl\": \"$base/store/$2\""
  printf '{"schemaVersion": 1, "clientVersion": "5.1", "downloadUrl": "%s/cliente.tar.zst", "displayName": "Ky Arvendel - Episodio 5.1", "defaultInstallFolder": "Ky Arvendel - Cliente 5.1", "publisher": "Comunidad Arvendel"%s}' \
    "$base" "$content" >"$work/release.json"
  if [ -n "${2:-}" ]; then
    "$KYCTL" config stamp "$KYCTL" --json "$work/release.json" --content "$store/$2" -o "$1"
  else
    "$KYCTL" config stamp "$KYCTL" --json "$work/release.json" -o "$1"
  fi
  chmod +x "$1"
}
stamp "$work/kyctl-package"
stamp "$work/kyctl-one" "$manifest_one"
stamp "$work/kyctl-two" "$manifest_two"
export SSL_CERT_FILE=$work/ca.pem
home=$work/home
export HOME=$home XDG_CONFIG_HOME=$home/.config XDG_DATA_HOME=$home/.local/share XDG_RUNTIME_DIR=$home/run \
  XDG_DESKTOP_DIR=$home/Desktop LOCALAPPDATA=$home/AppData/Local
mkdir -p "$XDG_RUNTIME_DIR"
games=$home/Juegos
folder="$games/Ky Arvendel - Cliente 5.1"

echo
echo "clean installation over loopback ($runs runs each, alternating; medians; the store and package in the page cache):"
cat "$store"/chunks/* "$work/served/cliente.tar.zst" >/dev/null
package_times=""; content_times=""; package_peaks=""; content_peaks=""
for ((i = 1; i <= runs; i++)); do
  # Alternating who goes first, so neither always meets a warmer machine.
  for side in $( ((i % 2)) && echo "package content" || echo "content package"); do
    rm -rf "$work/by-package" "$folder" "$home"; mkdir -p "$XDG_RUNTIME_DIR"
    before=$(sent)
    if [ "$side" = package ]; then
      timed "$work/kyctl-package" install --target "$work/by-package"
      read -r seconds kib <"$timing"
      package_times+="$seconds"$'\n'; package_peaks+="$kib"$'\n'
    else
      timed "$work/kyctl-one" install --target "$folder"
      read -r seconds kib <"$timing"
      content_times+="$seconds"$'\n'; content_peaks+="$kib"$'\n'
      clean_sent=$(( $(sent) - before ))
    fi
  done
done
package_s=$(printf '%s' "$package_times" | median); content_s=$(printf '%s' "$content_times" | median)
package_kib=$(printf '%s' "$package_peaks" | largest); content_kib=$(printf '%s' "$content_peaks" | largest)
rm -rf "$work/by-package"
diff -r -q -x ky_arvendel_version.json -x ky_installer_log.kyalog "$one" "$folder" >/dev/null ||
  { echo "the clean installation differs from the tree" >&2; exit 1; }
printf '  %-28s %10s %14s\n' side "wall s" "peak RSS MiB"
printf '  %-28s %10s %14s\n' "kyctl install (package)" "$package_s" "$(ratio "$package_kib" 1024 1)"
printf '  %-28s %10s %14s\n' "kyctl install (content)" "$content_s" "$(ratio "$content_kib" 1024 1)"
echo "clean content/package: $(ratio "$content_s" "$package_s" 3)  peak RSS $(ratio "$content_kib" 1024 1) MiB" \
  "  sent $clean_sent bytes"

echo
echo "update to the second version (previous folder read, never changed):"
before=$(sent)
timed "$work/kyctl-two" install --target "$folder (2)" --mode update --previous "$folder"
read -r update_s update_kib <"$timing"
update_sent=$(( $(sent) - before ))
diff -r -q -x ky_arvendel_version.json -x ky_installer_log.kyalog "$two" "$folder (2)" >/dev/null ||
  { echo "the update differs from the second tree" >&2; exit 1; }
bound=$(( edited_bytes + places * 2 * 1048576 + manifest_bytes ))
echo "  sent $update_sent bytes in $update_s s (peak RSS $(ratio "$update_kib" 1024 1) MiB); new chunks in the store:" \
  "$new_bytes bytes; edited and new bytes $edited_bytes; $places edited places"
echo "update sent/bound: $(ratio "$update_sent" "$bound" 3) (bound $bound = edited bytes + 2 MiB per place + manifest)"

echo
echo "repair after damaging six files:"
mapfile -t damaged < <(find "$folder (2)" -type f -name '*.*' ! -name 'ky_*' | sort | awk 'NR % 2000 == 1' | head -n 6)
damaged_bytes=0
for f in "${damaged[@]}"; do
  damaged_bytes=$(( damaged_bytes + $(stat -c %s "$f") ))
  printf 'dañado' | dd of="$f" bs=1 seek=10 conv=notrunc 2>/dev/null
done
before=$(sent)
timed "$work/kyctl-two" install --target "$folder (2)" --mode repair
read -r repair_s _ <"$timing"
repair_sent=$(( $(sent) - before ))
diff -r -q -x ky_arvendel_version.json -x ky_installer_log.kyalog "$two" "$folder (2)" >/dev/null ||
  { echo "the repair differs from the second tree" >&2; exit 1; }
repair_bound=$(( damaged_bytes + ${#damaged[@]} * 2 * 4194304 + manifest_bytes ))
echo "  sent $repair_sent bytes in $repair_s s; the damaged files hold $damaged_bytes bytes"
echo "repair sent/bound: $(ratio "$repair_sent" "$repair_bound" 3) (bound: the damaged files + their two edge chunks each + manifest)"

echo
echo "verification of the intact folder (page cache warm for both):"
find "$folder (2)" -type f -print0 | xargs -0 cat >/dev/null
timed "$work/kyctl-two" install --target "$folder (2)" --mode repair
read -r verify_s verify_kib <"$timing"
sync
/usr/bin/time -f '%e %M' -o "$timing" bash -c "find \"$folder (2)\" -type f ! -name 'ky_*' -print0 | xargs -0 sha256sum >/dev/null"
read -r sha_s _ <"$timing"
printf '  %-28s %10s\n' "kyctl repair (verify only)" "$verify_s" "sha256sum" "$sha_s"
echo "verify/sha256sum: $(ratio "$verify_s" "$sha_s" 3)  peak RSS $(ratio "$verify_kib" 1024 1) MiB"
