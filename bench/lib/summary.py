#!/usr/bin/env python3
"""One table of the benchmark figures, read from the suites' logs.

    bench/lib/summary.py LOG_DIR NAME...

Each suite printed its own figures into LOG_DIR/NAME.log (and the Google
Benchmark suites also into LOG_DIR/NAME.json); this reads those figures as
the suites printed them and measures nothing itself. A suite whose log has
no figures (it failed, or was not run) gets one row saying so.
"""
import json
import re
import sys
from pathlib import Path

NUMBER = r"([0-9]+(?:\.[0-9]+)?)"


def figure(pattern, text, group=1):
    match = re.search(pattern, text, re.MULTILINE)
    return match.group(group) if match else None


def row_figures(label, text):
    """The numbers printed after LABEL at the start of a table row."""
    match = re.search(r"^\s*" + re.escape(label) + r"((?:\s+" + NUMBER + r")+)\s*$", text, re.MULTILINE)
    return match.group(1).split() if match else None


def seconds(value):
    return None if value is None else f"{float(value):.2f} s"


def mib(value):
    return None if value is None else f"{float(value):.1f} MiB"


class Row:
    def __init__(self, suite, measure, ours=None, theirs=None, ratio=None, target="", peak_ours=None, peak_theirs=None):
        self.cells = [suite, measure, ours, theirs, ratio, target, peak_ours, peak_theirs]


def transfer(text):
    k, c = row_figures("kyctl", text), row_figures("curl", text)
    ratio = figure(r"^ratio kyctl/curl: " + NUMBER, text)
    if not (k and c and ratio):
        return []
    # tool: seconds, MB/s, cpu seconds, peak RSS MiB
    return [Row("transfer", "1 GiB download: kyctl fetch / curl", seconds(k[0]), seconds(c[0]), ratio, "<= 1.10",
                mib(k[3]), mib(c[3]))]


def extract(text):
    rows = []
    # One section per package: "1 GiB package: ..." then its tools and ratios.
    for label, section in re.findall(r"^(\d+ GiB) package:.*?\n(.*?)(?=^\d+ GiB package:|\Z)", text,
                                     re.MULTILINE | re.DOTALL):
        k, b, g = (row_figures(tool, section) for tool in ("kyctl", "bsdtar", "gnutar"))
        to_bsdtar = figure(r"^\s*kyctl / bsdtar\s+" + NUMBER, section)
        to_gnutar = figure(r"^\s*kyctl / GNU tar\s+" + NUMBER, section)
        if k and b and to_bsdtar:
            rows.append(Row("extract", f"{label} unpack: kyctl extract / bsdtar", seconds(k[0]), seconds(b[0]),
                            to_bsdtar, "", mib(k[1]), mib(b[1])))
        if k and g and to_gnutar:
            rows.append(Row("extract", f"{label} unpack: kyctl extract / GNU tar", seconds(k[0]), seconds(g[0]),
                            to_gnutar, "", mib(k[1]), mib(g[1])))
    return rows


def install(text):
    k, b = row_figures("kyctl install", text), row_figures("curl -o + bsdtar -xf", text)
    ratio = figure(r"^ratio kyctl install / \(curl \+ bsdtar\): " + NUMBER, text)
    if not (k and b and ratio):
        return []
    # side: seconds, cpu seconds, peak RSS MiB
    rows = [Row("install", "1 GiB install: kyctl / curl -o + bsdtar -xf", seconds(k[0]), seconds(b[0]), ratio, "",
                mib(k[2]), mib(b[2]))]
    s = row_figures("kyctl install + SHA-256", text)
    pinned = figure(r"^ratio kyctl install with SHA-256 / without: " + NUMBER, text)
    if s and pinned:
        # The tool here is kyctl itself without the digest.
        rows.append(Row("install", "1 GiB install: with packageSha256 / without", seconds(s[0]), seconds(k[0]), pinned,
                        "<= 1.05", mib(s[2]), mib(k[2])))
    return rows


# The Windows suite's comparisons: the measure's name, the printed ratio's
# text, and the rows of the program and of what it is compared with.
WINDOWS_COMPARISONS = [
    ("unpack: kyctl.exe under Wine / host kyctl extract", "kyctl.exe under Wine / host kyctl",
     "kyctl.exe (Wine)", "kyctl (host)"),
    ("fetch: kyctl.exe under Wine / host kyctl fetch", "kyctl.exe fetch under Wine / host kyctl fetch",
     "kyctl.exe fetch (Wine)", "kyctl fetch (host)"),
    ("fetch: kyctl.exe under Wine / curl -o", "kyctl.exe fetch under Wine / curl -o",
     "kyctl.exe fetch (Wine)", "curl -o (host)"),
    ("install: kyctl.exe under Wine / host kyctl install", "kyctl.exe install under Wine / host kyctl install",
     "kyctl.exe install (Wine)", "kyctl install (host)"),
]


def windows(text):
    rows = []
    for measure, ratio_text, ours_label, theirs_label in WINDOWS_COMPARISONS:
        ours, theirs = row_figures(ours_label, text), row_figures(theirs_label, text)
        ratio = figure(r"^\s*" + re.escape(ratio_text) + r"\s+" + NUMBER, text)
        if ours and theirs and ratio:
            rows.append(Row("windows", measure, seconds(ours[0]), seconds(theirs[0]), ratio, "", mib(ours[1]),
                            mib(theirs[1])))
    return rows


