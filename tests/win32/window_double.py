#!/usr/bin/env python3
"""The installer's window under Wine, with the loader double playing
WebView2 and the page (started by tests/win32/window_double.sh, which makes
the prefix, the package server and the stamped test copy).

Two runs of the real program: one long run whose script goes through every
case in turn and ends by closing the window, and one that ends with the
browser process gone. Each case reads its own section of the run's
transcript (between its mark and the next). The installation case compares
what the window installed with what kyctl.exe install leaves from the same
server, in the same folder."""
import argparse
import hashlib
import json
import os
import pathlib
import subprocess
import sys

PAGE = "https://pagina.ky-arvendel.invalid"
INDEX = PAGE + "/index.html"
POLICY = ("default-src 'self'; img-src 'self' data:; object-src 'none'; base-uri 'none'; form-action 'none'; "
          "frame-ancestors 'none'")
TARGET = "C:\\Juegos\\Igual"
UNINSTALL_KEY = "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall"

options = argparse.ArgumentParser()
for name in ("prefix", "work", "kyctl", "tree", "url", "web", "programs", "test-copy"):
    options.add_argument("--" + name, required=True)
options = options.parse_args()
drive = pathlib.Path(options.prefix) / "drive_c"
work = pathlib.Path(options.work)
user = drive / "users" / os.environ.get("USER", "root")
if not user.exists():
    user = next((drive / "users").glob("*/AppData")).parent


def windows_path(path):
    return "Z:" + str(path).replace("/", "\\")


def post(request_id, message, source=INDEX):
    return f"post {source} " + json.dumps({"id": request_id, "message": message}, ensure_ascii=False)


def invoke(request_id, command, args=None, seconds=30):
    return [post(request_id, {"op": "invoke", "cmd": command, "args": args or {}}), f"await {request_id} {seconds}"]


def window_op(request_id, action):
    return [post(request_id, {"op": "window", "action": action}), f"await {request_id} 20"]


class Run:
    """One start of the test copy with the double and a script."""

    def __init__(self, name, script, seconds, program="ky-installer-test-hooks.exe", **more_env):
        self.folder = work / name
        self.folder.mkdir(parents=True, exist_ok=True)
        (self.folder / "script.txt").write_text("\n".join(script) + "\n", encoding="utf-8")
        env = dict(os.environ,
                   KY_WEBVIEW2_LOADER_FILE="C:\\ky\\ky_webview2_loader_double.dll",
                   KY_LOADER_DOUBLE_OUT=windows_path(self.folder),
                   KY_LOADER_DOUBLE_SCRIPT=windows_path(self.folder / "script.txt"),
                   KY_WINDOW_MESSAGES_FILE=windows_path(self.folder / "messages.txt"))
        env.update(more_env)
        with open(self.folder / "wine.out", "wb") as out:
            try:
                self.status = subprocess.run(["wine", "C:\\ky\\" + program], env=env, stdout=out,
                                             stderr=subprocess.STDOUT, timeout=seconds).returncode
            except subprocess.TimeoutExpired:
                self.status = "timeout"
        transcript = self.folder / "transcript.txt"
        self.lines = transcript.read_text(encoding="utf-8").splitlines() if transcript.exists() else []
        messages = self.folder / "messages.txt"
        self.told = messages.read_text(encoding="utf-8") if messages.exists() else ""

    def section(self, mark):
        """The lines after `mark NAME` up to the next mark."""
        try:
            start = self.lines.index("mark " + mark)
        except ValueError:
            return []
        rest = self.lines[start + 1:]
        end = next((i for i, line in enumerate(rest) if line.startswith("mark ")), len(rest))
        return rest[:end]

    def messages(self, mark=None):
        """The page's messages from the window, parsed, in order."""
        lines = self.lines if mark is None else self.section(mark)
        return [json.loads(line[len("message "):]) for line in lines if line.startswith("message ")]

    def answer(self, request_id):
        return next((m["answer"] for m in self.messages() if m.get("id") == request_id), None)


