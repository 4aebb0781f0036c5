#!/usr/bin/env python3
"""Fails on a Windows program that would look for a DLL beside itself.

Reads each program's import directory, delay-import directory and load
configuration. A DLL it names is safe when it is a KnownDLL (Windows maps
those from System32 whatever the folder) or, for the imports resolved at
start, when the load configuration's DependentLoadFlags asks for System32
only (LOAD_LIBRARY_SEARCH_SYSTEM32). Anything else would be taken from the
program's own folder first: a DLL of that name in Downloads would run in it.

usage: check_imports.py PROGRAM.exe...
"""
import struct
import sys

# HKLM\\SYSTEM\\CurrentControlSet\\Control\\Session Manager\\KnownDLLs of
# Windows 10 and 11 (x64), plus ntdll, which every process maps first.
KNOWN_DLLS = {
    'advapi32.dll', 'clbcatq.dll', 'combase.dll', 'comdlg32.dll', 'coml2.dll', 'difxapi.dll', 'gdi32.dll',
    'gdiplus.dll', 'imagehlp.dll', 'imm32.dll', 'kernel32.dll', 'msctf.dll', 'msvcrt.dll', 'normaliz.dll',
    'nsi.dll', 'ole32.dll', 'oleaut32.dll', 'psapi.dll', 'rpcrt4.dll', 'sechost.dll', 'setupapi.dll',
    'shcore.dll', 'shell32.dll', 'shlwapi.dll', 'user32.dll', 'wldap32.dll', 'ws2_32.dll', 'ntdll.dll',
}
LOAD_LIBRARY_SEARCH_SYSTEM32 = 0x800
DEPENDENT_LOAD_FLAGS_AT = 78  # in IMAGE_LOAD_CONFIG_DIRECTORY64


class Image:
    def __init__(self, path):
        self.data = open(path, 'rb').read()
        header = struct.unpack_from('<I', self.data, 0x3c)[0]
        if self.data[header:header + 4] != b'PE\0\0':
            raise ValueError('not a PE image')
        optional = header + 24
        if struct.unpack_from('<H', self.data, optional)[0] != 0x20b:
            raise ValueError('not PE32+')
        count = struct.unpack_from('<I', self.data, optional + 108)[0]
        self.directories = [struct.unpack_from('<II', self.data, optional + 112 + 8 * i) for i in range(count)]
        sections = optional + struct.unpack_from('<H', self.data, header + 20)[0]
        self.sections = [struct.unpack_from('<IIII', self.data, sections + 40 * i + 8)
                         for i in range(struct.unpack_from('<H', self.data, header + 6)[0])]

    def offset(self, rva):
        for virtual_size, address, raw_size, raw_at in self.sections:
            if address <= rva < address + max(virtual_size, raw_size):
                return raw_at + rva - address
        raise ValueError(f'RVA {rva:#x} in no section')

    def directory(self, index):
        return self.directories[index] if index < len(self.directories) else (0, 0)

    def text(self, rva):
        at = self.offset(rva)
        return self.data[at:self.data.index(b'\0', at)].decode('ascii')

    def names(self, index, entry_size, name_field):
        rva, size = self.directory(index)
        names = []
        if not rva:
            return names
        at = self.offset(rva)
        while True:
            entry = self.data[at:at + entry_size]
            if entry == b'\0' * entry_size:
                return names
            names.append(self.text(struct.unpack_from('<I', entry, name_field)[0]))
            at += entry_size

    def imports(self):
        return self.names(1, 20, 12)  # IMAGE_IMPORT_DESCRIPTOR.Name

    def delay_imports(self):
        return self.names(13, 32, 4)  # IMAGE_DELAYLOAD_DESCRIPTOR.DllNameRVA

    def dependent_load_flags(self):
        rva, size = self.directory(10)
        if not rva:
            return None
        at = self.offset(rva)
        record_size = struct.unpack_from('<I', self.data, at)[0]
        if min(size, record_size) < DEPENDENT_LOAD_FLAGS_AT + 2:
            return None
        return struct.unpack_from('<H', self.data, at + DEPENDENT_LOAD_FLAGS_AT)[0]


def check(path):
    image = Image(path)
    flags = image.dependent_load_flags()
    system32_only = flags is not None and flags & LOAD_LIBRARY_SEARCH_SYSTEM32 != 0
    imports = image.imports()
    delayed = image.delay_imports()
    beyond = [name for name in imports if name.lower() not in KNOWN_DLLS]
    uncovered = [] if system32_only else beyond
    uncovered += [name + ' (delay-loaded)' for name in delayed if name.lower() not in KNOWN_DLLS]
    print(f'{path}: {len(imports)} imports, {len(delayed)} delay-loaded; beyond the KnownDLLs: '
          f'{", ".join(beyond) or "none"}; DependentLoadFlags: '
          f'{"none" if flags is None else hex(flags)}')
    if uncovered:
        print(f'{path}: would look beside itself for {", ".join(uncovered)}')
    return not uncovered


def main(paths):
    results = [check(path) for path in paths]
    return 0 if paths and all(results) else 1


if __name__ == '__main__':
    sys.exit(main(sys.argv[1:]))
