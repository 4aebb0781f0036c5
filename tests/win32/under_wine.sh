#!/usr/bin/env bash
# The Windows build under Wine: the Win32 port tests and the portable unit
# tests, then the Windows programs end to end against the host build.
#   tests/win32/under_wine.sh HOST_BUILD MINGW_BUILD
# HOST_BUILD holds kyctl and tests/ky_hostile_archives. A throwaway prefix is
# made under build/; Wine's own output goes to files under build/wine-logs.
set -uo pipefail
host=$(realpath "$1")
win=$(realpath "$2")
root=$(pwd)
logs=$root/build/wine-logs
work=$root/build/wine-e2e
source "$root/tests/win32/wine_prefix.sh"
rm -rf "$logs" "$work"
mkdir -p "$logs" "$work"
boot_fresh_wine_prefix "$root/build/wine" "$logs/boot.log"
drive=$WINEPREFIX/drive_c
user_folder=$drive/users/$(id -un)

failures=0
pass() { echo "ok   - $*"; }
fail() {
  echo "FAIL - $*"
  failures=$((failures + 1))
}
# Runs a Windows program; its standard output and error go to the files
# named, Wine's own chatter stays in them too.
run_win() {
  local out=$1 err=$2
  shift 2
  wine "$@" >"$out" 2>"$err"
}

# Wine cannot make a folder link itself: the removal and extraction tests
# find theirs planted here, as Unix links that Wine shows as reparse points.
fixture=$drive/ky-fixture
mkdir -p "$fixture/Cliente/Data" "$fixture/fuera" "$fixture/Instalacion" "$fixture/fuera-instalacion"
echo "MZ" >"$fixture/Cliente/Main.exe"
printf 'no tocar' >"$fixture/fuera/partida.sav"
ln -s ../fuera "$fixture/Cliente/Partidas"
ln -s ../fuera-instalacion "$fixture/Instalacion/Partidas"

# --- the test binaries (a portable test that holds the host's own answers
# says so itself and is reported skipped, with its reason)
for binary in ky_win32_tests ky_portable_tests; do
  if wine "$win/$binary.exe" >"$logs/$binary.log" 2>&1; then
    pass "$binary: $(grep -E '^\[  PASSED' "$logs/$binary.log") $(grep -E '^\[  SKIPPED \] [0-9]' "$logs/$binary.log")"
  else
    grep -E '^\[  FAILED|Failure|error' "$logs/$binary.log" | head -n 40
    fail "$binary (whole output in $logs/$binary.log)"
  fi
done

# --- a failure in the system's own language: Wine takes LC_ALL=es_ES.UTF-8
# as a Spanish system, whose descriptions hold accents; the player's text
# carries them as UTF-8 (the test insists on Spanish when asked to)
if LC_ALL=es_ES.UTF-8 KY_EXPECT_SPANISH=1 wine "$win/ky_win32_tests.exe" \
  --gtest_filter='Win32FileSteps.AHeldUninstallerFailsTheRedeployWithTheSystemsWordsInUtf8' >"$logs/spanish.log" 2>&1 &&
  grep -q '^\[  PASSED  \] 1 test' "$logs/spanish.log"; then
  pass "a held uninstaller under a Spanish Windows: the redeploy's failure in the system's words, valid UTF-8"
else
  grep -E '^\[  FAILED|Failure|Expected|Which is|error' "$logs/spanish.log" | head -n 20
  fail "the Spanish system's failure text (whole output in $logs/spanish.log)"
fi

# --- the URL parser: the differential corpus, line by line the same
python3 - "$root/tests/integration/url_corpus.json" >"$work/urls.jsonl" <<'PY'
import json, sys
for case in json.load(open(sys.argv[1], encoding="utf-8")):
    text = case["input"] if isinstance(case, dict) else case
    print(json.dumps({"input": text}, ensure_ascii=False))
PY
"$host/kyctl" url --batch <"$work/urls.jsonl" >"$work/urls.host" 2>&1
wine "$win/kyctl.exe" url --batch <"$work/urls.jsonl" >"$work/urls.wine" 2>"$logs/url.err"
if [ -s "$work/urls.host" ] && cmp -s "$work/urls.host" "$work/urls.wine"; then
  pass "url: $(wc -l <"$work/urls.host") corpus answers identical"
else
  diff "$work/urls.host" "$work/urls.wine" | head -n 20
  fail "url: the Windows parser answers differently"
fi
example='HTTPS://EXAMPLE.com:443/a/./b/../c d?q#f'
if [ "$("$host/kyctl" url "$example")" = "$(wine "$win/kyctl.exe" url "$example" 2>/dev/null)" ]; then
  pass "url: $example"
else
  fail "url: $example"
fi

# --- the configuration block stamped by the host, read by Windows
cat >"$work/release.json" <<'JSON'
{"schemaVersion": 1, "clientVersion": " 2.4.1 ", "downloadUrl": "https://Descargas.Arvendel.example/cliente.tar.zst", "displayName": "Ky Arvendel",
 "defaultInstallFolder": "Ky Arvendel - Cliente 2.4.1", "publisher": "Comunidad Arvendel"}
JSON
"$host/kyctl" config stamp "$win/kyctl.exe" --json "$work/release.json" -o "$drive/kyctl-stamped.exe" >"$logs/stamp.log" 2>&1
"$host/kyctl" config read "$drive/kyctl-stamped.exe" >"$work/config.host" 2>&1
wine "$drive/kyctl-stamped.exe" config read 'C:\kyctl-stamped.exe' >"$work/config.wine" 2>"$logs/config.err"
if grep -q '2.4.1' "$work/config.host" && cmp -s "$work/config.host" "$work/config.wine"; then
  pass "config read: the stamped record as the host reads it"