def sha256(path):
    return hashlib.sha256(path.read_bytes()).hexdigest()


def wine(*args):
    return subprocess.run(["wine", *args], capture_output=True, text=True, errors="replace", timeout=300)


def installed_state():
    """What an installation in TARGET left: its files, its manifest (but the
    time), the uninstall entries, the desktop's shortcuts and the deployed
    uninstallers."""
    folder = drive / "Juegos" / "Igual"
    files = {str(p.relative_to(folder)): sha256(p) for p in sorted(folder.rglob("*")) if p.is_file()}
    manifest = json.loads((folder / "ky_arvendel_version.json").read_text(encoding="utf-8")) \
        if (folder / "ky_arvendel_version.json").exists() else None
    if manifest:
        manifest.pop("installed_at_unix", None)
    for name in ("ky_arvendel_version.json", "ky_installer_log.kyalog"):
        files.pop(name, None)
    entries = [line.strip() for line in wine("reg", "query", UNINSTALL_KEY, "/s").stdout.splitlines()
               if line.strip() and "InstallDate" not in line]
    desktop = user / "Desktop"
    shortcuts = sorted(p.name for p in desktop.glob("*.lnk"))
    deployed_root = user / "AppData" / "Local" / "KyArvendel" / "Uninstallers"
    deployed = {str(p.relative_to(deployed_root)): sha256(p) for p in sorted(deployed_root.rglob("*")) if p.is_file()}
    return {"files": files, "manifest": manifest, "entries": entries, "shortcuts": shortcuts, "deployed": deployed}


# --- the reference: kyctl.exe install into the same folder, then removed
reference = wine(options.kyctl, "install", "--target", TARGET, "--url", options.url)
kyctl_state = installed_state()
config = next((user / "AppData" / "Local" / "KyArvendel" / "Uninstallers").glob("*/uninstall_config.json"), None)
removed = wine(options.kyctl, "uninstall", "--config", windows_path(config)) if config else None
clean_after_kyctl = not (drive / "Juegos" / "Igual").exists()

# --- the long run: the script of every case, in order
origins = ["https://example.com/", "https://pagina.ky-arvendel.invalid.example/index.html",
           "https://pagina.ky-arvendel.invalid:8443/index.html", "http://pagina.ky-arvendel.invalid/index.html"]
assets = {"/index.html": "index.html", "/main.js": "main.js", "/styles.css": "styles.css",
          "/assets/logo-gold.png": "assets/logo-gold.png", "/": "index.html", "/index.html?v=2#paso": "index.html"}
missing = ["/no-existe.png", "/assets/", "/../index.html.bak"]
navigations = {INDEX: 0, INDEX + "#paso-2": 0, "https://example.com/": 1,
               "https://pagina.ky-arvendel.invalid.example/": 1, "file:///C:/windows/win.ini": 1,
               "http://pagina.ky-arvendel.invalid/index.html": 1}
script = ["mark answered", *invoke(1, "get_runtime_installer_info"), *invoke(2, "get_app_mode"),
          "mark unknown", *invoke(3, "no_existe"), f"post {INDEX} " + json.dumps({"id": 4, "message": "texto"}),
          "await 4 10",
          "mark origins", *[post(10 + i, {"op": "invoke", "cmd": "get_app_mode", "args": {}}, source)
                            for i, source in enumerate(origins)], *invoke(19, "get_app_mode"),
          "mark assets", *[f"asset {PAGE}{path} asset-{i}" for i, path in enumerate(assets)],
          *[f"asset {PAGE}{path} missing-{i}" for i, path in enumerate(missing)],
          "asset https://example.com/index.html foreign",
          "mark navigation", *[f"navigate {uri}" for uri in navigations],
          "mark new-window", f"new-window https://example.com/", f"new-window {INDEX}",
          "mark render", "process-failed render-exited", "process-failed render-unresponsive", *invoke(25, "get_app_mode"),
          "mark focus-activate", "activate", *invoke(26, "get_app_mode"),
          "mark focus-restore", "restore", *invoke(27, "get_app_mode"),
          "mark focus-next", "focus-leaves next", *invoke(28, "get_app_mode"),
          "mark focus-previous", "focus-leaves previous", *invoke(29, "get_app_mode"),
          "mark raise", *window_op(30, "minimize"), "second-start 30",
          "mark install", *invoke(40, "start_installation",
                                  {"targetPath": TARGET, "installationMode": "clean", "previousTargetPath": None}, 240),
          "mark close", *window_op(50, "close")]
