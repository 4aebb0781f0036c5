# shellcheck shell=bash disable=SC2034  # sets nginx_pid and port for the caller
# Shared by the benchmark suites (sourced, not a suite itself): the cached
# 1 GiB package and an honest CDN on loopback TLS made the way the tests make
# theirs (the Windows run of the tests uses it too); with them, the
# statistics of the suites' tables.

source "$(dirname "${BASH_SOURCE[0]}")/stats.sh"

# Builds the 1 GiB extraction package (about 12,000 files, half of the bytes
# incompressible) at PATH once, with kyctl pack at level 19.
ensure_bench_package() {  # PATH
  local package=$1 cache
  [ -f "$package" ] && return
  cache=$(dirname "$package")
  echo "building the 1 GiB benchmark package (once; several minutes at level 19)"
  rm -rf "$cache/tree-1g"
  python3 bench/make_tree.py "$cache/tree-1g" $((1 << 30)) 12000
  "$KYCTL" pack "$cache/tree-1g" -o "$package.part" --level 19 >/dev/null
  mv "$package.part" "$package"
  rm -rf "$cache/tree-1g"
}

# Starts nginx serving ROOT over TLS on a free loopback port, with a CA and a
# certificate for localhost made in WORK (the CA is WORK/ca.pem). Sets
# nginx_pid and port; the caller stops nginx.
start_loopback_cdn() {  # WORK ROOT
  local work=$1 root=$2
  cat >"$work/ca.cnf" <<'CNF'
[req]
distinguished_name = dn
x509_extensions = v3_ca
prompt = no
[dn]
CN = ky-bench-ca
[v3_ca]
basicConstraints = critical,CA:TRUE
keyUsage = critical,keyCertSign,cRLSign
subjectKeyIdentifier = hash
CNF
  printf '[req]\ndistinguished_name = dn\nprompt = no\n[dn]\nCN = localhost\n' >"$work/server.cnf"
  printf 'subjectAltName = DNS:localhost, IP:127.0.0.1\nbasicConstraints = CA:FALSE\nkeyUsage = critical,digitalSignature\nextendedKeyUsage = serverAuth\n' >"$work/server.ext"
  {
    with_full_signature "$work/ca.pem" \
      openssl req -x509 -config "$work/ca.cnf" -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes \
      -keyout "$work/ca.key" -out "$work/ca.pem" -days 2
    openssl req -new -config "$work/server.cnf" -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes \
      -keyout "$work/server.key" -out "$work/server.csr"
    with_full_signature "$work/server.pem" \
      openssl x509 -req -in "$work/server.csr" -CA "$work/ca.pem" -CAkey "$work/ca.key" -set_serial 2 -days 2 \
      -extfile "$work/server.ext" -out "$work/server.pem"
  } >/dev/null 2>&1

  serve_over_tls "$work" "$root" "$work/server.pem" "$work/server.key"
}

# Wine's check of an ECDSA signature refuses one whose r or s has fewer than
# 32 significant bytes ("estado de la cadena 0x8"; about one P-256 signature
# in 128, so one test run in 60 or so), where Windows takes it. Runs COMMAND,
# which makes the certificate CERT, again until both integers of CERT's
# signature are full length (a fresh random nonce each time).
with_full_signature() {  # CERT COMMAND...
  local cert=$1 offset
  shift
  for _ in $(seq 50); do
    "$@" || continue
    offset=$(openssl asn1parse -in "$cert" | grep 'BIT STRING' | tail -n 1 | cut -d: -f1 | tr -d ' ')
    [ "$(openssl asn1parse -in "$cert" -strparse "$offset" | sed -n 's/.*INTEGER *://p' | awk '{ print length($0) }' |
      sort -u)" = 64 ] && return 0
  done
  return 1
}

# Starts nginx serving ROOT over TLS with CERT and KEY on a free loopback
# port, its files kept in WORK; DIRECTIVE, when given, goes into its server
# block (a rate limit, say). Sets nginx_pid and port once it answers.
serve_over_tls() {  # WORK ROOT CERT KEY [DIRECTIVE]
  local work=$1 root=$2 cert=$3 key=$4
  local edits=(-e "s|@DIR@|$work|g" -e "s|@CERT@|$cert|" -e "s|@KEY@|$key|" -e "s|@ROOT@|$root|" -e "s|@EXTRA@||")
  [ -z "${5:-}" ] || edits+=(-e "s|^    root \(.*\);|    root \1;\n    $5|")
  port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
  sed "${edits[@]}" -e "s|@PORT@|$port|" tests/support/nginx.conf.in >"$work/nginx.conf"
  nginx -p "$work" -c "$work/nginx.conf" -e "$work/error.log" &
  nginx_pid=$!
  for _ in $(seq 200); do
    (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && break
    sleep 0.05
  done
}

# The launcher as one tar entry without the end-of-archive blocks, so that
# the package's own entries follow it in the same tar stream.
launcher_frame() {  # OUT
  python3 - <<'EOF' | zstd -q -19 -c >"$1"
import sys, tarfile
data = b"MZ" + b"\0" * 4094
info = tarfile.TarInfo("Launcher.exe")
info.size, info.mode, info.mtime = len(data), 0o755, 1_700_000_000
sys.stdout.buffer.write(info.tobuf(format=tarfile.USTAR_FORMAT) + data + b"\0" * (-len(data) % 512))
EOF
}