else
  diff "$work/config.host" "$work/config.wine" | head -n 20
  fail "config read of a stamped executable"
fi

# --- the same installer signed after stamping (Authenticode, with a test
# certificate made here): the signature verifies, and both systems still
# read the block that now sits before it; a signed file is not stamped again
sign=$work/firma
mkdir -p "$sign"
{
  openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=Ky Arvendel CA de pruebas" \
    -keyout "$sign/ca.key" -out "$sign/ca.pem"
  openssl req -new -newkey rsa:2048 -nodes -subj "/CN=Comunidad Arvendel (pruebas)" \
    -keyout "$sign/firma.key" -out "$sign/firma.csr"
  printf 'keyUsage = critical, digitalSignature\nextendedKeyUsage = codeSigning\n' >"$sign/firma.ext"
  openssl x509 -req -in "$sign/firma.csr" -CA "$sign/ca.pem" -CAkey "$sign/ca.key" -set_serial 7 -days 2 \
    -extfile "$sign/firma.ext" -out "$sign/firma.pem"
} >"$logs/sign-cert.log" 2>&1
if osslsigncode sign -certs "$sign/firma.pem" -key "$sign/firma.key" -n "Ky Arvendel" -h sha256 \
  -in "$drive/kyctl-stamped.exe" -out "$drive/kyctl-firmado.exe" >"$logs/sign.log" 2>&1 &&
  osslsigncode verify -CAfile "$sign/ca.pem" -in "$drive/kyctl-firmado.exe" >"$logs/verify.log" 2>&1 &&
  "$host/kyctl" config read "$drive/kyctl-firmado.exe" >"$work/config-signed.host" 2>&1 &&
  wine "$drive/kyctl-firmado.exe" config read 'C:\kyctl-firmado.exe' >"$work/config-signed.wine" 2>"$logs/config-signed.err" &&
  cmp -s "$work/config.host" "$work/config-signed.host" && cmp -s "$work/config.host" "$work/config-signed.wine"; then
  pass "signed after stamping: osslsigncode verifies it, host and Windows read the stamped record"
else
  tail -n 5 "$logs/sign.log" "$logs/verify.log" "$logs/config-signed.err"
  diff "$work/config.host" "$work/config-signed.wine" | head -n 10
  fail "config read of a stamped, then signed executable"
fi
if "$host/kyctl" config stamp "$drive/kyctl-firmado.exe" --json "$work/release.json" -o "$work/restampado.exe" \
  >/dev/null 2>"$work/restamp.err"; then
  fail "a signed executable was stamped again"
else
  grep -q 'ya está firmado: estampa primero la configuración y firma después' "$work/restamp.err" &&
    pass "config stamp refuses a signed executable" || fail "restamp: $(head -n 2 "$work/restamp.err")"
fi

# kyctl check tells the signed installer from the unsigned one, on both systems.
signed_of() { python3 -c 'import json, sys; r = json.load(open(sys.argv[1])); print(r["ok"], r["signed"])' "$1" 2>/dev/null; }
"$host/kyctl" check "$drive/kyctl-firmado.exe" --json >"$work/check-signed.host" 2>"$logs/check.err"
"$host/kyctl" check "$drive/kyctl-stamped.exe" --json >"$work/check-unsigned.host" 2>>"$logs/check.err"
wine "$drive/kyctl-firmado.exe" check 'C:\kyctl-firmado.exe' --json >"$work/check-signed.wine" 2>>"$logs/check.err"
if [ "$(signed_of "$work/check-signed.host")" = "True True" ] && [ "$(signed_of "$work/check-unsigned.host")" = "True False" ] &&
  [ "$(signed_of "$work/check-signed.wine")" = "True True" ]; then
  pass "check: the signed installer is told from the unsigned one, on the host and under Windows"
else
  fail "check of the signed installer: $(head -c 300 "$work/check-signed.wine") $(head -n 2 "$logs/check.err")"
fi

# --- packages: made on one system, unpacked on the other, byte for byte
tree=$work/arbol
mkdir -p "$tree/Data/Niveles/Ñandú" "$tree/Vacía" "$tree/Bin"
head -c 3000000 /dev/urandom >"$tree/Data/grande.dat"
: >"$tree/Data/vacío.txt"
printf 'MZ launcher' >"$tree/Launcher.exe"
printf 'ópera' >"$tree/Data/Niveles/Ñandú/canción.txt"
for i in $(seq 1 40); do printf 'pieza %s' "$i" >"$tree/Bin/pieza-$i.bin"; done
"$host/kyctl" pack "$tree" -o "$drive/cliente.tar.zst" >"$logs/pack.log" 2>&1
if run_win "$work/extract.out" "$logs/extract.err" "$win/kyctl.exe" extract 'C:\cliente.tar.zst' --target 'C:\extraido' &&
  diff -r "$tree" "$drive/extraido" >"$work/extract.diff"; then
  pass "extract: a host package unpacked by Windows is the same tree"
else
  head -n 20 "$work/extract.diff" "$logs/extract.err"
  fail "extract of a host package"
fi
if run_win "$work/pack.out" "$logs/pack-win.err" "$win/kyctl.exe" pack 'C:\extraido' -o 'C:\de-windows.tar.zst' &&
  "$host/kyctl" extract "$drive/de-windows.tar.zst" --target "$work/de-windows" >/dev/null 2>&1 &&
  diff -r "$tree" "$work/de-windows" >"$work/pack.diff"; then
  pass "pack: a Windows package unpacked by the host is the same tree"