main = Run("main", script, 420)
window_state = installed_state()

# --- the browser process gone
browser = Run("browser", ["mark gone", "process-failed browser-exited"], 120)

# --- the page reloaded while its installation runs (its render process
# died): the new page finds that installation, a second start is refused,
# and the first document's answer never reaches the new one
RELOAD_TARGET = "C:\\Juegos\\Recarga"
reload_request = {"targetPath": RELOAD_TARGET, "installationMode": "clean", "previousTargetPath": None}
reloaded = Run("reloaded", [post(60, {"op": "invoke", "cmd": "start_installation", "args": reload_request}),
                            "process-failed render-exited", *invoke(61, "get_installation_state"),
                            *invoke(62, "start_installation", reload_request),
                            *invoke(63, "wait_installation", seconds=240), *window_op(64, "close")], 300)

# --- a command that ends the process (abort_app) runs after the runtime's
# handler has returned, never inside it
aborted = Run("abort", [post(1, {"op": "invoke", "cmd": "abort_app", "args": {"targetPath": TARGET}}),
                        "await 1 10"], 60)

# --- each step of the start failing, or never completing: the player is
# told, in Spanish, and the program ends with status 1
not_a_loader = pathlib.Path(options.prefix) / "drive_c" / "ky" / "no-es-un-cargador.dll"
not_a_loader.write_bytes(b"esto no es un cargador")
START_SECONDS = 3
start_faults = {
    "environment-call": "Microsoft Edge WebView2 Runtime no pudo mostrar el asistente",
    "environment-failed": "No se pudo usar la carpeta de datos del asistente",
    "environment-never": f"no respondió en {START_SECONDS} segundos",
    "controller-call": "Microsoft Edge WebView2 Runtime no pudo mostrar el asistente",
    "controller-failed": "Microsoft Edge WebView2 Runtime no pudo mostrar el asistente",
    "controller-never": f"no respondió en {START_SECONDS} segundos",
    "loader": "No se pudo preparar el componente que muestra el asistente",
}
start_runs = {}
for fault in start_faults:
    extra = {"KY_WEBVIEW2_START_SECONDS": str(START_SECONDS)}
    if fault == "loader":
        extra["KY_WEBVIEW2_LOADER_FILE"] = "C:\\ky\\no-es-un-cargador.dll"
    else:
        extra["KY_LOADER_DOUBLE_FAULT"] = fault
    start_runs[fault] = Run("start-" + fault, [], 60, **extra)

# --- the uninstaller's window: its data removed once the browser process
# has exited, which the double makes take longer than the old fixed wait
uninstaller = Run("uninstaller", [*window_op(1, "close")], 120, program="ky-uninstaller-test-hooks.exe",
                  KY_LOADER_DOUBLE_BROWSER_MS="3500")

# --- a player with large text: the window sized by the view's scale, within
# the work area
scaled = Run("scaled", [*window_op(1, "close")], 60, KY_LOADER_DOUBLE_SCALE="1.5")

# --- the switch for a test on real Windows: the debugging port open
debugging = Run("debugging", [*invoke(1, "get_app_mode"), *window_op(2, "close")], 120, KY_WEBVIEW2_DEBUG_PORT="9333")


