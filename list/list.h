// --list: a WAD's directory on standard output, the WAD only read.  A file
// that cannot be opened, is no WAD or holds its directory outside itself
// ends the run through fatal_error (status 1); failed reads through mylib.
#pragma once

// Prints the kind, entry count and directory of the WAD at PATH, one line
// an entry: index, offset, size and name (bytes outside printable ASCII, a
// blank among them, as \xHH).  Returns the exit status: 0.
int list_wad(const char* path);
