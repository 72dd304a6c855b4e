"""WAD images for the project's scripts: the test scripts, the fuzz seed
makers and tables, the benchmark.  One module, so that every script builds
and reads WADs the same way.

A WAD is a 12-byte header (ident, entry count, directory offset), the
lumps' data, and a directory of 16-byte entries (offset, size, 8-byte
name), all little-endian and signed 32-bit.
"""
import struct

HEADER_BYTES = 12
ENTRY_BYTES = 16


def name8(name):
    """The 8 bytes of an entry name: NAME (str or bytes) cut or NUL-padded."""
    raw = name.encode() if isinstance(name, str) else name
    return raw[:8].ljust(8, b"\0")


def header(count, dir_offset, ident=b"PWAD"):
    return ident + struct.pack("<ii", count, dir_offset)


def directory_entry(offset, size, name):
    return struct.pack("<ii", offset, size) + name8(name)


def wad_image(entries, ident=b"PWAD", directory_first=False):
    """A well-formed WAD of (name, data) ENTRIES: their data back to back
    from offset 12, then the directory (or the directory first)."""
    position = HEADER_BYTES + (ENTRY_BYTES * len(entries) if directory_first else 0)
    body, directory = b"", b""
    for name, data in entries:
        directory += directory_entry(position, len(data), name)
        body += data
        position += len(data)
    dir_offset = HEADER_BYTES if directory_first else position
    head = header(len(entries), dir_offset, ident)
    return head + (directory + body if directory_first else body + directory)


def raw_wad(entries, data=b"", count=None, dir_offset=None, ident=b"PWAD", tail=b""):
    """A WAD as given, hostile or not: the header, DATA, the directory of
    (offset, size, name) ENTRIES, then TAIL.  COUNT and DIR_OFFSET default
    to the entries' number and the place right after the data."""
    count = len(entries) if count is None else count
    dir_offset = HEADER_BYTES + len(data) if dir_offset is None else dir_offset
    return header(count, dir_offset, ident) + data + b"".join(directory_entry(*e) for e in entries) + tail


def pattern_bytes(n, seed):
    """N bytes that differ with their offset and SEED, so that a piece copied
    from the wrong place shows."""
    return bytes((i * seed + (i >> 8) + 3) % 256 for i in range(n))