# --- the cases: each returns what is wrong, or None
def case_setup():
    wanted = ["default-background-variable 0", "background 0 0 0 0", "setting pinch-zoom 0", "host-drop-shadow 1",
              "setting non-client-regions 1",
              "handler RasterizationScaleChanged", "handler MoveFocusRequested", "handler NavigationCompleted",
              f"filter {PAGE}/* 0", "handler WebResourceRequested", "handler NavigationStarting",
              "handler NewWindowRequested", "handler WebMessageReceived", "handler ProcessFailed"]
    missing_lines = [line for line in wanted if line not in main.lines]
    if missing_lines:
        return f"not done: {missing_lines}"
    script_at = next((i for i, l in enumerate(main.lines) if l.startswith("document-script ")), None)
    # The script's tail runs over a few transcript lines.
    if script_at is not None and not any(l.endswith("nativeDragRegions: true});") for l in main.lines[script_at:script_at + 4]):
        return f"the page is not told the view drags: {main.lines[script_at:script_at + 4]}"

    navigate_at = next((i for i, l in enumerate(main.lines) if l.startswith("navigate ")), None)
    if script_at is None or navigate_at is None or script_at > navigate_at or main.lines[navigate_at] != f"navigate {INDEX}":
        return "the bridge is not in place before the page is navigated to"
    # Hidden until the page is there, shown once it is: never an empty rectangle.
    if "visible-before-completed 0" not in main.lines or "visible-after-completed 1" not in main.lines:
        return f"shown: {[l for l in main.lines if l.startswith('visible-')][:3]}"
    user_data = next((l for l in main.lines if l.startswith("user-data ")), "")
    if not user_data.lower().startswith("user-data c:\\users\\") or "\\appdata\\local\\" not in user_data.lower():
        return f"user data outside local application data: {user_data}"
    return None


def case_answered():
    info, mode = main.answer(1), main.answer(2)
    if not info or info.get("ok", {}).get("downloadUrl") != options.url:
        return f"get_runtime_installer_info: {info}"
    if not mode or mode.get("ok", {}).get("mode") != "install":
        return f"get_app_mode: {mode}"
    return None


def case_unknown():
    if (main.answer(3) or {}).get("error") != "Comando no registrado: no_existe":
        return f"unknown command: {main.answer(3)}"
    if (main.answer(4) or {}).get("error") != "Llamada no válida desde la página.":
        return f"a call without its message: {main.answer(4)}"
    return None


def case_origins():
    answered = [10 + i for i in range(len(origins)) if main.answer(10 + i) is not None]
    if answered:
        return f"answered messages from {[origins[i - 10] for i in answered]}"
    return None if main.answer(19) else "the page's own message after them was not answered"


def asset_results():
    lines = main.section("assets")
    results = []
    for i, line in enumerate(lines):
        if line.startswith("asset "):
            headers = []
            for following in lines[i + 1:]:
                if not following.startswith("header "):
                    break
                headers.append(following[len("header "):])
            _, uri, status, *_ = line.split(" ")
            results.append((uri, int(status), headers))
    return results


def case_assets():
    results = asset_results()
    for i, (path, source) in enumerate(assets.items()):
        found = next((r for r in results if r[0] == PAGE + path), None)
        if not found or found[1] != 200:
            return f"{path}: {found}"
        if (main.folder / f"asset-{i}").read_bytes() != (pathlib.Path(options.web) / source).read_bytes():
            return f"{path}: not the bytes of web/{source}"
        if f"Content-Security-Policy: {POLICY}" not in found[2]:
            return f"{path}: headers {found[2]}"
    types = {r[0]: r[2][0] for r in results if r[2]}
    if types.get(PAGE + "/assets/logo-gold.png") != "Content-Type: image/png":
        return f"type of the logo: {types.get(PAGE + '/assets/logo-gold.png')}"
    return None


def case_missing_assets():
    results = asset_results()
    for path in missing:
        found = next((r for r in results if r[0] == PAGE + path), None)
        if not found or found[1] != 404 or f"Content-Security-Policy: {POLICY}" not in found[2]:
            return f"{path}: {found}"
    foreign = next((r for r in results if r[0] == "https://example.com/index.html"), None)
    if not foreign or foreign[1] != 0:
        return f"a foreign request reached the window's handler: {foreign}"
    return None


