#!/usr/bin/env python3
"""Boundary table of hostile WAD files.

Each row builds one source WAD by hand and runs `lumpforge out.wad src.wad`
in a fresh directory that already holds an earlier out.wad.  The row states
the result the program must give: exit status, the lines on standard
output, the message on standard error, and either the complete output (its
exact bytes) or the earlier output left as it was with no hidden unfinished
file beside it; a failing row runs once more where there is no earlier
out.wad, and must leave none.  A run that hangs, crashes or allocates without bound fails
its row: it runs under a time limit, and the plain binary under a limit on
its address space.

usage: hostile_table.py [--sanitized] LUMPFORGE_BINARY
"""
import os
import re
import resource
import shutil
import struct
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "tests"))
from wadlib import directory_entry as entry, header, name8, raw_wad as wad, wad_image  # noqa: E402

TIME_LIMIT = 10                      # seconds
ADDRESS_SPACE_LIMIT = 1 << 30        # bytes, for the plain binary
EARLIER_OUTPUT = b"an earlier output that a failed run must keep"
BANNER = re.compile(rb"WAD compiler by Orvanne -- compiled on [A-Z][a-z]{2} [ 0-9]\d \d{4} at \d\d:\d\d:\d\d\n\n")
INT32_MAX = 2**31 - 1


def pattern(n):
    return bytes((i * 7 + 3) % 251 for i in range(n))


class Row:
    def __init__(self, name, source, status, lines, error=None, entries=None):
        self.name = name
        self.source = source
        self.status = status
        self.lines = lines          # stdout lines between the banner and "done."
        self.error = error          # status 2: the message after " -- "
        self.entries = entries      # status 0: (offset, size, name, data) of each output entry


ADDING = "adding entries from WAD file src.wad:"


def added(n):
    return "added %d entries from src.wad;" % n


def read_error(count, size, at):
    return "error reading %d %d-byte entries at %d from file src.wad" % (count, size, at)


def seek_error(offset):
    return "error fseeking to %d in file src.wad" % offset


