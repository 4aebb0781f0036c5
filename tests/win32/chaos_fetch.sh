# shellcheck shell=bash
# Sourced by tests/win32/under_wine.sh and scripts/soak: one download by
# kyctl.exe under Wine through a line that misbehaves at random (resets,
# stalls, tiny pieces, slow stretches from tests/support/chaos_proxy.py,
# seeded), kyctl.exe started again after each failure, as a player would.
#
# chaos_fetch KYCTL_EXE UPSTREAM_PORT PACKAGE TARGET_WIN TARGET_UNIX SEED WORK
#   TARGET_WIN is the download folder as Windows names it, TARGET_UNIX the
#   same folder seen from here; WORK keeps the proxy's record and each
#   attempt's error output. Sets chaos_wrong (empty when the download ended
#   with the exact package, every failure before it in the product's words
#   with a partial file that is the package's beginning; otherwise what went
#   wrong), chaos_attempts and chaos_faults (how many the line made).
chaos_proxy_script=$(cd "$(dirname "${BASH_SOURCE[0]}")/../support" && pwd)/chaos_proxy.py

# Succeeds when what the folder's partial file vouches for is the package's:
# its first bytes, or every range its record (cliente.tar.zst.part.json,
# written by several connections) calls complete.
partial_problem() {  # FOLDER PACKAGE
  python3 - "$1" "$2" <<'PY'
import json, os, sys
folder, package = sys.argv[1], sys.argv[2]
partial = os.path.join(folder, "cliente.tar.zst.part")
if not os.path.exists(partial):
    sys.exit(0)
data, want = open(partial, "rb").read(), open(package, "rb").read()
record = partial + ".json"
if os.path.exists(record):
    ranges = json.load(open(record, encoding="utf-8"))["complete"]
else:
    ranges = [[0, len(data)]] if data else []
sys.exit(0 if all(b <= len(data) and data[a:b] == want[a:b] for a, b in ranges) else 1)
PY
}

chaos_fetch() {
  local kyctl=$1 upstream=$2 package=$3 target_win=$4 target=$5 seed=$6 work=$7
  local proxy url kept ok=0
  mkdir -p "$work"
  python3 "$chaos_proxy_script" --upstream "$upstream" --seed "$seed" --record "$work/faults.txt" \
    --long-stall 1500 >"$work/port.txt" 2>"$work/proxy.err" &
  proxy=$!
  for _ in $(seq 100); do grep -q '^PORT ' "$work/port.txt" 2>/dev/null && break; sleep 0.05; done
  url="https://localhost:$(sed -n 's/^PORT //p' "$work/port.txt")/cliente.tar.zst"
  chaos_wrong=""
  for chaos_attempts in $(seq 30); do
    if wine "$kyctl" fetch --target "$target_win" --url "$url" --wait retry=20 --wait silence=1000 \
      --wait head=3000 --connections 8,200,262144 >/dev/null 2>"$work/attempt-$chaos_attempts.err"; then
      cmp -s "$target/cliente.tar.zst" "$package" && ok=1 || chaos_wrong="a wrong package reported as complete"
      break
    fi
    grep -qE 'Descarga abortada|No se pudo conectar con Cloudflare|El servidor cerró repetidamente' \
      "$work/attempt-$chaos_attempts.err" ||
      { chaos_wrong="attempt $chaos_attempts: $(tail -c 200 "$work/attempt-$chaos_attempts.err")"; break; }
    partial_problem "$target" "$package" ||
      { chaos_wrong="attempt $chaos_attempts left a partial file whose bytes are not the package's"; break; }
  done
  kill "$proxy" 2>/dev/null || true
  wait "$proxy" 2>/dev/null || true
  chaos_faults=$(wc -l <"$work/faults.txt" 2>/dev/null || echo 0)
  [ -n "$chaos_wrong" ] || [ "$ok" -eq 1 ] || chaos_wrong="not complete after $chaos_attempts runs"
  [ -n "$chaos_wrong" ] || [ "$chaos_faults" -ge 20 ] || chaos_wrong="the line misbehaved too little ($chaos_faults faults)"
}
