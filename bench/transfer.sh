#!/usr/bin/env bash
# Downloading a package: kyctl fetch against curl -o, alternating, from nginx
# over loopback TLS (the test CA and certificate are made here with openssl).
# Prints median wall times and their ratio, CPU seconds, peak resident
# memory (GNU time) and the progress events per second kyctl sent.
#
# The 1 GiB package (random bytes) is made once and cached in
# build/bench-cache/.
#   KY_BENCH_RUNS=N   runs per tool (default 5)
set -euo pipefail
cd "$(dirname "$0")/.."
: "${KYCTL:?set KYCTL to a release kyctl (scripts/bench does)}"
source bench/lib/loopback.sh

cache=build/bench-cache
runs=${KY_BENCH_RUNS:-5}
size=$((1 << 30))
mkdir -p "$cache"

package=$cache/transfer-1g.bin
if [ ! -f "$package" ] || [ "$(stat -c %s "$package")" -ne "$size" ]; then
  echo "making the 1 GiB benchmark package (once)"
  head -c "$size" /dev/urandom >"$package.part"
  mv "$package.part" "$package"
fi

work=$(mktemp -d)
out=$cache/fetched
nginx_pid=""
cleanup() {
  if [ -n "$nginx_pid" ]; then kill "$nginx_pid" 2>/dev/null || true; wait "$nginx_pid" 2>/dev/null || true; fi
  rm -rf "$work" "$out"
}
trap cleanup EXIT

start_loopback_cdn "$work" "$PWD/$cache"
url=https://localhost:$port/$(basename "$package")

timing=$work/time
# One download into a fresh $out; leaves "SECONDS USER SYSTEM KIB" in $timing.
measure() {
  rm -rf "$out"
  mkdir -p "$out"
  /usr/bin/time -f '%e %U %S %M' -o "$timing" "$@" >/dev/null
}

export SSL_CERT_FILE=$work/ca.pem
# kyctl's secure log key belongs to a throwaway HOME.
export HOME=$work/home XDG_DATA_HOME=$work/home/.local/share

echo "load before: $(uptime | sed 's/.*load average: //')"
declare -A wall=() cpu=() rss=()
events=""
for ((i = 1; i <= runs; i++)); do
  # Alternate who goes first, so neither always meets a warmer cache.
  order=(kyctl curl)
  ((i % 2 == 0)) && order=(curl kyctl)
  for tool in "${order[@]}"; do
    case $tool in
      kyctl)
        measure "$KYCTL" fetch --target "$out" --url "$url" 2>"$work/kyctl.err" || { cat "$work/kyctl.err" >&2; exit 1; }
        events+=$(sed -n 's/.*(\([0-9]*\) por segundo).*/\1/p' "$work/kyctl.err")$'\n'
        if ((i == 1)); then cmp -s "$package" "$out/cliente.tar.zst" || { echo "kyctl fetch: bytes differ" >&2; exit 1; }; fi
        ;;
      curl) measure curl -sS --cacert "$SSL_CERT_FILE" -o "$out/curl.bin" "$url" || exit 1 ;;
    esac
    read -r seconds user system kib <"$timing"
    wall[$tool]+="$seconds"$'\n'
    cpu[$tool]+=$(awk -v u="$user" -v s="$system" 'BEGIN { print u + s }')$'\n'
    rss[$tool]+="$kib"$'\n'
  done
done
echo "load after:  $(uptime | sed 's/.*load average: //')"

k=$(printf '%s' "${wall[kyctl]}" | median)
c=$(printf '%s' "${wall[curl]}" | median)
printf '\n1 GiB from nginx over loopback TLS, %d runs each (median)\n' "$runs"
printf '%-8s %10s %10s %12s %14s\n' tool seconds "MB/s" "cpu seconds" "peak RSS MiB"
for tool in kyctl curl; do
  t=$(printf '%s' "${wall[$tool]}" | median)
  printf '%-8s %10.2f %10.0f %12.2f %14.1f\n' "$tool" "$t" "$(awk -v t="$t" 'BEGIN { print 1024 / t }')" \
    "$(printf '%s' "${cpu[$tool]}" | median)" "$(awk -v k="$(printf '%s' "${rss[$tool]}" | largest)" 'BEGIN { print k / 1024 }')"
done
for tool in kyctl curl; do
  printf '%-8s runs: %s\n' "$tool" "$(printf '%s' "${wall[$tool]}" | tr '\n' ' ')"
done
printf 'ratio kyctl/curl: %s (target at most 1.10)\n' "$(ratio "$k" "$c" 3)"
printf 'progress events per second (kyctl, median): %s\n' "$(printf '%s' "$events" | median)"