def rows():
    big = pattern(65533)
    r = [
        # entry_count
        Row("entry_count 0", header(0, 12), 0, [ADDING, added(0)], entries=[]),
        Row("entry_count 1", wad([(12, 5, b"LUMP")], b"hello"), 0, [ADDING, "\tLUMP;", added(1)],
            entries=[(12, 5, b"LUMP", b"hello")]),
        # Two entries, then the read of a third at the end of the file fails.
        Row("entry_count 2^31-1 with two entries", wad([(12, 1, b"A"), (13, 1, b"B")], b"ab", count=INT32_MAX),
            2, [ADDING, "\tA;", "\tB;"], error=read_error(1, 16, 14 + 32)),
        Row("entry_count 2^31-1 without a directory", header(INT32_MAX, 100000), 2, [ADDING],
            error=read_error(1, 16, 100000)),
        Row("entry_count negative", header(-5, 12), 0, [ADDING, added(-5)], entries=[]),
        Row("entry_count -2^31", header(-2**31, 12), 0, [ADDING, added(-2**31)], entries=[]),
        # dir_offset: the seek to it comes before the count is looked at.
        Row("entry_count 0, dir_offset negative", header(0, -1), 2, [ADDING], error=seek_error(-1)),
        Row("dir_offset 0, entry_count 0", header(0, 0), 0, [ADDING, added(0)], entries=[]),
        # The header read as an entry: offset "PWAD", size 1, past the end.
        Row("dir_offset 0, entry_count 1", header(1, 0) + b"NAME", 2, [ADDING],
            error=read_error(1, 1, int.from_bytes(b"PWAD", "little"))),
        # From byte 11: offset 0 (the header's last byte and three zeros),
        # size 4, name ELEVEN; the entry's data are the ident.
        Row("dir_offset 11", header(1, 11) + b"\0\0\0" + struct.pack("<i8s", 4, b"ELEVEN"), 0,
            [ADDING, "\tELEVEN;", added(1)], entries=[(12, 4, b"ELEVEN", b"PWAD")]),
        Row("dir_offset 12, data after the directory", header(1, 12) + entry(28, 3, b"AFTER") + b"xyz", 0,
            [ADDING, "\tAFTER;", added(1)], entries=[(12, 3, b"AFTER", b"xyz")]),
        Row("dir_offset at the end, entry_count 1", header(1, 16) + b"abcd", 2, [ADDING],
            error=read_error(1, 16, 16)),
        Row("dir_offset at the end, entry_count 0", header(0, 16) + b"abcd", 0, [ADDING, added(0)], entries=[]),
        Row("dir_offset past the end", header(1, 4000) + b"abcd", 2, [ADDING], error=read_error(1, 16, 4000)),
        Row("dir_offset negative", header(1, -12) + entry(12, 0, b"X"), 2, [ADDING], error=seek_error(-12)),
        Row("dir_offset -2^31", header(1, -2**31) + entry(12, 0, b"X"), 2, [ADDING], error=seek_error(-2**31)),
        # Entry data
        Row("entry data past the end", wad([(12, 100, b"LONG")], b"short"), 2, [ADDING],
            error=read_error(1, 100, 12)),
        Row("entry offset past the end", wad([(5000, 1, b"FAR")]), 2, [ADDING], error=read_error(1, 1, 5000)),
        Row("entry offset negative", wad([(-4, 4, b"NEG")], b"abcd"), 2, [ADDING], error=seek_error(-4)),
        Row("entry after a good one fails", wad([(12, 2, b"GOOD"), (40, 9, b"BAD")], b"ok"), 2,
            [ADDING, "\tGOOD;"], error=read_error(1, 9, 40)),
        Row("offset + size overflows 32 bits", wad([(INT32_MAX - 15, 32, b"WRAP")]), 2, [ADDING],
            error=read_error(1, 32, INT32_MAX - 15)),
        Row("offset 2^31-1, size 2^31-1", wad([(INT32_MAX, INT32_MAX, b"MAX")]), 1, [ADDING]),
        # The output would pass offset 2^31-1: refused before any copy.
        Row("size carries the output past 2^31-1", wad([(16, INT32_MAX - 11, b"BIG")]), 1, [ADDING]),
        # Ends exactly at 2^31-1: allowed, so the copy runs into the end of the source.
        Row("size ends the output at 2^31-1", wad([(12, INT32_MAX - 12, b"EDGE")], b"tiny"), 2, [ADDING],
            error=read_error(1, 49152, 12)),
        Row("size above one piece, past the end", wad([(12, 70000, b"CHUNKS")], b"c" * 64), 2, [ADDING],
            error=read_error(1, 49152, 12)),
        # 65533 bytes go as 49152 + 16381; the second piece is short.
        Row("second piece past the end", wad([(12, 65533, b"TWO")], pattern(49200)), 2, [ADDING],
            error=read_error(1, 16381, 12 + 49152)),
        Row("size 65532 in one piece", wad([(12, 65532, b"ONE")], big[:65532]), 0, [ADDING, "\tONE;", added(1)],
            entries=[(12, 65532, b"ONE", big[:65532])]),
        Row("size 65533 in two pieces", wad([(12, 65533, b"TWO")], big), 0, [ADDING, "\tTWO;", added(1)],
            entries=[(12, 65533, b"TWO", big)]),
        # Negative sizes are recorded with no data.
        Row("negative size", wad([(12, -7, b"NEG"), (12, 3, b"AFTER")], b"abc"), 0,
            [ADDING, "\tNEG;", "\tAFTER;", added(2)], entries=[(12, -7, b"NEG", b""), (12, 3, b"AFTER", b"abc")]),
        Row("negative size past the end", wad([(5000, -3, b"NEGFAR")]), 0, [ADDING, "\tNEGFAR;", added(1)],
            entries=[(12, -3, b"NEGFAR", b"")]),
        Row("negative size -2^31", wad([(12, -2**31, b"MIN")], b"z"), 0, [ADDING, "\tMIN;", added(1)],
            entries=[(12, -2**31, b"MIN", b"")]),
        # Still sought to, so a negative offset fails.
        Row("negative size at a negative offset", wad([(-1, -1, b"BOTH")]), 2, [ADDING], error=seek_error(-1)),
        Row("size 0 at wild offsets", wad([(-100, 0, b"M1"), (INT32_MAX, 0, b"M2")]), 0,
            [ADDING, "\tM1;", "\tM2;", added(2)], entries=[(12, 0, b"M1", b""), (12, 0, b"M2", b"")]),
        Row("names keep all 8 bytes", wad([(12, 1, b"ABCDEFGH"), (13, 1, b"AB\0CDEFG")], b"12"), 0,
            [ADDING, "\tABCDEFGH;", "\tAB;", added(2)],
            entries=[(12, 1, b"ABCDEFGH", b"1"), (13, 1, b"AB\0CDEFG", b"2")]),
    ]
    return r + truncation_rows()


TRUNCATED_ENTRIES = [("E1", b"HELLO"), ("E2", b"AB")]


def truncation_rows():
    """A WAD of two entries cut at every length, with its directory after
    the data and before it.  The merge reads a directory entry, copies its
    data, prints its name, then reads the next; the first read that finds
    the file too short is the run's error."""
    r = []
    done = [(12, 5, b"E1", b"HELLO"), (17, 2, b"E2", b"AB")]
    for directory_first in (False, True):
        full = wad_image(TRUNCATED_ENTRIES, directory_first=directory_first)
        layout = "directory first" if directory_first else "directory last"
        # (bytes needed, names printed before, the read that needs them)
        if directory_first:
            steps = [(28, [], (1, 16, 12)), (49, [], (1, 5, 44)), (51, ["\tE1;"], (1, 2, 49))]
        else:
            steps = [(35, [], (1, 16, 19)), (51, ["\tE1;"], (1, 16, 35))]
        for length in range(len(full) + 1):
            name = "%s, cut to %d bytes" % (layout, length)
            data = full[:length]
            if length < 12:
                # Too short for a WAD: one whole-file entry.
                r.append(Row(name, data, 0, ["adding file src.wad as entry SRC;"], entries=[(12, length, b"SRC", data)]))
                continue
            step = next((s for s in steps if length < s[0]), None)
            if step is None:
                r.append(Row(name, data, 0, [ADDING, "\tE1;", "\tE2;", added(2)], entries=done))
            else:
                r.append(Row(name, data, 2, [ADDING] + step[1], error=read_error(*step[2])))
    return r


