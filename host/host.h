// Host layer: what DOS gave the program, provided over today's hosts: the
// process's start, buffered streams (standard output among them), outputs
// written beside their final name (and their removal on every way out), and
// the directory search.  Portable parts: names.cpp, search.cpp, streams.cpp;
// one back end per host (posix/, win32/).  Calls report failure by their
// result, with errno; a call that succeeds leaves errno as it found it.
// Memory comes from the program's operator new, which ends the run when the
// heap is exhausted.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// Makes the process fit to run, before anything else: a standard descriptor
// (0, 1, 2) that is closed is opened on the null device, so that no file of
// the run takes its number, and errno starts at 0, as no call of the
// program's has failed yet.  On a host whose arguments come otherwise than
// through main, *ARGC and *ARGV are replaced by them.
void host_start(int* argc, char*** argv);

// An open file: a buffered stream over the host's descriptor that keeps its
// position itself, so seeking costs nothing until the next transfer.
struct HostFile;

// Opens NAME in MODE: "rb" and "wb" pass bytes unchanged; "rt" drops every
// carriage return and ends the data at the first Ctrl-Z.  A "\" in NAME
// separates directories as "/" does.  Null on failure, errno set.
HostFile* host_open(const char* name, const char* mode);

// Writes out what is buffered, cuts off what was copied ahead past the end of
// the written data, closes and frees FILE.  0, or -1 with errno, and then
// *WRITE_FAILED (when given) says whether what failed was the writing out
// of bytes held back.
int host_close(HostFile* file, bool* write_failed = nullptr);

// Transfers up to N bytes; fewer at the end of the data or on a failure
// (errno set), as the stream's block read and write do.
size_t host_read(HostFile* file, void* data, size_t n);
size_t host_write(HostFile* file, const void* data, size_t n);

// Moves to OFFSET from origin 0 (start), 1 (position) or 2 (end) and clears
// the end-of-file indicator.  0, or -1 with errno (a negative result, a text
// stream moved, a pipe).
int host_seek(HostFile* file, long long offset, int origin);

// Writes out what FILE has gathered.  0, or -1 with errno.
int host_flush(HostFile* file);

// Reads N bytes at offset AT of the output FILE as written so far, after
// writing out what it has gathered; its position is left as it was.  False,
// errno set, where they cannot all be read: an output written in place may
// be open for writing only, and a failed write out is reported by the
// stream's close as ever.
bool host_read_back(HostFile* file, long long at, void* data, size_t n);

// Whether FILE failed writing out bytes it held back: the failure a later
// seek, flush or close meets is then that of a write.
bool host_write_failed(const HostFile* file);

// The program's standard output as a stream for writing, made at the first
// call and never closed: gathered into large writes (line by line on a
// terminal) and written out at exit.  A failed write fails every later one.
HostFile* host_standard_output();

// The position of the next byte read or written.
long long host_tell(HostFile* file);

// FILE's number: no other stream of the run has it, even after FILE is closed.
unsigned long long host_stream_id(const HostFile* file);

// Non-zero once a read has met the end of the data, until a seek.
int host_eof(HostFile* file);

// Reads a line as the standard line read does: up to SIZE - 1 bytes, the
// line feed kept, a NUL added; *STORED (when given) is the number of bytes
// read, so that a line holding NUL bytes is whole to its caller.  LINE, or
// null when the data ended before any byte or a read failed.
char* host_gets(char* line, int size, HostFile* file, size_t* stored = nullptr);

// A line of a response file, as UTF-8: on Windows, a line that is not valid
// UTF-8 is taken as written in the console's OEM code page (as
// `dir /b > list.lst` writes it) and converted; any other is left as it is.
void host_text_line_to_utf8(std::string& line);

// Copies up to COUNT whole items of SIZE bytes from SOURCE's position to
// DEST's the cheapest way the host has: inside the kernel, or read once into
// DEST's copy window (or its gather buffer) and written out from there as
// they stand.  Returns the number of whole items copied and leaves both
// positions just after them; it stops at an item it cannot copy whole (0
// when it copied nothing), and a failed transfer is kept in the stream that
// met it, for the caller's transfer of that item to report.  Bytes copied
// ahead in the kernel may stand in DEST beyond its position: the next copy
// from there takes them, a write covers them, or the close cuts them off.
size_t host_copy_items(HostFile* source, HostFile* dest, size_t size, size_t count);