else
  head -n 20 "$work/pack.diff" "$logs/pack-win.err"
  fail "pack on Windows"
fi

# A link in the folder to pack is refused on Windows as on the host (the
# standard library there reports what it points to); nothing behind it is
# packed. Wine shows a Unix link to a folder as a link, but one to a file as
# the file itself: that case is ky_win32_tests' (ReparseTags), with the tag
# a Windows link to a file has.
mkdir -p "$drive/fuera-del-paquete" "$drive/vinculo/Data"
printf 'no empaquetar' >"$drive/fuera-del-paquete/secreto.txt"
printf 'MZ launcher' >"$drive/vinculo/Launcher.exe"
ln -s ../../fuera-del-paquete "$drive/vinculo/Data/enlace"
"$host/kyctl" pack "$drive/vinculo" -o "$work/vinculo.tar.zst" >/dev/null 2>"$work/vinculo.host.err"
host_status=$?
wine "$win/kyctl.exe" pack 'C:\vinculo' -o 'C:\vinculo.tar.zst' >/dev/null 2>"$work/vinculo.err"
status=$?
if [ "$host_status" -eq 1 ] && [ "$status" -eq 1 ] &&
  grep -qxF "kyctl: \`$drive/vinculo/Data/enlace\` is neither a folder nor a regular file" "$work/vinculo.host.err" &&
  grep -qxF 'kyctl: `C:\vinculo\Data\enlace` is neither a folder nor a regular file' "$work/vinculo.err"; then
  pass "pack: a link to a folder in the folder is refused on Windows as on the host"
else
  fail "pack with a link to a folder: status $status under Wine, $host_status on the host:" \
    "$(head -n 2 "$work/vinculo.err") / $(head -n 2 "$work/vinculo.host.err")"
fi

# --- hostile packages: refused on both systems, with nothing written outside
cases=$work/hostile/cases.tsv
if ! "$host/tests/ky_hostile_archives" "$work/hostile" >"$logs/hostile.log" 2>&1 || [ ! -s "$cases" ]; then
  fail "ky_hostile_archives wrote no packages: $(head -n 3 "$logs/hostile.log")"
fi
listing() { (cd "$drive" && find . -path ./hostil -prune -o -path ./windows -prune -o -path ./users -prune -o -print | sort); }
before=$(listing)
refused=0
stopped_at_link=""
wine_makes_no_links="the system reported the symbolic link made, but there is none"
while IFS=$'\t' read -r name refusal through; do
  case_dir=$drive/hostil/$name
  mkdir -p "$case_dir/fuera"
  printf 'no tocar' >"$case_dir/fuera/partida.sav"
  cp "$work/hostile/$name.tar.zst" "$case_dir/paquete.tar.zst"
  wine "$win/kyctl.exe" extract "C:\\hostil\\$name\\paquete.tar.zst" --target "C:\\hostil\\$name\\destino" \
    >"$work/$name.out" 2>"$work/$name.err"
  status=$?
  "$host/kyctl" extract "$work/hostile/$name.tar.zst" --target "$work/hostile-host/$name" \
    >/dev/null 2>"$work/$name.host.err"
  host_status=$?
  outside=$(cd "$case_dir" && find . -mindepth 1 -not -path './destino*' -not -path ./fuera -not -path ./fuera/partida.sav \
    -not -path ./paquete.tar.zst)
  if [ "$status" -ne 1 ] || [ "$host_status" -ne 1 ]; then
    fail "hostile $name: status $status under Wine, $host_status on the host"
  elif [ -n "$outside" ] || [ "$(cat "$case_dir/fuera/partida.sav")" != "no tocar" ]; then
    fail "hostile $name: written outside the folder: $outside"
  elif [ -n "$refusal" ] && ! grep -qxF "kyctl: $refusal" "$work/$name.host.err"; then
    fail "hostile $name: the host refused with $(head -n 1 "$work/$name.host.err")"
  elif [ -z "$refusal" ] || grep -qxF "kyctl: $refusal" "$work/$name.err"; then
    refused=$((refused + 1))
  elif [ "$through" = link ] && grep -qx "kyctl: No se pudo extraer .*: $wine_makes_no_links" "$work/$name.err"; then
    # Wine cannot make the link the package reaches its refusal through,
    # so the run stops earlier: still refused, still nothing outside.
    refused=$((refused + 1))
    stopped_at_link+=" $name"
  else
    fail "hostile $name: refused with $(head -n 1 "$work/$name.err")"
  fi
done < <(cat "$cases" 2>/dev/null)
if [ "$before" != "$(listing)" ]; then
  fail "hostile packages changed C:\\: $(diff <(echo "$before") <(listing) | head -n 5)"
fi
count=$( (wc -l <"$cases") 2>/dev/null || echo 0)
if [ "$count" -gt 0 ] && [ "$refused" -eq "$count" ]; then
  pass "hostile: $refused of $count packages refused on both systems, nothing outside${stopped_at_link:+ (stopped at a link Wine cannot make:$stopped_at_link)}"
fi

