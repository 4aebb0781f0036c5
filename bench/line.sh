#!/usr/bin/env bash
# Downloading over a real line: two network namespaces made for the run,
# joined by a line of Debian's vde2 (vde_switch on the server's side,
# wirefilter on the client's, which delays each direction, drops packets and
# limits the bandwidth), nginx in one and the clients in the other. On each
# line the same file is fetched, alternating, by kyctl fetch, curl and
# aria2c with 4 and 8 connections; on the fast line also a whole kyctl
# install of a package against the download of the same package alone.
# Prints median wall times, their ratios against the targets, the
# connections kyctl reached and peak resident memory (GNU time).
#
# The namespaces have only the addresses given here (198.18.37.1 and .2 of
# the benchmarking range, on the line alone, no route anywhere else), and
# the run takes everything down again (namespaces, line, server) on any
# exit. Needs root (ip netns).
#   KY_BENCH_RUNS=N       runs per tool and line (default 3)
#   KY_LINE_SIZE_MB=N     size of the file (default 200)
#   KY_LINE_KYCTL="ARGS"  more arguments for kyctl fetch (--connections MAX,SAMPLE_MS)
#   KY_LINE_TOOLS="..."   only these of kyctl curl aria2c-x4 aria2c-x8
#   KY_LINES="50:1:0 ..."  the lines as DELAY_MS:LOSS_PERCENT:BYTES_PER_SECOND
#                         (0: no limit); default the three below
set -euo pipefail
cd "$(dirname "$0")/.."
: "${KYCTL:?set KYCTL to a release kyctl (scripts/bench does)}"
source bench/lib/loopback.sh

runs=${KY_BENCH_RUNS:-3}
size_mb=${KY_LINE_SIZE_MB:-200}
lines=${KY_LINES:-"50:1:0 20:0.1:0 5:0:104857600"}
cache=build/bench-cache
mkdir -p "$cache"
for tool in vde_switch wirefilter aria2c curl nginx ip; do
  command -v "$tool" >/dev/null || { echo "line: $tool is missing (scripts/setup bench)" >&2; exit 1; }
done
if [ "$(id -u)" -ne 0 ]; then
  echo "line: needs root for its network namespaces" >&2
  exit 1
fi

server_ip=198.18.37.1
client_ip=198.18.37.2
ns_server=ky-line-s-$$
ns_client=ky-line-c-$$
work=$(mktemp -d)
chmod 755 "$work"
netns_up=0

