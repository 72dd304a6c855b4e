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


def read_wad(data):
    """The ident and directory of the WAD image DATA: (ident, [(name,
    offset, size)]), names as str cut at their first NUL (bytes past 0x7f
    read as Latin-1).  ValueError when DATA is too short for its header or
    directory, or a lump of some bytes lies outside it (an empty one, as a
    marker, may point anywhere)."""
    if len(data) < HEADER_BYTES:
        raise ValueError("a WAD is at least %d bytes, this is %d" % (HEADER_BYTES, len(data)))
    ident, count, dir_offset = struct.unpack_from("<4sii", data, 0)
    if count < 0 or dir_offset < 0 or dir_offset + ENTRY_BYTES * count > len(data):
        raise ValueError("the directory (%d entries at %d) lies outside the %d bytes" % (count, dir_offset, len(data)))
    entries = []
    for i in range(count):
        offset, size, raw = struct.unpack_from("<ii8s", data, dir_offset + ENTRY_BYTES * i)
        if size < 0 or (size > 0 and (offset < 0 or offset + size > len(data))):
            raise ValueError("entry %d's lump (%d bytes at %d) lies outside the %d bytes"
                             % (i, size, offset, len(data)))
        entries.append((raw.split(b"\0", 1)[0].decode("latin-1"), offset, size))
    return ident, entries


def lump_index(entries, name, start=0, stop=None):
    """The index of the last entry named NAME among ENTRIES[START:STOP] (the
    one engines use), or None."""
    stop = len(entries) if stop is None else stop
    for i in range(stop - 1, start - 1, -1):
        if entries[i][0] == name:
            return i
    return None


def lump_data(data, entries, name, start=0, stop=None):
    """The bytes of the last lump named NAME among ENTRIES[START:STOP] of
    the WAD image DATA; KeyError when there is none."""
    i = lump_index(entries, name, start, stop)
    if i is None:
        raise KeyError(name)
    _, offset, size = entries[i]
    return data[offset:offset + size]