# --- the protected log written and read back by Windows
log_folder='C:\registro'
mkdir -p "$drive/registro"
if wine "$win/kyctl.exe" log write "$log_folder" 'línea de prueba' 3 >/dev/null 2>"$logs/log-write.err" &&
  wine "$win/kyctl.exe" log read "$log_folder" >"$work/log.txt" 2>"$logs/log-read.err" &&
  [ "$(grep -c 'línea de prueba' "$work/log.txt")" -eq 3 ] && ! grep -q 'línea de prueba' "$drive/registro"/* 2>/dev/null; then
  pass "log: three protected lines read back, none in the clear on disk"
else
  cat "$logs/log-write.err" "$logs/log-read.err" | head -n 10
  fail "log write and read under Wine"
fi

# --- a hand-made installation removed by kyctl.exe uninstall
desktop=$user_folder/Desktop
uninstallers=$user_folder/AppData/Local/KyArvendel/Uninstallers
uninstallers_windows="C:\\users\\$(id -un)\\AppData\\Local\\KyArvendel\\Uninstallers"
uninstall_key='HKCU\Software\Microsoft\Windows\CurrentVersion\Uninstall'
# A deployed uninstaller's folder: its configuration beside the program.
deploy_uninstaller() {  # ENTRY TARGET_NAME
  mkdir -p "$uninstallers/$1"
  cp "$win/bin/ky-uninstaller.exe" "$uninstallers/$1/Desinstalar Ky Arvendel.exe"
  cat >"$uninstallers/$1/uninstall_config.json" <<JSON
{"schemaVersion": 1, "product": "Ky Arvendel", "clientVersion": "1.0.0", "displayName": "Ky Arvendel $2",
 "publisher": "Arvendel", "registryKey": "$1", "desktopShortcut": "Ky Arvendel $2.lnk",
 "targetPath": "C:\\\\Juegos\\\\$2"}
JSON
}
make_installation() {  # NAME: files, manifest, deployed uninstaller, registry entry, shortcut
  local name=$1 target=$drive/Juegos/$1
  mkdir -p "$target/Data" "$desktop"
  printf 'MZ' >"$target/Launcher.exe"
  printf 'a' >"$target/Data/a.dat"
  printf 'b' >"$target/Data/b.dat"
  cat >"$target/ky_arvendel_version.json" <<JSON
{"schema_version": 1, "product": "Ky Arvendel", "client_version": "1.0.0", "installer_version": "1.0.0",
 "installed_at_unix": 1700000000, "installed_files": ["Data/a.dat", "Data/b.dat", "Launcher.exe"]}
JSON
  deploy_uninstaller "KyArvendel_$name" "$name"
  wine reg add "$uninstall_key\\KyArvendel_$name" /v DisplayName /t REG_SZ /d "Ky Arvendel $name" /f >>"$logs/reg.log" 2>&1
  wine reg add "$uninstall_key\\KyArvendel_$name" /v InstallLocation /t REG_SZ /d "C:\\Juegos\\$name" /f \
    >>"$logs/reg.log" 2>&1
  wine "$win/ky_win32_shortcut.exe" "C:\\users\\$(id -un)\\Desktop\\Ky Arvendel $name.lnk" \
    "C:\\Juegos\\$name\\Launcher.exe" >>"$logs/shortcut.log" 2>&1
}
entry_present() { wine reg query "$uninstall_key\\KyArvendel_$1" >/dev/null 2>&1; }

make_installation Completa
printf 'otro juego' >"$drive/Juegos/vecino.txt"
if [ -f "$desktop/Ky Arvendel Completa.lnk" ] && entry_present Completa; then
  wine "$win/kyctl.exe" uninstall --config "$uninstallers_windows\\KyArvendel_Completa\\uninstall_config.json" \
    >"$work/uninstall.out" 2>"$logs/uninstall.err"
  status=$?
  if [ "$status" -eq 0 ] && [ ! -e "$drive/Juegos/Completa" ] && [ ! -e "$desktop/Ky Arvendel Completa.lnk" ] &&
    ! entry_present Completa && [ ! -e "$uninstallers/KyArvendel_Completa" ] &&
    [ "$(cat "$drive/Juegos/vecino.txt")" = "otro juego" ]; then
    pass "uninstall: folder, shortcut, registry entry and deployed uninstaller gone, the neighbour kept"
  else
    cat "$work/uninstall.out" "$logs/uninstall.err" | head -n 20
    fail "uninstall of a hand-made installation (status $status)"
  fi
else
  fail "the hand-made installation could not be set up (see $logs/reg.log, $logs/shortcut.log)"
fi

# The player's own files in an installation: a setting and a screenshot.
add_personal_files() {  # FOLDER
  printf 'míos' >"$1/Data/ajustes.cfg"
  mkdir -p "$1/Capturas"
  printf 'mía' >"$1/Capturas/foto.png"
}
make_installation Personal
add_personal_files "$drive/Juegos/Personal"
wine "$win/kyctl.exe" uninstall --config "$uninstallers_windows\\KyArvendel_Personal\\uninstall_config.json" \
  --keep-personal-files >"$work/keep.out" 2>"$logs/keep.err"
status=$?
left=$(cd "$drive/Juegos/Personal" 2>/dev/null && find . -type f | sort | tr '\n' ' ')
if [ "$status" -eq 0 ] && [ "$left" = "./Capturas/foto.png ./Data/ajustes.cfg " ] &&
  [ ! -e "$desktop/Ky Arvendel Personal.lnk" ] && ! entry_present Personal && [ ! -e "$uninstallers" ]; then
  pass "uninstall --keep-personal-files: only the player's two files stay"
else
  cat "$work/keep.out" "$logs/keep.err" | head -n 20
  fail "uninstall keeping personal files (status $status, left: $left)"
fi

# --- the uninstaller's cleanup copy removes a deployed uninstaller's folder
deploy_uninstaller KyArvendel_Limpieza Limpieza
mkdir -p "$drive/copia"
cp "$win/bin/ky-uninstaller.exe" "$drive/copia/ky-uninstaller.exe"
wine 'C:\copia\ky-uninstaller.exe' --ky-uninstaller-cleanup "$uninstallers_windows\\KyArvendel_Limpieza" \
  >"$work/cleanup.out" 2>"$logs/cleanup.err"
status=$?
if [ "$status" -eq 0 ] && [ ! -e "$uninstallers/KyArvendel_Limpieza" ]; then
  pass "ky-uninstaller.exe cleanup mode: the deployed folder is gone"
else
  fail "ky-uninstaller.exe cleanup mode (status $status): $(head -n 3 "$logs/cleanup.err")"
fi

# --- HTTPS through Schannel: the package fetched and installed from nginx
# on loopback, the certificate checked by the client itself
source "$root/bench/lib/loopback.sh"
cdn=$work/cdn
mkdir -p "$cdn/root" "$work/cdn-other/root" "$work/cdn-name"
cp "$drive/cliente.tar.zst" "$cdn/root/cliente.tar.zst"
cp "$drive/cliente.tar.zst" "$work/cdn-other/root/cliente.tar.zst"
servers=()
trap 'kill "${servers[@]}" 2>/dev/null' EXIT
# The trusted one, and one whose CA the prefix never trusts.
start_loopback_cdn "$cdn" "$cdn/root" && servers+=("$nginx_pid") && trusted_port=$port
start_loopback_cdn "$work/cdn-other" "$work/cdn-other/root" && servers+=("$nginx_pid") && untrusted_port=$port
# A certificate of the trusted CA for another name only.
printf 'subjectAltName = DNS:otro.example\nextendedKeyUsage = serverAuth\n' >"$work/cdn-name/server.ext"
{
  openssl req -new -subj /CN=otro.example -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes \
    -keyout "$work/cdn-name/server.key" -out "$work/cdn-name/server.csr"
  # Full-length signature: a Wine refusal must not pass for the name check.
  with_full_signature "$work/cdn-name/server.pem" \
    openssl x509 -req -in "$work/cdn-name/server.csr" -CA "$cdn/ca.pem" -CAkey "$cdn/ca.key" -set_serial 3 -days 2 \
    -extfile "$work/cdn-name/server.ext" -out "$work/cdn-name/server.pem"
} >/dev/null 2>&1
serve_over_tls "$work/cdn-name" "$cdn/root" "$work/cdn-name/server.pem" "$work/cdn-name/server.key"
servers+=("$nginx_pid")
name_port=$port

wine "$win/ky_win32_trust.exe" "Z:$(tr / '\\' <<<"$cdn/ca.pem")" >"$logs/trust.log" 2>&1 || fail "the test CA could not be trusted in the prefix"
# The two refusals wait through every retry (about a minute): side by side.
wine "$win/kyctl.exe" fetch --target 'C:\https\ajeno' --url "https://localhost:$untrusted_port/cliente.tar.zst" \
  >/dev/null 2>"$work/untrusted.err" &
untrusted=$!
wine "$win/kyctl.exe" fetch --target 'C:\https\nombre' --url "https://localhost:$name_port/cliente.tar.zst" \
  >/dev/null 2>"$work/wrong-name.err" &
wrong_name=$!
if wine "$win/kyctl.exe" fetch --target 'C:\https\bueno' --url "https://localhost:$trusted_port/cliente.tar.zst" \
  >"$work/fetch.out" 2>"$logs/fetch.err" && cmp -s "$drive/https/bueno/cliente.tar.zst" "$cdn/root/cliente.tar.zst"; then
  pass "fetch: the package from a trusted server, byte for byte"
else
  tail -n 3 "$logs/fetch.err"
  fail "fetch from the trusted server"
fi
wait "$untrusted" && fail "fetch accepted a server of an untrusted CA" ||
  { grep -q "El certificado del servidor no es de confianza (estado de la cadena" "$work/untrusted.err" && [ ! -e "$drive/https/ajeno/cliente.tar.zst" ] &&
    pass "fetch: an untrusted CA is refused" || fail "untrusted CA: $(tail -c 300 "$work/untrusted.err")"; }
wait "$wrong_name" && fail "fetch accepted a certificate for another name" ||
  { grep -q "El certificado del servidor no es válido para localhost: " "$work/wrong-name.err" &&
    [ ! -e "$drive/https/nombre/cliente.tar.zst" ] &&
    pass "fetch: a certificate for another name is refused" ||
    fail "wrong name: $(tail -c 300 "$work/wrong-name.err")"; }

# The transfer table on a scripted bad line: host and Windows end alike.
if python3 "$root/tests/win32/transfer_differential.py" "$host/kyctl" "$win/kyctl.exe" "$cdn" "$work/transfer" "$drive" \
  >"$work/transfer.txt" 2>"$logs/transfer.err"; then
  pass "transfer table: $(grep -c '^same' "$work/transfer.txt") situations end alike on the host and on Windows"
else
  cat "$work/transfer.txt" "$logs/transfer.err" | tail -n 30
  fail "transfer table: the Windows client ends otherwise than the host's"
fi

# A download killed half-way and started again continues from the part on
# disk and ends with the same package (the server is slowed so the kill
# lands in the middle).
mkdir -p "$work/cdn-slow/root"
head -c 60000000 /dev/urandom >"$work/cdn-slow/root/cliente.tar.zst"
serve_over_tls "$work/cdn-slow" "$work/cdn-slow/root" "$cdn/server.pem" "$cdn/server.key" "limit_rate 15m;"
servers+=("$nginx_pid")
slow_port=$port
slow_url="https://localhost:$slow_port/cliente.tar.zst"
part=$drive/https/reanudado/cliente.tar.zst.part
# One connection: the partial file is the package's beginning.
wine "$win/kyctl.exe" fetch --target 'C:\https\reanudado' --url "$slow_url" --connections 1 >/dev/null 2>"$logs/killed.err" &
killed=$!
for _ in $(seq 300); do
  [ "$(stat -c %s "$part" 2>/dev/null || echo 0)" -gt 15000000 ] && break
  sleep 0.05
done
kill -KILL "$killed" 2>/dev/null
wait "$killed" 2>/dev/null
before_resume=$(stat -c %s "$part" 2>/dev/null || echo 0)
wine "$win/kyctl.exe" fetch --target 'C:\https\reanudado' --url "$slow_url" --connections 1 >"$work/resumed.out" 2>"$logs/resumed.err"
status=$?
if [ "$before_resume" -gt 0 ] && [ "$before_resume" -lt 60000000 ] && [ "$status" -eq 0 ] &&
  wine "$win/kyctl.exe" log read 'C:\https\reanudado' 2>/dev/null | grep -q "Reanudando instalación previa. Bytes en disco: $before_resume" &&
  cmp -s "$drive/https/reanudado/cliente.tar.zst" "$work/cdn-slow/root/cliente.tar.zst"; then
  pass "fetch: killed at $before_resume bytes, resumed, the same package"
else
  tail -c 400 "$logs/resumed.err"
  fail "resume after a killed fetch (part $before_resume bytes, status $status)"
fi

# Several connections (15 MB/s each, so every one pays), killed at a random
# point once the record of complete ranges exists, started again: every
# range continued, the same package.
part=$drive/https/rangos/cliente.tar.zst.part
wine "$win/kyctl.exe" fetch --target 'C:\https\rangos' --url "$slow_url" --connections 8,300,1048576 \
  >/dev/null 2>"$logs/ranges-killed.err" &
killed=$!
for _ in $(seq 400); do
  [ -e "$part.json" ] && [ "$(stat -c %s "$part" 2>/dev/null || echo 0)" -gt $((15000000 + RANDOM * 500)) ] && break
  sleep 0.05
done
kill -KILL "$killed" 2>/dev/null
wait "$killed" 2>/dev/null
had_record=0
[ -e "$part.json" ] && had_record=1
wine "$win/kyctl.exe" fetch --target 'C:\https\rangos' --url "$slow_url" >/dev/null 2>"$logs/ranges-resumed.err"
status=$?
if [ "$had_record" -eq 1 ] && [ "$status" -eq 0 ] && [ ! -e "$part.json" ] &&
  grep -q "conexiones a la vez como mucho" "$logs/ranges-resumed.err" &&
  cmp -s "$drive/https/rangos/cliente.tar.zst" "$work/cdn-slow/root/cliente.tar.zst"; then
  pass "fetch over several connections: killed with its record of ranges, resumed, the same package"
else
  tail -c 400 "$logs/ranges-resumed.err"
  fail "resume of a killed fetch over several connections (record $had_record, status $status)"
fi

# The same line misbehaving at random (tests/win32/chaos_fetch.sh): the
# exact package in the end, every failure in the product's words with a
# partial file that is the package's beginning. A fixed seed, so that the
# test run fails or passes alike; scripts/soak draws new ones.
source "$root/tests/win32/chaos_fetch.sh"
chaos_seed=${KY_CHAOS_SEED:-20261218}
chaos_fetch "$win/kyctl.exe" "$trusted_port" "$cdn/root/cliente.tar.zst" 'C:\https\caos' "$drive/https/caos" \
  "$chaos_seed" "$logs/chaos"
if [ -z "$chaos_wrong" ]; then
  pass "fetch through a random bad line: the same package after $chaos_attempts run(s) and $chaos_faults faults"
else
  fail "fetch through a random bad line (replay with KY_CHAOS_SEED=$chaos_seed): $chaos_wrong"
fi

# The whole installation by the Windows programs, then its removal.
# Installs into C:\Juegos\NAME from the trusted server; sets status, and the
# deployed uninstaller's folder and registry entry.
install_from_cdn() {  # NAME
  wine "$win/kyctl.exe" install --target "C:\\Juegos\\$1" --url "https://localhost:$trusted_port/cliente.tar.zst" \
    >"$work/install-$1.out" 2>"$logs/install-$1.err"
  status=$?
  deployed=$(ls -d "$uninstallers"/KyArvendel_* 2>/dev/null | head -n 1)
  entry=$(basename "${deployed:-none}")
}
installed=$drive/Juegos/Instalado
install_from_cdn Instalado
shortcut=$(ls "$desktop"/*.lnk 2>/dev/null | head -n 1)
if [ "$status" -eq 0 ] && diff -r -x ky_arvendel_version.json -x ky_installer_log.kyalog "$tree" "$installed" >/dev/null &&
  [ -f "$installed/ky_arvendel_version.json" ] && [ -n "$shortcut" ] && [ -f "$deployed/uninstall_config.json" ] &&
  cmp -s "$deployed/Desinstalar Ky Arvendel.exe" "$win/bin/ky-uninstaller.exe" &&
  wine reg query "$uninstall_key\\$entry" >"$work/entry.txt" 2>/dev/null &&
  wine "$win/kyctl.exe" log read 'C:\Juegos\Instalado' >"$work/install-log.txt" 2>/dev/null && [ -s "$work/install-log.txt" ]; then
  pass "install: files, manifest, protected log, entry $entry, shortcut and deployed uninstaller"
else
  tail -c 600 "$logs/install-Instalado.err"
  fail "install by kyctl.exe (status $status)"
fi
wine "$win/kyctl.exe" uninstall --config "$uninstallers_windows\\$entry\\uninstall_config.json" \
  >"$work/uninstall-installed.out" 2>"$logs/uninstall-installed.err"
status=$?
if [ "$status" -eq 0 ] && [ ! -e "$installed" ] && [ ! -e "$shortcut" ] && [ ! -e "$deployed" ] &&
  ! wine reg query "$uninstall_key\\$entry" >/dev/null 2>&1; then
  pass "uninstall of that installation: everything gone"
else
  tail -c 600 "$logs/uninstall-installed.err"
  fail "uninstall of the installation (status $status)"
fi
# Again, with the player's own files kept.
kept=$drive/Juegos/Conservado
install_from_cdn Conservado
add_personal_files "$kept"
wine "$win/kyctl.exe" uninstall --config "$uninstallers_windows\\$entry\\uninstall_config.json" --keep-personal-files \
  >"$work/uninstall-kept.out" 2>"$logs/uninstall-kept.err"
status=$?
left=$(cd "$kept" 2>/dev/null && find . -type f | sort | tr '\n' ' ')
if [ "$status" -eq 0 ] && [ "$left" = "./Capturas/foto.png ./Data/ajustes.cfg " ] && [ ! -e "$deployed" ] &&
  [ -z "$(ls "$desktop"/*.lnk 2>/dev/null)" ] && ! wine reg query "$uninstall_key\\$entry" >/dev/null 2>&1; then
  pass "install, then uninstall --keep-personal-files: only the player's two files stay"
else
  tail -c 600 "$logs/uninstall-kept.err"
  fail "install and uninstall keeping personal files (status $status, left: $left)"
fi

# --- a folder that already holds the player's things (another game, a
# photo): the client goes into a folder of its own inside it, and the
# default uninstallation leaves every one of those things
mkdir -p "$drive/Biblioteca/OtroJuego"
printf 'otro juego' >"$drive/Biblioteca/OtroJuego/juego.exe"
printf 'foto' >"$drive/Biblioteca/foto.jpg"
wine "$win/kyctl.exe" install --target 'C:\Biblioteca' --url "https://localhost:$trusted_port/cliente.tar.zst" \
  >"$work/install-biblioteca.out" 2>"$logs/install-biblioteca.err"
status=$?
own=$(ls -d "$drive/Biblioteca"/Ky\ Arvendel\ -\ Cliente* 2>/dev/null | head -n 1)
deployed=$(ls -d "$uninstallers"/KyArvendel_* 2>/dev/null | head -n 1)
if [ "$status" -eq 0 ] && [ -n "$own" ] && [ -f "$own/Launcher.exe" ] &&
  grep -q 'Se instalará en una carpeta propia: C:\\Biblioteca\\Ky Arvendel - Cliente' "$logs/install-biblioteca.err" &&
  wine "$win/kyctl.exe" uninstall --config "$uninstallers_windows\\$(basename "$deployed")\\uninstall_config.json" \
    >"$work/uninstall-biblioteca.out" 2>"$logs/uninstall-biblioteca.err" &&
  [ ! -e "$own" ] && [ "$(cat "$drive/Biblioteca/OtroJuego/juego.exe")" = 'otro juego' ] &&
  [ "$(cat "$drive/Biblioteca/foto.jpg")" = 'foto' ]; then
  pass "install into a folder holding another game and a photo: a folder of its own, both kept by the uninstallation"
else
  tail -c 600 "$logs/install-biblioteca.err" "$logs/uninstall-biblioteca.err" 2>/dev/null
  fail "install into a folder with other files (status $status, own folder '${own##*/}')"