def expected_output(entries):
    return wad([(offset, size, name) for offset, size, name, _ in entries], data=b"".join(e[3] for e in entries))


def shown(data, limit=600):
    text = repr(data)
    return text if len(text) <= limit else text[:limit] + "..."


def limit_address_space():
    resource.setrlimit(resource.RLIMIT_AS, (ADDRESS_SPACE_LIMIT, ADDRESS_SPACE_LIMIT))


def check(row, binary, sanitized, earlier=True):
    """Returns the list of differences from the row's result, run over an
    earlier out.wad or, with EARLIER false, where there is none."""
    problems = []
    work = tempfile.mkdtemp(prefix="lumpforge-hostile.")
    try:
        with open(os.path.join(work, "src.wad"), "wb") as f:
            f.write(row.source)
        if earlier:
            with open(os.path.join(work, "out.wad"), "wb") as f:
                f.write(EARLIER_OUTPUT)
        env = dict(os.environ)
        if sanitized:
            # An allocation that grows without bound ends the run.
            env["ASAN_OPTIONS"] = "hard_rss_limit_mb=512:allocator_may_return_null=0"
        try:
            run = subprocess.run([binary, "out.wad", "src.wad"], cwd=work, env=env, capture_output=True,
                                 timeout=TIME_LIMIT, preexec_fn=None if sanitized else limit_address_space)
        except subprocess.TimeoutExpired:
            return ["no result within %d seconds" % TIME_LIMIT]
        if run.returncode != row.status:
            problems.append("exit status %d, expected %d" % (run.returncode, row.status))

        banner = BANNER.match(run.stdout)
        if not banner:
            problems.append("standard output %s does not begin with the banner" % shown(run.stdout))
        else:
            expected = "".join(line + "\n" for line in row.lines).encode()
            if row.status == 0:
                expected += b"\ndone.\n"
            if run.stdout[banner.end():] != expected:
                problems.append("standard output %s, expected %s" % (shown(run.stdout[banner.end():]), shown(expected)))

        if row.status == 0:
            if run.stderr:
                problems.append("standard error %s, expected nothing" % shown(run.stderr))
        elif row.status == 1:
            # The refusal of an entry too large for the format names the source.
            if not re.fullmatch(rb"[^\n]*src\.wad[^\n]* !\n\n", run.stderr):
                problems.append("standard error %s is not one refusal naming src.wad" % shown(run.stderr))
        else:
            message = re.escape(row.error.encode())
            if not re.fullmatch(rb"system error: [^\n]* -- " + message + rb"\n", run.stderr):
                problems.append("standard error %s, expected \"system error: ... -- %s\"" % (shown(run.stderr), row.error))

        names = sorted(os.listdir(work))
        made = row.status == 0 or earlier
        if names != (["out.wad", "src.wad"] if made else ["src.wad"]):
            problems.append("files left: %s" % names)
        if not made:
            return problems
        with open(os.path.join(work, "out.wad"), "rb") as f:
            output = f.read()
        if row.status == 0:
            wanted = expected_output(row.entries)
            if output != wanted:
                at = next((i for i in range(min(len(output), len(wanted))) if output[i] != wanted[i]),
                          min(len(output), len(wanted)))
                problems.append("out.wad differs at byte %d (%d bytes, expected %d)" % (at, len(output), len(wanted)))
        elif output != EARLIER_OUTPUT:
            problems.append("the earlier out.wad was changed (%d bytes)" % len(output))
        return problems
    finally:
        shutil.rmtree(work, ignore_errors=True)


def main(argv):
    sanitized = "--sanitized" in argv
    args = [a for a in argv if a != "--sanitized"]
    if len(args) != 1:
        print(__doc__.strip().splitlines()[-1], file=sys.stderr)
        return 2
    binary = os.path.abspath(args[0])
    kind = "sanitized" if sanitized else "plain"
    passed = failed = 0
    for row in rows():
        problems = check(row, binary, sanitized)
        if row.status != 0:
            # A failed run also makes no output where there was none.
            problems += ["without an earlier out.wad: " + p for p in check(row, binary, sanitized, earlier=False)]
        if problems:
            failed += 1
            print("FAIL  [%s] %s" % (kind, row.name))
            for problem in problems:
                print("        " + problem)
        else:
            passed += 1
            print("ok    [%s] %s" % (kind, row.name))
    print("hostile table (%s binary): %d of %d rows give their result" % (kind, passed, passed + failed))
    return 0 if failed == 0 else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