def case_navigation():
    seen = {line.split(" ")[1]: int(line.rsplit("=", 1)[1]) for line in main.section("navigation")
            if line.startswith("navigation ")}
    wrong = {uri: seen.get(uri) for uri, cancelled in navigations.items() if seen.get(uri) != cancelled}
    return f"cancelled (1) or not (0), wrongly: {wrong}" if wrong else None


def case_new_window():
    lines = [line for line in main.section("new-window") if line.startswith("new-window ")]
    if len(lines) != 2 or any(not line.endswith("handled=1 window-given=0") for line in lines):
        return f"new windows: {lines}"
    return None


def case_render():
    section = main.section("render")
    reloads = [i for i, line in enumerate(section) if line == "reload"]
    loaded = [line for line in section if line == f"loaded {INDEX} 200"]
    if len(reloads) != 2 or len(loaded) != 2:
        return f"after two render failures: {section}"
    return None if main.answer(25) else "the page reloaded is not answered"


def case_raise():
    section = main.section("raise")
    line = next((line for line in section if line.startswith("second-start ")), "")
    if "exit=0" not in line or "iconic-before=1" not in line or "iconic-after=0" not in line or "visible=1" not in line:
        return f"second start: {line or section}"
    return None


def case_events_before_answer():
    messages = main.messages("install")
    at = next((i for i, m in enumerate(messages) if m.get("id") == 40), None)
    if at is None:
        return "start_installation was not answered"
    answer = messages[at]["answer"]
    if "ok" not in answer:
        return f"start_installation failed: {answer}"
    events = [e for m in messages[:at] for e in m.get("events", [])]
    names = {name for name, _ in events}
    if not {"install-progress", "fichero-extrayendo"} <= names:
        return f"events before the answer: {sorted(names)}"
    last = [payload for name, payload in events if name == "install-progress"][-1]
    if last.get("progress") != 100:
        return f"the last progress before the answer: {last}"
    if any("events" in m for m in messages[at + 1:]):
        return "events after the answer"
    return None


def case_same_installation():
    if reference.returncode != 0:
        return f"kyctl.exe install failed: {reference.stderr[-300:]}"
    if not removed or removed.returncode != 0 or not clean_after_kyctl:
        return "kyctl.exe uninstall did not clear the reference installation"
    tree = pathlib.Path(options.tree)
    expected = {str(p.relative_to(tree)): sha256(p) for p in tree.rglob("*") if p.is_file()}
    if window_state["files"] != expected:
        return "the window's installation is not the package's tree"
    for part in ("files", "manifest", "entries", "shortcuts", "deployed"):
        if window_state[part] != kyctl_state[part]:
            return f"{part} differ: window {window_state[part]} kyctl {kyctl_state[part]}"
    if not window_state["entries"] or not window_state["shortcuts"] or not window_state["manifest"]:
        return f"nothing to compare: {window_state}"
    # Carried compressed, deployed as built: byte for byte the uninstaller of the build.
    built = sha256(pathlib.Path(options.programs) / "ky-uninstaller.exe")
    deployed = [digest for name, digest in window_state["deployed"].items() if name.endswith(".exe")]
    if deployed != [built]:
        return f"the deployed uninstaller is not the built one: {deployed} vs {built}"
    return None


def case_closed():
    if main.status != 0 or "controller-closed" not in main.section("close"):
        return f"status {main.status}, {main.section('close')[-3:]}"
    return None


def case_browser_gone():
    if browser.status != 1:
        return f"status {browser.status}"
    if "El componente que muestra el asistente se cerró de forma inesperada" not in browser.told:
        return f"told: {browser.told!r}"
    return None if "controller-closed" in browser.lines else "the view was not closed"