fi

# --- a folder every account may change (Wine builds the access list from
# the mode bits: Everyone gets write with 0777): named before anything is
# downloaded, and nothing is made
mkdir -p "$drive/Compartida"
chmod 0777 "$drive/Compartida"
wine "$win/kyctl.exe" install --target 'C:\Compartida\Cliente' --url "https://localhost:$trusted_port/cliente.tar.zst" \
  >"$work/install-shared.out" 2>"$logs/install-shared.err"
status=$?
if [ "$status" -eq 1 ] && [ ! -e "$drive/Compartida/Cliente" ] &&
  grep -qF 'Otras cuentas de este equipo pueden modificar la carpeta C:\Compartida: podrían cambiar' "$logs/install-shared.err"; then
  pass "install into a folder others can change: refused with the folder named, nothing made"
else
  tail -c 600 "$logs/install-shared.err"
  fail "install into a folder others can change (status $status)"
fi
# --- a content release: two versions published by the host into one store
# on the trusted server, installed, updated and repaired by kyctl.exe
# stamped with the release block, each compared with its source tree.
content_one=$work/contenido-1
content_two=$work/contenido-2
cp -r "$tree" "$content_one"
rmdir "$content_one/Vacía"  # a release is its files: empty folders are not part of one
cp -r "$content_one" "$content_two"
printf 'cambiado' >"$content_two/Bin/pieza-7.bin"
head -c 400000 /dev/urandom >"$content_two/Data/nuevo.dat"
printf 'X' | dd of="$content_two/Data/grande.dat" bs=1 seek=1500000 conv=notrunc 2>/dev/null
"$host/kyctl" publish "$content_one" --store "$cdn/root/store" --level 3 >"$work/publish-1.json" 2>"$logs/publish.err"
"$host/kyctl" publish "$content_two" --store "$cdn/root/store" --level 3 >"$work/publish-2.json" 2>>"$logs/publish.err"
content_stamp() {  # PUBLISH_JSON OUT
  local manifest
  manifest=$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["manifest"])' "$1")
  cat >"$work/content-release.json" <<JSON
{"schemaVersion": 1, "clientVersion": "5.1", "downloadUrl": "https://localhost:$trusted_port/cliente.tar.zst",
 "displayName": "Ky Arvendel - Episodio 5.1", "defaultInstallFolder": "Ky Arvendel - Cliente 5.1",
 "publisher": "Comunidad Arvendel", "contentUrl": "https://localhost:$trusted_port/store/$manifest"}
