#!/usr/bin/env python3
"""Writes the lower-case mapping and the Cased / Case_Ignorable ranges used by
ky::unicode_lower, and the ranges of graphic code points used by the host
name mapping, as a C++ source file."""
import sys
from pathlib import Path

ucd, out = Path(sys.argv[1]), Path(sys.argv[2])

lower = []
for line in (ucd / "UnicodeData.txt").read_text(encoding="utf-8").splitlines():
    fields = line.split(";")
    if fields[13]:
        lower.append((int(fields[0], 16), int(fields[13], 16)))


def graphic():
    """Assigned code points other than controls, surrogates, private use and
    separators, as merged inclusive ranges."""
    points = []
    first = None
    for line in (ucd / "UnicodeData.txt").read_text(encoding="utf-8").splitlines():
        fields = line.split(";")
        code, name, category = int(fields[0], 16), fields[1], fields[2]
        if name.endswith(", First>"):
            first = code
            continue
        start = first if name.endswith(", Last>") else code
        first = None
        if category in ("Cc", "Cs", "Co", "Zs", "Zl", "Zp"):
            continue
        points.append((start, code))
    merged = []
    for a, b in sorted(points):
        if merged and a <= merged[-1][1] + 1:
            merged[-1] = (merged[-1][0], max(b, merged[-1][1]))
        else:
            merged.append((a, b))
    return merged


def ranges(prop):
    found = []
    for line in (ucd / "DerivedCoreProperties.txt").read_text(encoding="utf-8").splitlines():
        line = line.split("#")[0].strip()
        if not line:
            continue
        cps, name = [part.strip() for part in line.split(";")[:2]]
        if name != prop:
            continue
        first, _, last = cps.partition("..")
        found.append((int(first, 16), int(last or first, 16)))
    found.sort()
    return found


def table(name, rows):
    body = ",\n".join(f"    {{0x{a:X}, 0x{b:X}}}" for a, b in rows)
    return f"extern const CodePair {name}[] = {{\n{body}\n}};\nextern const std::size_t {name}_size = {len(rows)};\n"


out.parent.mkdir(parents=True, exist_ok=True)
out.write_text(
    "// Generated from the Unicode character database. Do not edit.\n"
    "#include \"common/unicode_tables.h\"\n\nnamespace ky::unicode_tables {\n\n"
    + table("lower_mapping", sorted(lower))
    + table("cased_ranges", ranges("Cased"))
    + table("case_ignorable_ranges", ranges("Case_Ignorable"))
    + table("graphic_ranges", graphic())
    + "\n}  // namespace ky::unicode_tables\n",
    encoding="utf-8",
)
