#!/usr/bin/env python3
"""The package transfer on a bad line, host against Windows: every row of the
table is played by the scripted server (tests/support/fault_server.py) once
for the host's `kyctl fetch` and once for `kyctl.exe fetch` under Wine, and
the two runs must end alike: exit status, the failure text, the requests the
server received, and what is left on disk (the package, or the partial
file's size).

    transfer_differential.py HOST_KYCTL WINDOWS_KYCTL CA_DIR WORK_DIR DRIVE_C

CA_DIR holds ca.pem, server.pem and server.key for localhost; the CA must be
trusted by the Wine prefix already. Prints one line per row; exit status 1
when any row differs or a row's own expectation fails.
"""
import json
import os
import random
import shutil
import subprocess
import sys
from pathlib import Path

host_kyctl, windows_kyctl, ca_dir, work, drive = sys.argv[1:6]
ca_dir, work, drive = Path(ca_dir), Path(work), Path(drive)
server = Path(__file__).resolve().parents[1] / "support" / "fault_server.py"

# name, package size, partial bytes on disk, the server's script, what the
# run must end with ("" for a complete package, else the failure's start).
ROWS = [
    ("FreshDownload", 5000, 0, [{"serve": True}, {"serve": True}], ""),
    ("ResumesFromThePartialFile", 5000, 1234, [{"serve": True}, {"serve": True}], ""),
    ("ServerIgnoresTheRange", 5000, 1000,
     [{"serve": True}, {"status": 200, "slice": [0, 5000], "content_length": True}], ""),
    ("BodyBreaksOffThenContinues", 1000, 0,
     [{"serve": True}, {"status": 200, "slice": [0, 1000], "content_length": True, "close_after": 300},
      {"serve": True}], ""),
    ("BodyStallsThenContinues", 1000, 0,
     [{"serve": True}, {"status": 200, "slice": [0, 1000], "content_length": True, "stall_after": 300},
      {"serve": True}], ""),
    ("HeadRefused", 1000, 0, [{"status": 405, "times": 2}, {"serve": True, "times": -1}], None),
    ("RangeOfAnotherTotal", 1000, 100,
     [{"serve": True}, {"status": 206, "headers": {"Content-Range": "bytes 100-999/2000"}, "slice": [100, 1000]}],
     "El servidor respondió con un Content-Range inválido"),
    ("ForbiddenOnResume", 1000, 100, [{"serve": True}, {"status": 403}], None),
    ("ResumeRefused", 1000, 100, [{"serve": True}, {"status": 416}],
     "El servidor rechazó la reanudación con HTTP 416."),
    ("NotFound", 1000, 0, [{"status": 404, "times": -1}], None),
    ("MoreBytesThanTheSize", 1000, 0, [{"serve": True}, {"status": 200, "body_bytes": 1500}],
     "La descarga excedió el tamaño informado por el servidor."),
]
# Short waits, the same on both sides, so that no row sits through real ones.
WAITS = ["--wait", "retry=20", "--wait", "silence=1500", "--wait", "head=3000", "--wait", "pause=20"]


def play(name, size, partial, answers, windows):
    side = "windows" if windows else "host"
    folder = work / side / name
    shutil.rmtree(folder, ignore_errors=True)
    folder.mkdir(parents=True)
    random.seed(name)
    package = bytes(random.getrandbits(8) for _ in range(size))
    (folder / "paquete").write_bytes(package)
    (folder / "script.json").write_text(json.dumps(answers))
    record = folder / "record.jsonl"
    target = (drive / "transfer" / name) if windows else (folder / "destino")
    shutil.rmtree(target, ignore_errors=True)
    target.mkdir(parents=True)
    if partial:
        (target / "cliente.tar.zst.part").write_bytes(package[:partial])
    fault = subprocess.Popen(
        [sys.executable, str(server), "--cert", str(ca_dir / "server.pem"), "--key", str(ca_dir / "server.key"),
         "--package", str(folder / "paquete"), "--scenario", str(folder / "script.json"), "--record", str(record)],
        stdout=subprocess.PIPE, text=True)
    try:
        port = int(fault.stdout.readline().split()[1])
        url = f"https://localhost:{port}/cliente.tar.zst"
        if windows:
            command = ["wine", windows_kyctl, "fetch", "--target", f"C:\\transfer\\{name}", "--url", url] + WAITS
            env = dict(os.environ)
        else:
            command = [host_kyctl, "fetch", "--target", str(target), "--url", url] + WAITS
            env = dict(os.environ, SSL_CERT_FILE=str(ca_dir / "ca.pem"))
        run = subprocess.run(command, env=env, capture_output=True, text=True, errors="replace", timeout=300)
    finally:
        fault.kill()
        fault.wait()
    failure = [line for line in run.stderr.splitlines() if line.startswith("kyctl: ")]
    requests = []
    for line in record.read_text().splitlines():
        entry = json.loads(line)
        if "request" in entry:
            ranges = entry["headers"].get("Range") or entry["headers"].get("range")
            requests.append(entry["method"] + (" " + ranges if ranges else ""))
    got = target / "cliente.tar.zst"
    part = target / "cliente.tar.zst.part"
    return {
        "status": run.returncode,
        "failure": failure[-1][len("kyctl: "):] if failure else "",
        "requests": requests,
        "package": got.is_file() and got.read_bytes() == package,
        "partial": part.stat().st_size if part.is_file() else None,
    }


differ = 0
for name, size, partial, answers, expected in ROWS:
    host = play(name, size, partial, answers, False)
    windows = play(name, size, partial, answers, True)
    problems = []
    for key in ("status", "requests", "package", "partial"):
        if host[key] != windows[key]:
            problems.append(f"{key}: host {host[key]!r}, Windows {windows[key]!r}")
    # The top-level text is the product's own; what follows a colon may be the
    # TLS library's or the system's words, which differ between the two.
    if host["failure"].split(":")[0] != windows["failure"].split(":")[0]:
        problems.append(f"failure: host {host['failure']!r}, Windows {windows['failure']!r}")
    if expected == "" and not (host["status"] == 0 and host["package"]):
        problems.append(f"the host did not complete: {host['failure']!r}")
    if expected and not host["failure"].startswith(expected):
        problems.append(f"the host failed otherwise: {host['failure']!r}")
    print(("differ " if problems else "same   ") + f"{name}: status {windows['status']}, "
          f"{len(windows['requests'])} requests" + "".join("\n    " + p for p in problems))
    differ += bool(problems)
sys.exit(1 if differ else 0)