JSON
  "$host/kyctl" config stamp "$win/kyctl.exe" --json "$work/content-release.json" --content "$cdn/root/store/$manifest" \
    -o "$2" >>"$logs/stamp.log" 2>&1
}
content_stamp "$work/publish-1.json" "$drive/kyctl-contenido-1.exe"
content_stamp "$work/publish-2.json" "$drive/kyctl-contenido-2.exe"
first_folder="$drive/Juegos/Ky Arvendel - Cliente 5.1"
second_folder="$drive/Juegos/Ky Arvendel - Cliente 5.1 (2)"
same_tree() { diff -r -x ky_arvendel_version.json -x ky_installer_log.kyalog "$1" "$2" >/dev/null; }
if wine 'C:\kyctl-contenido-1.exe' install --target 'C:\Juegos\Ky Arvendel - Cliente 5.1' \
  >"$work/content-clean.out" 2>"$logs/content-clean.err" && same_tree "$content_one" "$first_folder" &&
  [ -f "$first_folder/ky_arvendel_version.json" ]; then
  pass "content release, clean: the first version's tree, byte for byte"
else
  tail -c 600 "$logs/content-clean.err"
  fail "content release: clean installation by kyctl.exe"
fi
if wine 'C:\kyctl-contenido-2.exe' install --target 'C:\Juegos\Ky Arvendel - Cliente 5.1 (2)' --mode update \
  --previous 'C:\Juegos\Ky Arvendel - Cliente 5.1' >"$work/content-update.out" 2>"$logs/content-update.err" &&
  same_tree "$content_two" "$second_folder" && same_tree "$content_one" "$first_folder"; then
  pass "content release, update: the second version's tree, the previous folder unchanged"