// An output in progress; see host_replace_open.
struct HostReplace;

// Opens NAME for writing ("wb"), following its symbolic links as the host
// follows them for the user.  When NAME designates a regular file or nothing,
// the data go to a new file in the final name's directory (as opened now, so
// a directory moved meanwhile keeps nothing behind): one without a name
// where the host can make one, else a hidden one, removed at exit or on any
// signal that ends the process.  *PENDING then says so, and
// host_replace_commit puts it in place.  A replaced file keeps its permission
// bits less set-user-ID and set-group-ID; a new one gets 0666 less the umask.
// Written in place, *PENDING null: a device, a FIFO, the file open behind a
// descriptor link (/dev/fd/N, /dev/stdout), and a regular file that a rename
// could not replace (its directory may not be written, or a sticky directory
// holds another user's file).  Refused, null with errno: a file the user may
// not write, a link the host will not follow, and the regular file open as
// the program's standard output.
HostFile* host_replace_open(const char* name, HostReplace** pending);

// Puts the finished output in place under its final name and frees PENDING.
// The signals that end the process are held back meanwhile, so it ends with
// the earlier file or the complete new one; one that was already waiting
// leaves the earlier file.  Returns 0, or -1 with errno; PENDING is freed
// either way, and a hidden file that could not be renamed is left for the
// exit clean-up to remove.
int host_replace_commit(HostReplace* pending);

// Removes the unfinished output and frees PENDING.
void host_replace_abandon(HostReplace* pending);

// Sets the modification time of the file at PATH to now.  0, or -1 with
// errno.
int host_touch(const char* path);

// The length of PATH's directory part as this host reads paths: up to and
// including its last "\" or "/" (on Windows, or a drive's ":"); 0 without one.
size_t host_directory_length(const char* path);

// --- Directory search. ---

// DOS matching of one bare NAME against a bare PATTERN, without regard to
// ASCII case: both are split at their last "." into base and extension;
// within a field "?" is any one character (or nothing once the name's field
// has ended) and "*" takes the rest of the field.
bool host_dos_match(const char* pattern, const char* name);

// The search's own state, kept in the record.
struct HostSearch;

// The search record, owned by the caller.  After a success, name is the found
// file's name as the directory stores it, size its length in bytes, and
// is_output tells that it is an output of this run: the file open for it,
// the file its name designated at the start, or the one it designates now.
struct HostFind {
    HostFind();
    ~HostFind();
    HostFind(const HostFind&) = delete;
    HostFind& operator=(const HostFind&) = delete;

    std::string name;
    long long size = 0;
    bool is_output = false;
    HostSearch* search;
};

enum HostFindStatus { HOST_FIND_OK = 0, HOST_FIND_NONE = 1, HOST_FIND_ERROR = 2 };

// Starts a search for PATTERN (a path whose last component may hold "*" and
// "?"; "\" and "/" both end the directory part).  Admits regular files only,
// symbolic links to them included, never hidden names; matches come sorted
// by name in byte order.  A directory that is missing, not a directory or
// unreadable has no matches.  HOST_FIND_ERROR (errno set) when the listing
// failed part way or a matching entry could not be examined.  A directory
// is listed at its first search and its names kept for the run.
HostFindStatus host_findfirst(const char* pattern, HostFind* find);

// The next match of the search that FIND holds.
HostFindStatus host_findnext(HostFind* find);

// Opens for reading ("rb") the file of FIND's last match, under its name as
// the directory stores it (a "\" there is part of the name).  It never waits:
// a file that is no longer the regular file the search admitted (a FIFO or a
// directory put in its place) is refused.  Its end, for a seek, is where it
// ended when it was opened.  Null on failure, errno set.
HostFile* host_open_found(const HostFind* find);