def case_focus():
    start = main.lines[:main.lines.index("mark answered")] if "mark answered" in main.lines else []
    if "move-focus 0" not in start:
        return "the page did not get the keyboard at start"
    activate = main.section("focus-activate")
    # The window's activation comes inside SetActiveWindow, before the
    # double's line after it.
    if "activated-window 1" not in activate or "activated-other 1" not in activate \
            or "move-focus 0" not in activate[activate.index("activated-other 1"):]:
        return f"after an activation: {activate}"
    restore = main.section("focus-restore")
    if "restored 1" not in restore or "visible 0" not in restore:
        return f"minimised and restored: {restore}"
    # Restoring happens inside ShowWindow, before the double's line after it.
    after = restore[restore.index("minimized 1"):] if "minimized 1" in restore else []
    if "move-focus 0" not in after or "visible 1" not in after:
        return f"after a restore: {restore}"
    for mark, reason in (("focus-next", 1), ("focus-previous", 2)):
        lines = main.section(mark)
        if f"focus-requested {reason} handled=1" not in lines or f"move-focus {reason}" not in lines:
            return f"tabbing out ({mark}): {lines}"
    return None


def case_reloaded_during_installation():
    state = (reloaded.answer(61) or {}).get("ok") or {}
    if state.get("running") is not True or state.get("targetPath") != RELOAD_TARGET:
        return f"the state after the reload: {reloaded.answer(61)}"
    if (reloaded.answer(62) or {}).get("error") != "Ya hay una instalación en curso.":
        return f"a second start: {reloaded.answer(62)}"
    if "ok" not in (reloaded.answer(63) or {}):
        return f"the wait for the first one's end: {reloaded.answer(63)}"
    if reloaded.answer(60) is not None:
        return "the first document's answer reached the reloaded page"
    return None if (drive / "Juegos" / "Recarga" / "Launcher.exe").exists() else "the first installation did not finish"


def case_abort_after_handler():
    if aborted.status != 0:
        return f"status {aborted.status}"
    posted = next((i for i, line in enumerate(aborted.lines) if line.startswith("script-start")), None)
    if posted is None or "message-handled" not in aborted.lines[posted:]:
        return f"the process ended inside the runtime's handler: {aborted.lines[-4:]}"
    return None if aborted.answer(1) is None else "abort_app answered"


def case_start_failures():
    wrong = []
    for fault, words in start_faults.items():
        run = start_runs[fault]
        if run.status != 1 or words not in run.told:
            wrong.append(f"{fault}: status {run.status}, told {run.told!r}")
        elif fault != "loader" and "https://developer.microsoft.com/microsoft-edge/webview2/" not in run.told \
                and fault != "environment-failed":
            wrong.append(f"{fault}: no address of the runtime in {run.told!r}")
    return "; ".join(wrong) or None


def prefix_path(windows):
    return drive / windows[3:].replace("\\", "/") if windows[:3].lower() == "c:\\" else pathlib.Path("/nonexistent")


def case_uninstaller_data_removed():
    if uninstaller.status != 0:
        return f"status {uninstaller.status}: {uninstaller.lines[-4:]}"
    user_data = next((l[len("user-data "):] for l in uninstaller.lines if l.startswith("user-data ")), None)
    if not user_data or "desinstalador-" not in user_data:
        return f"the uninstaller's data folder: {user_data}"
    if "browser-process-exited" not in uninstaller.lines:
        return "the uninstaller did not wait for the browser process to exit"
    folder = prefix_path(user_data)
    return f"left behind: {folder}" if folder.exists() else None


def case_scaled():
    line = next((l for l in scaled.lines if l.startswith("rasterization-scale ")), None)
    if line is None:
        return "the window never asked the view's scale"
    area_w, area_h = (int(v) for v in line.split()[-2:])
    wanted = f"bounds {min(round(1120 * 1.5), area_w)} {min(round(720 * 1.5), area_h)}"
    after = scaled.lines[scaled.lines.index(line):]
    return None if wanted in after and scaled.status == 0 else f"wanted {wanted}: {[l for l in after if l.startswith('bounds')]}"


