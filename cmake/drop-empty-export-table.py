#!/usr/bin/env python3
"""GNU ld gives every DLL an export table, an empty one when nothing is exported. Loaders look at a
plugin's exports, and the plugin has none: this clears the export directory of a linked PE32+ file in
place and renames the empty .edata section, so the file has no export table at all. A file whose table
lists anything is left as it is, with an error."""
import struct
import sys

path = sys.argv[1]
data = bytearray(open(path, "rb").read())
pe = struct.unpack_from("<I", data, 0x3C)[0]
if data[pe:pe + 4] != b"PE\0\0":
    sys.exit(f"{path}: not a PE file")
sections, optional_size = struct.unpack_from("<H12xH", data, pe + 6)
optional = pe + 24
if struct.unpack_from("<H", data, optional)[0] != 0x20B:
    sys.exit(f"{path}: not a PE32+ file")
directory = optional + 112  # the data directories of a PE32+ optional header; the export table first
rva, size = struct.unpack_from("<II", data, directory)
for i in range(sections):
    header = optional + optional_size + 40 * i
    name = bytes(data[header:header + 8]).rstrip(b"\0")
    virtual_size, virtual_address, _, raw_offset = struct.unpack_from("<IIII", data, header + 8)
    if name != b".edata":
        continue
    if rva:
        at = raw_offset + rva - virtual_address
        functions, names = struct.unpack_from("<II", data, at + 20)
        if functions or names:
            sys.exit(f"{path}: exports {functions} functions; refusing to drop its export table")
    data[header:header + 8] = b".rdata\0\0"  # the section stays where it is: no gap in the image
struct.pack_into("<II", data, directory, 0, 0)
open(path, "wb").write(data)