else
  tail -c 600 "$logs/content-update.err"
  fail "content release: update by kyctl.exe"
fi
printf 'dañado' >"$second_folder/Data/grande.dat"
rm -f "$second_folder/Bin/pieza-3.bin"
printf 'ajeno' >"$second_folder/Bin/extraño.bin"
if wine 'C:\kyctl-contenido-2.exe' install --target 'C:\Juegos\Ky Arvendel - Cliente 5.1 (2)' --mode repair \
  >"$work/content-repair.out" 2>"$logs/content-repair.err" && same_tree "$content_two" "$second_folder"; then
  pass "content release, repair: a damaged, a missing and a foreign file put right"
else
  tail -c 600 "$logs/content-repair.err"
  fail "content release: repair by kyctl.exe"
fi

kill "${servers[@]}" 2>/dev/null

if [ -f "$win/tests/ky-installer-test-hooks.exe" ]; then
  # --- the window, with the real loader and no WebView2 runtime in the
  # prefix: the player is told what to install (through the test copy's
  # message file, as a box would block), and the program ends with status 1.
  # The loader was written under local application data, named by its hash.
  messages=$work/window-messages.txt
  rm -f "$messages"
  KY_WINDOW_MESSAGES_FILE=$(winepath -w "$messages" 2>/dev/null) timeout 120 \
    wine "$win/tests/ky-installer-test-hooks.exe" >"$work/no-runtime.out" 2>"$logs/no-runtime.err"
  status=$?
  loader_sha=$(sha256sum "$("$root/scripts/webview2-sdk")/build/native/x64/WebView2Loader.dll" | cut -d' ' -f1)
  placed="$user_folder/AppData/Local/Ky Arvendel/WebView2Loader/$loader_sha.dll"
  if [ "$status" -eq 1 ] && grep -q 'WebView2 Runtime' "$messages" 2>/dev/null && [ -f "$placed" ] &&
    [ "$(sha256sum "$placed" | cut -d' ' -f1)" = "$loader_sha" ]; then
    pass "ky-installer.exe without WebView2's runtime: the message, status 1, the loader placed by its hash"
  else
    fail "ky-installer.exe without the runtime: status $status, message '$(head -c 300 "$messages" 2>/dev/null)'," \
      "loader $( [ -f "$placed" ] && echo placed || echo missing); $(tail -c 300 "$logs/no-runtime.err")"
  fi
