#!/usr/bin/env python3
"""Writes the seed corpora of the fuzz targets into fuzz/corpus/<target>/.

The seeds are small and cover the shapes each target must handle: for the
merge, well-formed WADs and WADs whose header or directory is hostile; for
response files, line ends, Ctrl-Z, NULs and long lines; for specifiers, the
forms of the grammar; for copies, the choices of random merges (random
bytes, and none: every choice its first).  Run it again after changing it; the files it writes
are kept with the sources.
"""
import os
import random
import shutil
import struct
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "tests"))
from wadlib import raw_wad as wad  # noqa: E402


def merge_seeds():
    seeds = {}
    seeds["empty_directory.wad"] = wad([])
    seeds["one_entry.wad"] = wad([(12, 5, b"LUMP")], data=b"hello")
    sprites = b"AAAA" + b"BBBBBB"
    seeds["markers.wad"] = wad(
        [(12, 0, b"S_START"), (12, 4, b"SPRA0"), (16, 6, b"SPRB0"), (22, 0, b"S_END")], data=sprites)
    seeds["shared_data.wad"] = wad([(12, 3, b"ONE"), (12, 3, b"TWO")], data=b"xyz")
    seeds["iwad.wad"] = wad([(12, 2, b"E1M1")], ident=b"IWAD", data=b"hi")
    seeds["other_ident.wad"] = wad([(12, 1, b"X")], ident=b"ZWAD", data=b"!")
    seeds["full_names.wad"] = wad([(12, 1, b"ABCDEFGH"), (13, 1, b"AB\0CDEFG")], data=b"12")
    seeds["lower_names.wad"] = wad([(12, 2, b"e1m1"), (14, 0, b"s_start")], data=b"ab")
    seeds["negative_count.wad"] = wad([], count=-5)
    seeds["min_count.wad"] = wad([], count=-2**31)
    seeds["count_max_two_entries.wad"] = wad([(12, 1, b"A"), (13, 1, b"B")], count=2**31 - 1, data=b"ab")
    seeds["count_max_no_directory.wad"] = wad([], count=2**31 - 1, dir_offset=100000)
    seeds["dir_offset_0.wad"] = wad([], count=1, dir_offset=0)
    # The directory at 11 takes the last byte of the header as the low byte
    # of the first entry's offset.
    seeds["dir_offset_11.wad"] = (b"PWAD" + struct.pack("<ii", 1, 11) + b"\0\0\0"
                                  + struct.pack("<i8s", 4, b"ELEVEN"))
    seeds["dir_at_end.wad"] = wad([], count=1)
    seeds["dir_past_end.wad"] = wad([], count=1, dir_offset=4000)
    seeds["dir_negative.wad"] = wad([], count=1, dir_offset=-12)
    seeds["dir_negative_empty.wad"] = wad([], count=0, dir_offset=-1)
    seeds["entry_past_end.wad"] = wad([(12, 100, b"LONG")], data=b"short")
    seeds["entry_offset_past_end.wad"] = wad([(5000, 1, b"FAR")])
    seeds["entry_offset_negative.wad"] = wad([(-4, 4, b"NEG")], data=b"abcd")
    seeds["entry_overflow.wad"] = wad([(2**31 - 16, 32, b"WRAP")])
    seeds["entry_too_large.wad"] = wad([(16, 2**31 - 8, b"BIG")])
    seeds["entry_chunked.wad"] = wad([(12, 70000, b"CHUNKS")], data=b"c" * 64)
    seeds["negative_size.wad"] = wad([(12, -7, b"NEG"), (12, 3, b"AFTER")], data=b"abc")
    seeds["negative_size_offset.wad"] = wad([(-1, -1, b"BOTH")])
    seeds["marker_wild_offset.wad"] = wad([(-100, 0, b"M1"), (2**31 - 1, 0, b"M2")])
    seeds["many_entries.wad"] = wad([(12 + i, 1, b"E%02d" % i) for i in range(60)], data=bytes(range(60)))
    seeds["not_wad_11_bytes"] = b"PWAD\0\0\0\0\x0c\0\0"
    seeds["not_wad_lower"] = b"pwad" + struct.pack("<ii", 0, 12)
    seeds["not_wad_nul"] = b"PWA\0" + struct.pack("<ii", 0, 12)
    seeds["empty_file"] = b""
    seeds["text_file"] = b"just some text\n"
    return seeds


def respfile_seeds():
    return {
        "lf": b"e1m1.wad\nmy.lmp@DEMO1\n@S_START\n*.spr\n@S_END\n",
        "crlf": b"a.lmp\r\nb.lmp@B\r\n",
        "no_last_lf": b"one\ntwo",
        "ctrl_z": b"kept\n\x1adropped\n",
        "ctrl_z_mid_line": b"ab\x1acd\n",
        "empty": b"",
        "blank_lines": b"\n\n\r\n",
        "only_cr": b"\r\r\r",
        "nul_in_line": b"a\0b\nc\n",
        "trailing_blank": b"a.lmp \n@X \n",
        "long_line": b"d" * 300 + b".lmp\nnext\n",
        "line_79_80": b"e" * 79 + b"\n" + b"f" * 80 + b"\n",
        "cr_split": b"x\r" * 200 + b"\n",
        "utf8_mark": b"\xef\xbb\xbfa.lmp\r\n@B\n",
        "utf16_le": "\ufeff@A\r\ncaf\u00e9.lmp\r\n\U0001f600\n".encode("utf-16-le"),
        "utf16_be": "\ufeff@A\n\u041a\u0d0a\n".encode("utf-16-be"),
        "utf16_odd": b"\xff\xfe@\x00\x00\xd8A",  # an unpaired surrogate, a last odd byte
    }


def args_seeds():
    specifiers = [
        b"e1m1.wad", b"my.lmp@DEMO1", b"@S_START", b"@", b"a.lmp@B@C", b"@ABCDEFGHIJ",
        b"*.lmp@LONGNAME12", b"e1m1.wad@", b"maps\\e1m?.wad", b"-x.lmp", b"@12345678", b"@123456789",
        b"de.mo@de.mo", b"%s%n@%x",
    ]
    seeds = {"arg_%02d" % i: s for i, s in enumerate(specifiers)}
    # Several specifiers in one input share the name buffer.
    seeds["sequence"] = b"\0".join([b"@FIRST", b"plain.lmp", b"", b"x@", b"@LAST"])
    return seeds


def copy_seeds():
    seeds = {"no_choices": b""}
    for i in range(8):
        seeds["choices_%d" % i] = random.Random(1900 + i).randbytes(2048)
    return seeds


def main():
    root = os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus")
    for target, seeds in (("merge", merge_seeds()), ("respfile", respfile_seeds()), ("args", args_seeds()),
                          ("copy", copy_seeds())):
        directory = os.path.join(root, target)
        shutil.rmtree(directory, ignore_errors=True)
        os.makedirs(directory)
        for name, data in seeds.items():
            assert len(data) <= 4096, name
            with open(os.path.join(directory, name), "wb") as f:
                f.write(data)
        print("%s: %d seeds" % (target, len(seeds)))
    return 0


if __name__ == "__main__":
    sys.exit(main())
