#!/usr/bin/env bash
# The real window under Xvfb: ky-installer and ky-uninstaller as a user sees
# them, with screenshots of every step in BUILD_DIR/screenshots.
#   tests/window/check.sh BUILD_DIR
# BUILD_DIR is a build configured with KY_SHELL_TEST_HOOKS=ON (the asan
# preset); other builds ignore the scripts that drive the window. Sanitizer builds work: leak checking is off because GTK
# and WebKit keep their process-wide allocations until exit.
# Checks:
#   a. the installer starts, paints the embedded page and answers its commands
#   b. a second installer ends at once (status 0) and leaves one window
#   c. the wizard, clicked through with the page's own buttons, installs a
#      real package from a loopback CDN and launches the client
#   d. the uninstaller the installation deployed opens at 900x800 and
#      uninstalls
#   e. on displays scaled to 125, 150 and 200 %, the installer's welcome,
#      folder and installation screens keep every text in its box
# and, along the way, that the content policy keeps inline scripts and
# remote requests out, and that every file the extraction reports becomes a
# line of the page's log, even when the main loop falls behind.
set -euo pipefail

build=$(realpath "${1:?usage: tests/window/check.sh BUILD_DIR}")
cd "$(dirname "$0")/../.."
here=tests/window
installer_bin=$build/bin/ky-installer
KYCTL=$build/kyctl
for tool in "$installer_bin" "$KYCTL" "$build/bin/ky-uninstaller"; do
  [ -x "$tool" ] || { echo "check: $tool is missing; build ky-installer, ky-uninstaller and kyctl" >&2; exit 2; }
done
for tool in Xvfb openbox xcompmgr xdotool nginx identify convert; do
  command -v "$tool" >/dev/null || { echo "check: $tool is not installed" >&2; exit 2; }
done