# Ends every process of one of our namespaces, then the namespace itself.
drop_namespace() {  # NAME
  local pids
  pids=$(ip netns pids "$1" 2>/dev/null || true)
  [ -z "$pids" ] || kill $pids 2>/dev/null || true
  sleep 0.2
  pids=$(ip netns pids "$1" 2>/dev/null || true)
  [ -z "$pids" ] || kill -9 $pids 2>/dev/null || true
  ip netns del "$1" 2>/dev/null || true
}
line_down() {
  ((netns_up)) || return 0
  drop_namespace "$ns_client"
  drop_namespace "$ns_server"
  netns_up=0
}
cleanup() {
  line_down
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# The namespaces, the line between them and nginx on the server's side.
line_up() {  # DELAY_MS LOSS_PERCENT BYTES_PER_SECOND
  local delay=$1 loss=$2 band=$3 filter
  ip netns add "$ns_server"
  ip netns add "$ns_client"
  netns_up=1
  ip -n "$ns_server" link set lo up
  ip -n "$ns_client" link set lo up
  rm -rf "$work/switch"
  ip netns exec "$ns_server" vde_switch --daemon --hub --tap kyline0 --sock "$work/switch" \
    </dev/null >"$work/switch.log" 2>&1
  for _ in $(seq 50); do [ -e "$work/switch/ctl" ] && break; sleep 0.1; done
  filter=(wirefilter -v "$work/switch:tap://kyline1" -d "$delay")
  [ "$loss" = 0 ] || filter+=(-l "$loss")
  [ "$band" = 0 ] || filter+=(-b "$band")
  # wirefilter ends when its standard input does: an endless one keeps it.
  ip netns exec "$ns_client" setsid -f sh -c "sleep infinity | ${filter[*]}" </dev/null >"$work/filter.log" 2>&1
  for _ in $(seq 50); do ip -n "$ns_client" link show kyline1 >/dev/null 2>&1 && break; sleep 0.1; done
  ip -n "$ns_server" addr add "$server_ip/30" dev kyline0
  ip -n "$ns_server" link set kyline0 up
  ip -n "$ns_client" addr add "$client_ip/30" dev kyline1
  ip -n "$ns_client" link set kyline1 up
  sed -e "s|@DIR@|$work/nginx|g" -e "s|@CERT@|$work/server.pem|" -e "s|@KEY@|$work/server.key|" \
    -e "s|@ROOT@|$work/root|" -e "s|@EXTRA@||" -e "s|@PORT@|8443|" -e "s|listen 127.0.0.1:|listen $server_ip:|" \
    tests/support/nginx.conf.in >"$work/nginx.conf"
  rm -rf "$work/nginx"
  mkdir -p "$work/nginx"
  ip netns exec "$ns_server" nginx -p "$work/nginx" -c "$work/nginx.conf" -e "$work/nginx/error.log" \
    </dev/null >/dev/null 2>&1 &
  for _ in $(seq 100); do
    ip netns exec "$ns_client" curl -s -o /dev/null --cacert "$work/ca.pem" --max-time 5 \
      "https://$server_ip:8443/" && return 0
    sleep 0.2
  done
  echo "line: the server did not answer over the line" >&2
  cat "$work/filter.log" "$work/switch.log" "$work/nginx/error.log" >&2 || true
  return 1
}

# A CA and a certificate for the server's address.
printf '[req]\ndistinguished_name = dn\nx509_extensions = v3_ca\nprompt = no\n[dn]\nCN = ky-line-ca\n[v3_ca]\nbasicConstraints = critical,CA:TRUE\nkeyUsage = critical,keyCertSign,cRLSign\n' >"$work/ca.cnf"
printf '[req]\ndistinguished_name = dn\nprompt = no\n[dn]\nCN = %s\n' "$server_ip" >"$work/server.cnf"
printf 'subjectAltName = IP:%s\nbasicConstraints = CA:FALSE\nkeyUsage = critical,digitalSignature\nextendedKeyUsage = serverAuth\n' "$server_ip" >"$work/server.ext"
{
  openssl req -x509 -config "$work/ca.cnf" -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes \
    -keyout "$work/ca.key" -out "$work/ca.pem" -days 2
  openssl req -new -config "$work/server.cnf" -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes \
    -keyout "$work/server.key" -out "$work/server.csr"
  openssl x509 -req -in "$work/server.csr" -CA "$work/ca.pem" -CAkey "$work/ca.key" -set_serial 2 -days 2 \
    -extfile "$work/server.ext" -out "$work/server.pem"
} >/dev/null 2>&1

# The file (random bytes) and the installation package (a client tree of
# the same size at level 3, Launcher.exe in front), made once.
mkdir -p "$work/root"
file=$cache/line-${size_mb}m.bin
if [ ! -f "$file" ] || [ "$(stat -c %s "$file")" -ne $((size_mb << 20)) ]; then
  head -c $((size_mb << 20)) /dev/urandom >"$file.part"
  mv "$file.part" "$file"
fi
package=$cache/line-${size_mb}m.tar.zst
if [ ! -f "$package" ]; then
  echo "building the ${size_mb} MB installation package (once)"
  rm -rf "$cache/line-tree"
  python3 bench/make_tree.py "$cache/line-tree" $((size_mb << 20)) 2400
  "$KYCTL" pack "$cache/line-tree" -o "$work/tree.zst" --level 3 >/dev/null
  launcher_frame "$work/launcher.zst"
  cat "$work/launcher.zst" "$work/tree.zst" >"$package.part"
  mv "$package.part" "$package"
  rm -rf "$cache/line-tree" "$work/tree.zst"
fi
ln -s "$PWD/$file" "$work/root/file.bin"
ln -s "$PWD/$package" "$work/root/cliente.tar.zst"
url=https://$server_ip:8443/file.bin
package_url=https://$server_ip:8443/cliente.tar.zst

printf '{"schemaVersion": 1, "clientVersion": "5.1", "downloadUrl": "%s", "displayName": "Ky Arvendel - Episodio 5.1", "defaultInstallFolder": "Ky Arvendel - Cliente 5.1", "publisher": "Comunidad Arvendel"}' \
  "$package_url" >"$work/release.json"
"$KYCTL" config stamp "$KYCTL" --json "$work/release.json" -o "$work/kyctl"
chmod 755 "$work/kyctl"

home=$work/home
mkdir -p "$home/run"
in_client() {
  ip netns exec "$ns_client" env HOME="$home" XDG_CONFIG_HOME="$home/.config" XDG_DATA_HOME="$home/.local/share" \
    XDG_RUNTIME_DIR="$home/run" XDG_DESKTOP_DIR="$home/Desktop" LOCALAPPDATA="$home/AppData/Local" \
    SSL_CERT_FILE="$work/ca.pem" "$@"
}
out=$work/out
timing=$work/time
# One bounded run into a fresh $out; leaves "SECONDS USER SYSTEM KIB" in $timing.
measure() {
  rm -rf "$out"
  mkdir -p "$out"
  in_client timeout 600 /usr/bin/time -f '%e %U %S %M' -o "$timing" "$@" >/dev/null 2>"$work/run.err" ||
    { cat "$work/run.err" >&2; return 1; }
}

results=""
for line in $lines; do
  IFS=: read -r delay loss band <<<"$line"
  label="${delay} ms each way, ${loss} % loss"
  [ "$band" = 0 ] || label+=", $((band >> 20)) MB/s"
  printf '\n%s MB over a line of %s, %d runs each (median)\n' "$size_mb" "$label" "$runs"
  line_up "$delay" "$loss" "$band"
  declare -A wall=() rss=()
  connections=""
  read -r -a tools <<<"${KY_LINE_TOOLS:-kyctl curl aria2c-x4 aria2c-x8}"
  fast=0
  [ "$band" = 0 ] || { fast=1; tools+=(install fetch-package); }
  for ((i = 1; i <= runs; i++)); do
    # Each run starts with another tool, so none always meets the warmest line.
    order=("${tools[@]:i % ${#tools[@]}}" "${tools[@]:0:i % ${#tools[@]}}")
    for tool in "${order[@]}"; do
      case $tool in
        kyctl)
          # shellcheck disable=SC2086  # the extra arguments split as given
          measure "$KYCTL" fetch --target "$out" --url "$url" ${KY_LINE_KYCTL:-}
          connections+=$(sed -n 's/^\([0-9]*\) conexiones a la vez.*/\1/p' "$work/run.err")$'\n'
          if ((i == 1)); then cmp -s "$file" "$out/cliente.tar.zst" || { echo "kyctl fetch: bytes differ" >&2; exit 1; }; fi
          ;;
        curl) measure curl -sS --cacert "$work/ca.pem" -o "$out/file.bin" "$url" ;;
        aria2c-x4 | aria2c-x8)
          n=${tool#aria2c-x}
          measure aria2c -q -x "$n" -s "$n" -k 1M --file-allocation=none --ca-certificate="$work/ca.pem" \
            -d "$out" -o file.bin "$url"
          ;;
        install)
          measure "$work/kyctl" install --target "$out/Cliente"
          [ -s "$out/Cliente/Launcher.exe" ] || { echo "kyctl install: no Launcher.exe" >&2; exit 1; }
          ;;
        fetch-package) measure "$work/kyctl" fetch --target "$out" ;;
      esac
      read -r seconds _ _ kib <"$timing"
      wall[$tool]+="$seconds"$'\n'
      rss[$tool]+="$kib"$'\n'
    done
  done
  line_down
  printf '%-16s %10s %10s %14s\n' tool seconds "MB/s" "peak RSS MiB"
  for tool in "${tools[@]}"; do
    t=$(printf '%s' "${wall[$tool]}" | median)
    printf '%-16s %10.2f %10.1f %14.1f\n' "$tool" "$t" "$(awk -v t="$t" -v s="$size_mb" 'BEGIN { print s / t }')" \
      "$(awk -v k="$(printf '%s' "${rss[$tool]}" | largest)" 'BEGIN { print k / 1024 }')"
  done
  for tool in "${tools[@]}"; do printf '%-16s runs: %s\n' "$tool" "$(printf '%s' "${wall[$tool]}" | tr '\n' ' ')"; done
  printf 'kyctl connections at the peak, per run: %s\n' "$(printf '%s' "$connections" | tr '\n' ' ')"
  if [ -n "${wall[kyctl]:-}" ]; then
    k=$(printf '%s' "${wall[kyctl]}" | median)
    for other in curl aria2c-x4 aria2c-x8; do
      [ -n "${wall[$other]:-}" ] || continue
      printf 'ratio kyctl/%s: %s\n' "$other" "$(ratio "$k" "$(printf '%s' "${wall[$other]}" | median)" 3)"
    done
  fi
  if ((fast)); then
    inst=$(printf '%s' "${wall[install]}" | median)
    dl=$(printf '%s' "${wall[fetch-package]}" | median)
    printf 'ratio kyctl install / download alone: %s (target at most 1.10)\n' "$(ratio "$inst" "$dl" 3)"
    printf 'kyctl install peak RSS MiB: %s (target at most 64)\n' \
      "$(awk -v k="$(printf '%s' "${rss[install]}" | largest)" 'BEGIN { printf "%.1f", k / 1024 }')"
  fi
  unset wall rss
done
