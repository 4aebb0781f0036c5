#!/usr/bin/env python3
"""Writes a header of stub classes for WebView2 interfaces, read from the
SDK's WebView2.h at build time: for each interface named, a class deriving
from it that overrides every method of the interface and of its bases (but
IUnknown's) with a call to double_unimplemented(). The loader double derives
its objects from these and overrides only what the window uses, so a method
the window starts calling later shows up in the transcript instead of as a
crash.

  stub_interfaces.py WebView2.h OUT.h INTERFACE...
"""
import re
import sys

header_path, out_path, *names = sys.argv[1:]
source = open(header_path, encoding="utf-8", errors="replace").read()

# The C++ declarations only (the header repeats each interface as a C vtable).
declaration = re.compile(
    r'MIDL_INTERFACE\("[0-9a-fA-F-]+"\)\s*(\w+)\s*:\s*public\s+(\w+)\s*\{\s*public:(.*?)\n    \};', re.S)
method = re.compile(r'virtual\s+(?:/\*.*?\*/\s*)?HRESULT\s+STDMETHODCALLTYPE\s+(\w+)\s*\((.*?)\)\s*=\s*0;', re.S)
comment = re.compile(r'/\*.*?\*/', re.S)

interfaces = {}
for found in declaration.finditer(source):
    name, base, body = found.groups()
    methods = []
    for m in method.finditer(body):
        params = " ".join(comment.sub("", m.group(2)).split())
        methods.append((m.group(1), "" if params == "void" else params))
    interfaces[name] = (base, methods)


def chain(name):
    """The methods of `name` and its bases, bases first."""
    if name == "IUnknown":
        return []
    if name not in interfaces:
        sys.exit(f"stub_interfaces: {name} is not in {header_path}")
    base, methods = interfaces[name]
    return chain(base) + methods


def unnamed(params):
    # Parameter names dropped: the stubs use none of them.
    if not params:
        return ""
    out = []
    for param in params.split(","):
        words = param.strip().split()
        last = words[-1]
        stars = len(last) - len(last.lstrip("*"))
        ident = last.lstrip("*")
        if len(words) > 1 and re.fullmatch(r"\w+", ident):
            out.append(" ".join(words[:-1]) + "*" * stars)
        else:
            out.append(param.strip())
    return ", ".join(out)


lines = ["// Generated from WebView2.h by stub_interfaces.py. Do not edit.", "#pragma once", "",
         "#include <WebView2.h>", "", "namespace ky::loader_double {", "",
         "// Records a call the double has no answer for; E_NOTIMPL.",
         "HRESULT double_unimplemented(const char* method);", ""]
for name in names:
    lines.append(f"class Stub{name} : public {name} {{")
    lines.append(" public:")
    seen = set()
    for method_name, params in chain(name):
        if method_name in seen:
            continue
        seen.add(method_name)
        lines.append(f"  HRESULT STDMETHODCALLTYPE {method_name}({unnamed(params)}) override {{")
        lines.append(f'    return double_unimplemented("{name}::{method_name}");')
        lines.append("  }")
    lines.append("};")
    lines.append("")
lines.append("}  // namespace ky::loader_double")
open(out_path, "w", encoding="utf-8").write("\n".join(lines) + "\n")