shots=$build/screenshots
rm -rf "$shots"
mkdir -p "$shots"
# Scratch space (the user's home, the CDN) goes; the programs' output stays
# in BUILD_DIR/window-logs for a look after a failure.
work=$(mktemp -d /tmp/ky-window-check.XXXXXX)
logs=$build/window-logs
rm -rf "$logs"
mkdir -p "$logs"
pids=()
cleanup() {
  local pid
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  cp "$work"/*.out "$work"/*.err "$work"/*.log "$logs"/ 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

failures=0
pass() { echo "ok   $*"; }
failed() { echo "FAIL $*"; failures=$((failures + 1)); }
expect_line() {  # FILE PATTERN WHAT
  if grep -Eq "$2" "$1"; then pass "$3"; else failed "$3"; sed 's/^/     | /' "$1" | tail -20; fi
}
expect_size() {  # PNG WIDTHxHEIGHT
  local size
  size=$(identify -format '%wx%h' "$1" 2>/dev/null || echo none)
  if [ "$size" = "$2" ]; then pass "$(basename "$1") is $2"; else failed "$(basename "$1") is $size, not $2"; fi
}
# The page painted, not only a window of the right size: its dark
# background (no channel above 16 %) covers most of the shot but not all of
# it, as text and pictures stand on it (a blank or unstyled page is all
# dark or hardly dark at all); and at the sidebar's place, the logical point
# 20,200, its colour within 8 of R,G,B on each channel.
expect_painted() {  # PNG SCALE R,G,B
  local name dark x y colour want got
  name=$(basename "$1")
  dark=$(convert "$1" -channel RGB -separate -evaluate-sequence max -threshold 16% -negate \
    -format '%[fx:round(mean*1000)]' info: 2>/dev/null || echo none)
  if [[ $dark =~ ^[0-9]+$ ]] && [ "$dark" -ge 500 ] && [ "$dark" -le 980 ]; then
    pass "$name: the page's background covers $((dark / 10)) % of it, with the page drawn on it"
  else
    failed "$name: the page's dark background covers ${dark} per mille of it, not 500 to 980"
  fi
  x=$(awk -v s="$2" 'BEGIN { printf "%d", 20 * s }')
  y=$(awk -v s="$2" 'BEGIN { printf "%d", 200 * s }')
  colour=$(convert "$1" -format "%[fx:round(255*p{$x,$y}.r)],%[fx:round(255*p{$x,$y}.g)],%[fx:round(255*p{$x,$y}.b)]" \
    info: 2>/dev/null || echo none)
  IFS=, read -r -a want <<<"$3"
  IFS=, read -r -a got <<<"$colour"
  if [ "${#got[@]}" = 3 ] && awk -v a="${got[*]}" -v b="${want[*]}" 'BEGIN {
      split(a, g, " "); split(b, w, " ")
      for (i = 1; i <= 3; i++) if (g[i] - w[i] > 8 || w[i] - g[i] > 8) exit 1
    }'; then
    pass "$name: the sidebar's colour $colour at $x,$y"
  else
    failed "$name: $colour at $x,$y, not the sidebar's $3"
  fi
}

# --- display: Xvfb on a free display, a window manager and a compositor
# (transparent pixels are black without one; minimise needs the manager).
# Large enough for the installer's window at twice its size.
exec 5<> >(:)
Xvfb -displayfd 5 -screen 0 2560x1600x24 -nolisten tcp >"$work/xvfb.log" 2>&1 &
pids+=($!)
read -r -t 10 display_number <&5 || { echo "check: Xvfb did not start" >&2; exit 1; }
export DISPLAY=:$display_number
openbox >"$work/openbox.log" 2>&1 &
pids+=($!)
xcompmgr >"$work/xcompmgr.log" 2>&1 &
pids+=($!)

# --- an isolated user: every location the programs use derives from these.
home=$work/home
mkdir -p "$home/.config" "$home/.local/share" "$home/.cache" "$home/run" "$home/Desktop"
chmod 700 "$home/run"
export HOME=$home XDG_CONFIG_HOME=$home/.config XDG_DATA_HOME=$home/.local/share XDG_CACHE_HOME=$home/.cache
export XDG_RUNTIME_DIR=$home/run XDG_DESKTOP_DIR=$home/Desktop
unset DBUS_SESSION_BUS_ADDRESS LOCALAPPDATA
export GSETTINGS_BACKEND=memory WEBKIT_DISABLE_COMPOSITING_MODE=1 NO_AT_BRIDGE=1
export ASAN_OPTIONS=detect_leaks=0:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:suppressions=$PWD/$here/ubsan.supp
export KY_SHELL_TRACE=1 KY_SHELL_SNAPSHOT_DIR=$shots

# --- the package on a loopback CDN, and an installer stamped to fetch it.
# shellcheck source=bench/lib/loopback.sh
source bench/lib/loopback.sh
mkdir -p "$work/client/Data" "$work/cdn"
printf '#!/bin/sh\ntouch "%s"\n' "$work/launched" >"$work/client/Launcher.exe"
chmod +x "$work/client/Launcher.exe"
# Enough small files for the extraction to report a few dozen of them.
for i in $(seq 1 2000); do printf 'recurso %d\n' "$i" >"$work/client/Data/recurso_$i.txt"; done
head -c $((48 << 20)) /dev/urandom >"$work/client/Data/mundo.pak"
"$KYCTL" pack "$work/client" -o "$work/cdn/cliente.tar.zst" --level 1 >/dev/null
start_loopback_cdn "$work" "$work/cdn"
pids+=("$nginx_pid")
export SSL_CERT_FILE=$work/ca.pem
cat >"$work/release.json" <<JSON
{"schemaVersion": 1, "clientVersion": "5.1", "downloadUrl": "https://localhost:$port/cliente.tar.zst",
 "displayName": "Ky Arvendel - Episodio 5.1", "defaultInstallFolder": "Ky Arvendel - Cliente 5.1",
 "publisher": "Comunidad Arvendel"}
JSON
installer=$work/ky-installer
"$KYCTL" config stamp "$installer_bin" --json "$work/release.json" -o "$installer" >/dev/null
chmod +x "$installer"

title='Ky Arvendel - Asistente de Instalación'
windows_titled() { xdotool search --name "^$1\$" 2>/dev/null | wc -l; }
wait_for_line() {  # FILE PATTERN SECONDS
  local end=$((SECONDS + $3))
  until grep -Eq "$2" "$1"; do
    [ $SECONDS -lt $end ] || return 1
    sleep 0.1
  done
}

# The system's handler for web links: records the URL it is given.
mkdir -p "$XDG_DATA_HOME/applications"
printf '#!/bin/sh\nprintf "%%s\\n" "$1" >>"%s"\n' "$work/opened" >"$work/browser"
chmod +x "$work/browser"
printf '[Desktop Entry]\nType=Application\nName=Navegador de prueba\nExec=%s %%u\nMimeType=x-scheme-handler/https;\n' \
  "$work/browser" >"$XDG_DATA_HOME/applications/ky-test-browser.desktop"
printf '[Default Applications]\nx-scheme-handler/https=ky-test-browser.desktop\n' >"$XDG_CONFIG_HOME/mimeapps.list"

# --- a + b: start, first paint, a command round trip, the shell's
# boundaries; then a second start.
KY_SHELL_TEST_SCRIPT=$here/idle.js "$installer" >"$work/first.out" 2>"$work/first.err" &
first=$!
pids+=("$first")
for line in 'command get_app_mode ok' 'first paint' 'bridge object'; do
  # Generous: a sanitizer build on a busy machine starts slowly, and the
  # wait ends as soon as the line is there.
  wait_for_line "$work/first.err" "$line" 90 || break
done
expect_line "$work/first.err" '^ky-shell: first paint [0-9.]+ s' "installer paints the embedded page ($(grep -o 'first paint [0-9.]* s' "$work/first.err" || echo 'no paint'))"
expect_line "$work/first.err" '^ky-shell: command get_app_mode ok' "the page's get_app_mode is answered"
expect_line "$work/first.err" 'bridge object frozen=true' "window.ky is in place and frozen"
expect_line "$work/first.err" 'type=text/javascript; charset=utf-8 ' "embedded files are served with their type"
expect_line "$work/first.err" ' missing=404 ' "an unknown path is 404"
expect_line "$work/first.err" ' replaced=no ' "the page cannot replace window.ky"
expect_line "$work/first.err" ' stayed=true' "navigation away from the embedded page is refused"
expect_line "$work/first.err" ' inline=blocked ' "the content policy keeps an inline script from running"
expect_line "$work/first.err" ' remote=refused violations=[a-z,-]*connect-src' "the content policy refuses a remote request"
expect_line "$work/first.err" 'violations=[a-z,-]*script-src' "the inline script is reported as a policy violation"
for _ in $(seq 30); do [ -s "$work/opened" ] && break; sleep 0.1; done
if grep -qx 'https://example.invalid/ky-enlace' "$work/opened" 2>/dev/null; then
  pass "a _blank https link went to the system's handler"
else
  failed "the _blank https link did not reach the system's handler"
fi
if grep -q 'fuera\|ventana' "$work/opened" 2>/dev/null; then failed "a refused navigation reached the handler"; fi
# The frameless window moves when the page's drag regions are dragged (the
# sidebar's logo), and stays put when an exempt element is (the rules box).
drag_from() {  # X Y (inside the window): prints how far the window moved
  local id WINDOW X Y WIDTH HEIGHT SCREEN x0 y0
  id=$(xdotool search --name "^$title\$" | head -1)
  eval "$(xdotool getwindowgeometry --shell "$id")"
  x0=$X y0=$Y
  xdotool mousemove $((X + $1)) $((Y + $2)) sleep 0.2 mousedown 1 sleep 0.3 \
    mousemove $((X + $1 + 50)) $((Y + $2 + 30)) sleep 0.1 mousemove $((X + $1 + 150)) $((Y + $2 + 80)) sleep 0.3 \
    mouseup 1 sleep 0.3
  eval "$(xdotool getwindowgeometry --shell "$id")"
  echo "$((X - x0)),$((Y - y0))"
}
moved=$(drag_from 130 110)
if [ "$moved" = "150,80" ]; then pass "dragging the logo moves the window ($moved)"; else failed "dragging the logo moved the window by $moved"; fi
moved=$(drag_from 680 400)
if [ "$moved" = "0,0" ]; then pass "dragging the rules box leaves the window in place"; else failed "dragging the rules box moved the window by $moved"; fi

# The second start must also bring back a minimised window.
visible_titled() { xdotool search --onlyvisible --name "^$1\$" 2>/dev/null | wc -l; }
xdotool search --name "^$title\$" windowminimize --sync >/dev/null 2>&1 || true
if [ "$(visible_titled "$title")" = 0 ]; then pass "the installer's window is minimised"; else failed "the installer's window did not minimise"; fi
started=$SECONDS
if timeout 15 "$installer" >"$work/second.out" 2>"$work/second.err"; then
  pass "a second installer ends with status 0 after $((SECONDS - started)) s"
else
  failed "a second installer ended with status $?"; sed 's/^/     | /' "$work/second.err" | tail -5
fi
count=$(windows_titled "$title")
if [ "$count" = 1 ]; then pass "one window titled '$title'"; else failed "$count windows titled '$title'"; fi
for _ in $(seq 30); do [ "$(visible_titled "$title")" = 1 ] && break; sleep 0.1; done
if [ "$(visible_titled "$title")" = 1 ]; then pass "the second start restored the first window"; else failed "the first window stayed minimised"; fi
# Closed the way the desktop closes it: the window manager's Alt+F4.
# (Typed, not sent to the window: the manager's key binding has to see it.)
# The key goes to the active window, so the window is made active first (on
# a busy machine the manager may take a moment to take the request).
window=$(xdotool search --name "^$title\$" 2>/dev/null | head -1)
for _ in $(seq 50); do
  timeout 5 xdotool windowactivate --sync "$window" >/dev/null 2>&1 || true
  [ "$(xdotool getactivewindow 2>/dev/null)" = "$window" ] && break
  sleep 0.2
done
xdotool key alt+F4
if timeout 20 tail --pid="$first" -f /dev/null; then
  wait "$first" && pass "the installer ends when its window is closed" || failed "the closed installer ended with status $?"
else
  failed "the installer did not end when its window was closed"; kill "$first" 2>/dev/null || true
fi

# --- c: the wizard, step by step, installing for real.
# Runs PROGRAM with the page driven by tests/window/NAME.js (after the shared
# helpers), its output in $work/NAME.out and .err; passes when it ends with 0.
run_driven() {  # NAME PROGRAM SECONDS WHAT
  local status=0
  cat "$here/page_steps.js" "$here/$1.js" >"$work/$1.js"
  KY_SHELL_TEST_SCRIPT=$work/$1.js timeout "$3" "$2" >"$work/$1.out" 2>"$work/$1.err" || status=$?
  if [ $status = 0 ]; then pass "$4 ran to its end"; else failed "$4 ended with status $status"; fi
}
# The wizard opens a native confirmation and a message first; they carry the
# window's title, so a second window of that title is a dialog to answer.
answer_dialogs() {  # COUNT
  local answered=0 ids
  for _ in $(seq 300); do
    ids=$(xdotool search --name "^$title\$" 2>/dev/null || true)
    if [ "$(printf '%s\n' "$ids" | grep -c .)" -ge 2 ]; then
      xdotool windowactivate --sync "$(printf '%s\n' "$ids" | tail -1)" key --delay 50 Return >/dev/null 2>&1 || true
      answered=$((answered + 1))
      [ "$answered" -lt "$1" ] || return 0
      sleep 0.3
    fi
    sleep 0.1
  done
}
answer_dialogs 2 &
pids+=($!)
run_driven wizard "$installer" 90 "the wizard"
expect_line "$work/wizard.err" 'native confirm answered true' "the native confirmation answers the page"
expect_line "$work/wizard.err" 'native message dismissed' "the native message returns to the page once dismissed"
expect_line "$work/wizard.err" 'command start_installation ok' "start_installation answered ok"
expect_line "$work/wizard.err" 'command launch_client ok' "launch_client answered ok"
# Every file report the shell sent is a line of the page's log.
sent=$(grep -c '^ky-shell: event fichero-extrayendo$' "$work/wizard.err" || true)
shown=$(sed -n 's/^ky-shell: test log lines \([0-9]*\)$/\1/p' "$work/wizard.err")
if [ "${sent:-0}" -gt 1 ] && [ "$sent" = "$shown" ]; then
  pass "every file report reached the page's log ($shown of $sent)"
else
  failed "file reports sent: ${sent:-0}, log lines shown: ${shown:-none}"
fi
for _ in $(seq 50); do [ -e "$work/launched" ] && break; sleep 0.1; done
if [ -e "$work/launched" ]; then pass "Launcher.exe was started"; else failed "Launcher.exe was not started"; fi
grep -E '^ky-shell: test ' "$work/wizard.err" | sed 's/^ky-shell: test /     · /'
for step in 1-welcome 2-agreement 3-folder 4-installation 5-finish; do
  if [ -f "$shots/installer-$step.png" ]; then
    expect_size "$shots/installer-$step.png" 1120x720
    expect_painted "$shots/installer-$step.png" 1 6,10,22
  else failed "no screenshot installer-$step"; fi
done

# --- d: the uninstaller the installation deployed.
deployed=$(find "$XDG_DATA_HOME/KyArvendel/Uninstallers" -type f -name 'Desinstalar*' 2>/dev/null | head -1)
if [ -z "$deployed" ]; then
  failed "no uninstaller was deployed under $XDG_DATA_HOME/KyArvendel/Uninstallers"
else
  pass "uninstaller deployed: ${deployed#"$home"/}"
  run_driven uninstall "$deployed" 60 "the uninstaller"
  expect_line "$work/uninstall.err" 'inner size 900x800' "the uninstaller's window is 900x800"
  expect_line "$work/uninstall.err" 'command start_uninstallation ok' "start_uninstallation answered ok"
  expect_line "$work/uninstall.err" 'command finish_uninstallation ok' "finish_uninstallation answered ok"
  grep -E '^ky-shell: test ' "$work/uninstall.err" | sed 's/^ky-shell: test /     · /'
  for step in 1-confirm 3-complete; do
    if [ -f "$shots/uninstaller-$step.png" ]; then
      expect_size "$shots/uninstaller-$step.png" 900x800
      expect_painted "$shots/uninstaller-$step.png" 1 3,7,16
    else failed "no screenshot uninstaller-$step"; fi
  done
  if [ -d "$home/Juegos/Ky Arvendel - Cliente 5.1" ]; then failed "the client folder is still there"
  else pass "the client folder is gone"; fi
fi

# --- e: scaled displays. The window keeps its size in logical pixels. 200 %
# is the toolkit's own scale (GDK_SCALE); X11 has no fractional one, so 125
# and 150 % draw the page zoomed in a window that many times larger, as such
# a display would (KY_SHELL_TEST_ZOOM). Each run starts from no client and is
# ended by its script once the installation is on screen.
for percent in 125 150 200; do
  rm -rf "$home/Juegos"
  { printf 'const kyScalePercent = %d;\n' "$percent"
    cat "$here/page_steps.js" tests/e2e/text_overflow.js "$here/scaled.js"; } >"$work/scaled-$percent.js"
  if [ "$percent" = 200 ]; then scale=(GDK_SCALE=2); else scale=("KY_SHELL_TEST_ZOOM=1.$((percent - 100))"); fi
  status=0
  env "${scale[@]}" KY_SHELL_TEST_SCRIPT="$work/scaled-$percent.js" timeout 90 "$installer" \
    >"$work/scaled-$percent.out" 2>"$work/scaled-$percent.err" || status=$?
  if [ $status = 0 ]; then pass "at $percent % every text of the welcome, folder and installation screens fits"
  else failed "the installer at $percent % ended with status $status"; fi
  grep -E '^ky-shell: test ' "$work/scaled-$percent.err" | sed 's/^ky-shell: test /     · /'
  size=$((1120 * percent / 100))x$((720 * percent / 100))
  for screen in 1-welcome 3-folder 4-installation; do
    if [ -f "$shots/installer-$screen-$percent.png" ]; then
      expect_size "$shots/installer-$screen-$percent.png" "$size"
      expect_painted "$shots/installer-$screen-$percent.png" "$((percent / 100)).$((percent % 100))" 6,10,22
    else failed "no screenshot installer-$screen-$percent"; fi
  done
done

echo "screenshots: $shots"
ls "$shots"
if [ $failures -gt 0 ]; then
  echo "check: $failures failure(s); the programs' output is in $logs" >&2
  exit 1
fi
echo "check: all passed"
