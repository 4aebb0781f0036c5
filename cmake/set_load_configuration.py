#!/usr/bin/env python3
"""Points a PE32+ program's load-configuration directory at its
_load_config_used record, which GNU ld 2.40 does not do by itself.

usage: set_load_configuration.py NM PROGRAM.exe
"""
import struct
import subprocess
import sys

LOAD_CONFIG_ENTRY = 10


def main(nm, program):
    data = bytearray(open(program, 'rb').read())
    header = struct.unpack_from('<I', data, 0x3c)[0]
    optional = header + 24
    if struct.unpack_from('<H', data, optional)[0] != 0x20b:
        sys.exit(f'{program}: not a PE32+ program')
    image_base = struct.unpack_from('<Q', data, optional + 24)[0]
    symbols = subprocess.run([nm, program], capture_output=True, text=True, check=True).stdout
    found = [int(line.split()[0], 16) for line in symbols.splitlines() if line.endswith(' _load_config_used')]
    if len(found) != 1:
        sys.exit(f'{program}: no single _load_config_used symbol')
    rva = found[0] - image_base
    sections = optional + struct.unpack_from('<H', data, header + 20)[0]
    for i in range(struct.unpack_from('<H', data, header + 6)[0]):
        virtual_size, address, raw_size, raw_at = struct.unpack_from('<IIII', data, sections + 40 * i + 8)
        if address <= rva < address + min(virtual_size, raw_size):
            size = struct.unpack_from('<I', data, raw_at + rva - address)[0]
            break
    else:
        sys.exit(f'{program}: _load_config_used lies in no section with data')
    struct.pack_into('<II', data, optional + 112 + 8 * LOAD_CONFIG_ENTRY, rva, size)
    open(program, 'wb').write(data)


if __name__ == '__main__':
    main(*sys.argv[1:])