def uninstall(text):
    full = row_figures("kyctl uninstall (whole folder)", text)
    normal = row_figures("kyctl uninstall --keep-personal-files", text)
    rm = row_figures("rm -rf", text)
    whole_ratio = figure(r"^ratio whole folder / rm -rf: " + NUMBER, text)
    normal_ratio = figure(r"^ratio normal mode / rm -rf:\s+" + NUMBER, text)
    rows = []
    # side: seconds, cpu seconds, peak RSS MiB
    if full and rm and whole_ratio:
        rows.append(Row("uninstall", "whole folder: kyctl uninstall / rm -rf", seconds(full[0]), seconds(rm[0]),
                        whole_ratio, "<= 1.5", mib(full[2]), mib(rm[2])))
    if normal and rm and normal_ratio:
        rows.append(Row("uninstall", "recorded files: --keep-personal-files / rm -rf", seconds(normal[0]),
                        seconds(rm[0]), normal_ratio, "", mib(normal[2]), mib(rm[2])))
    return rows


def window(text):
    rows = []
    for mode in ("on", "off"):
        paint = figure(r"^accelerated compositing " + mode + r"\s+first paint: median " + NUMBER, text)
        if paint:
            rows.append(Row("window", f"first paint, compositing {mode}", seconds(paint)))
    return rows


def content(text):
    rows = []
    for level, size, time in re.findall(r"^publish/pack level (\d+): size " + NUMBER + " time " + NUMBER, text,
                                        re.MULTILINE):
        rows.append(Row("content", f"store / package size, level {level}", ratio=size, target="<= 1.05"))
        rows.append(Row("content", f"publish / pack time, level {level}", ratio=time, target="<= 1.20"))
    k, p = row_figures("kyctl install (content)", text), row_figures("kyctl install (package)", text)
    clean = figure(r"^clean content/package: " + NUMBER, text)
    if k and p and clean:
        rows.append(Row("content", "clean install: content / package path", seconds(k[0]), seconds(p[0]), clean,
                        "<= 1.05, <= 64 MiB", mib(k[1]), mib(p[1])))
    update = figure(r"^update sent/bound: " + NUMBER, text)
    if update:
        rows.append(Row("content", "update bytes / (new + 2 chunks per place + manifest)", ratio=update, target="<= 1"))
    repair = figure(r"^repair sent/bound: " + NUMBER, text)
    if repair:
        rows.append(Row("content", "repair bytes / damaged files' chunks", ratio=repair, target="<= 1"))
    verify = figure(r"^verify/sha256sum: " + NUMBER, text)
    if verify:
        rows.append(Row("content", "verify intact 1 GiB: kyctl / sha256sum", ratio=verify, target="<= 1"))
    return rows


def google_benchmark(name, log_dir):
    path = log_dir / f"{name}.json"
    if not path.is_file():
        return []
    peak = figure(r"^peak RSS " + NUMBER + " KiB", (log_dir / f"{name}.log").read_text(errors="replace"))
    rows = []
    for bench in json.loads(path.read_text()).get("benchmarks", []):
        if bench.get("error_occurred"):
            continue
        time = f"{bench['real_time']:.3g} {bench.get('time_unit', 'ns')}"
        rate = bench.get("items_per_second")
        measure = bench["name"] + (f" ({rate:,.0f}/s)" if rate else "")
        rows.append(Row(name, measure, time, peak_ours=mib(float(peak) / 1024) if peak else None))
    return rows


# The line suite's targets: kyctl fetch against one tool per line.
LINE_TARGETS = {"50 ms each way, 1 % loss": ("aria2c-x8", "<= 1.0"), "20 ms each way, 0.1 % loss": ("aria2c-x4", "<= 1.0"),
                "5 ms each way, 0 % loss, 100 MB/s": ("curl", "")}


def line(text):
    rows = []
    for label, section in re.findall(r"^\d+ MB over a line of (.*?), \d+ runs each.*?\n(.*?)(?=^\d+ MB over a line|\Z)",
                                     text, re.MULTILINE | re.DOTALL):
        tool, target = LINE_TARGETS.get(label, ("aria2c-x8", ""))
        k, t = row_figures("kyctl", section), row_figures(tool, section)
        ratio = figure(r"^ratio kyctl/" + re.escape(tool) + r": " + NUMBER, section)
        if k and t and ratio:
            rows.append(Row("line", f"{label}: kyctl fetch / {tool}", seconds(k[0]), seconds(t[0]), ratio, target,
                            mib(k[2]), mib(t[2])))
        inst, alone = row_figures("install", section), row_figures("fetch-package", section)
        whole = figure(r"^ratio kyctl install / download alone: " + NUMBER, section)
        if inst and alone and whole:
            rows.append(Row("line", f"{label}: kyctl install / its download alone", seconds(inst[0]), seconds(alone[0]),
                            whole, "<= 1.10", mib(inst[2]), mib(alone[2])))
    return rows


PARSERS = {"content": content, "line": line, "transfer": transfer, "extract": extract, "install": install, "uninstall": uninstall, "window": window,
           "windows": windows}


def main():
    log_dir = Path(sys.argv[1])
    rows = []
    for name in sys.argv[2:]:
        log = log_dir / f"{name}.log"
        text = log.read_text(errors="replace") if log.is_file() else ""
        found = PARSERS[name](text) if name in PARSERS else google_benchmark(name, log_dir)
        rows.extend(found or [Row(name, f"no figures: see {log}")])

    header = ["suite", "measure", "kyctl", "tool", "ratio", "target", "kyctl peak", "tool peak"]
    table = [header] + [[cell or "" for cell in row.cells] for row in rows]
    widths = [max(len(line[i]) for line in table) for i in range(len(header))]
    for line in table:
        print("  ".join(cell.ljust(width) for cell, width in zip(line, widths)).rstrip())
    print("ratio: kyctl's median wall time over the tool's, both measured in the same run; peak: largest resident set")


if __name__ == "__main__":
    main()