def case_release_settings():
    off = ["setting context-menus 0", "setting dev-tools 0", "setting accelerator-keys 0"]
    if "browser-arguments -" not in main.lines or any(line not in main.lines for line in off):
        return f"the player's settings: {[line for line in main.lines if line.startswith(('setting', 'browser-'))]}"
    if "browser-arguments --remote-debugging-port=9333" not in debugging.lines or debugging.status != 0:
        return f"with the port asked: status {debugging.status}, {[l for l in debugging.lines if l.startswith('browser-')]}"
    if any(line in debugging.lines for line in off) or not debugging.answer(1):
        return "the debugging run has the player's settings or no answer"
    return None


SWITCHES = ["KY_WEBVIEW2_LOADER_FILE", "KY_WEBVIEW2_DEBUG_PORT", "KY_WINDOW_MESSAGES_FILE", "KY_WEBVIEW2_START_SECONDS"]


def switches_in(path):
    data = path.read_bytes()
    return [s for s in SWITCHES if s.encode("ascii") in data or s.encode("utf-16-le") in data]


def case_switches_only_in_test_copy():
    shipped = {name: switches_in(pathlib.Path(options.programs) / name) for name in ("ky-installer.exe", "ky-uninstaller.exe")}
    if any(shipped.values()):
        return f"switches in what a player runs: {shipped}"
    # The same search finds them where they are.
    found = switches_in(pathlib.Path(options.test_copy))
    return None if found == SWITCHES else f"the search finds only {found} in the test copy"


def case_runtime_rules():
    bad = [line for run in (main, browser, debugging, reloaded, aborted, uninstaller, scaled, *start_runs.values()) for line in run.lines
           if line.split(" ")[0] in ("wrong-thread", "nested-loop", "unimplemented", "timeout", "unknown-action",
                                     "second-handler", "handler-held", "stream-held")]
    if bad:
        return f"{bad[:5]}"
    return None if main.lines[-1:] == ["controller-closed"] or "script-end" in main.lines else "the script did not end"


cases = [
    ("the view set up: transparent, one filter, every handler, the bridge before the page, shown once it is there",
     case_setup),
    ("a command answered", case_answered),
    ("an unknown command's error; a call without its message refused", case_unknown),
    ("messages from other origins not answered", case_origins),
    ("assets: the embedded bytes, typed, with the content policy", case_assets),
    ("unknown assets 404 with the content policy; other hosts never reach the window", case_missing_assets),
    ("navigation elsewhere cancelled, the page's own allowed", case_navigation),
    ("new windows blocked", case_new_window),
    ("a render process that died or hung reloads the page", case_render),
    ("a second start raises the minimised window", case_raise),
    ("a background command's events before its answer, on the window's thread", case_events_before_answer),
    ("the window's installation equals kyctl.exe install's", case_same_installation),
    ("close ends the loop with status 0", case_closed),
    ("a browser process that exited: the message, status 1", case_browser_gone),
    ("the page gets the keyboard at start, on activation and restore, and back when tabbed out of", case_focus),
    ("the window sized by the view's scale (DPI times text size), within the work area", case_scaled),
    ("a page reloaded during an installation finds it, a second start is refused, no stale answer",
     case_reloaded_during_installation),
    ("abort_app ends the process after the runtime's handler has returned", case_abort_after_handler),
    ("each start step failing or never completing: told in Spanish, status 1", case_start_failures),
    ("the uninstaller's data removed after its browser process has exited", case_uninstaller_data_removed),
    ("no context menu, developer tools or browser keys; the debugging port only when a test asks", case_release_settings),
    ("the test switches are in the test copy only, never in the programs a player runs", case_switches_only_in_test_copy),
    ("every call on the window's thread, no nested loop in a handler, nothing unanswered, no handler or answer held",
     case_runtime_rules),
]
failures = 0
for title, check in cases:
    try:
        problem = check()
    except Exception as error:  # a case that cannot read its section fails, the rest still run
        problem = f"{type(error).__name__}: {error}"
    print(("ok   - " if problem is None else "FAIL - ") + title + ("" if problem is None else f": {problem}"))
    failures += problem is not None
print(f"{len(cases) - failures} of {len(cases)} window cases pass (transcripts in {work})")
sys.exit(1 if failures else 0)