else
  # --- the uninstaller's own program: no window in this build
  if DISPLAY= wine "$win/bin/ky-uninstaller.exe" >"$work/uninstaller.out" 2>"$work/uninstaller.err"; then
    fail "ky-uninstaller.exe without a window reported success"
  else
    grep -q 'no tiene ventana' "$work/uninstaller.err" && pass "ky-uninstaller.exe says it has no window" ||
      fail "ky-uninstaller.exe: $(head -n 3 "$work/uninstaller.err")"
  fi
fi

# --- planted DLLs: every program keeps the DLLs it imports to System32
# (DependentLoadFlags) or imports only KnownDLLs; Wine 8 itself does not
# honour the flag, so this reads the programs instead of running them
if python3 "$root/tests/win32/check_imports.py" "$win/kyctl.exe" "$win/bin/ky-uninstaller.exe" \
  $( [ -f "$win/bin/ky-installer.exe" ] && echo "$win/bin/ky-installer.exe") >"$work/imports.txt" 2>&1; then
  pass "imports: $(grep -c 'DependentLoadFlags: 0x800' "$work/imports.txt") program(s) look for their DLLs in System32 only"
else
  cat "$work/imports.txt"
  fail "imports: a program would load a DLL from its own folder"
fi

wineserver -w
if [ "$failures" -ne 0 ]; then
  echo "$failures check(s) failed under Wine" >&2
  exit 1
fi
