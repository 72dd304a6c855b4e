// Host layer: what DOS gave the program, provided over today's hosts.
// It owns the text-mode streams, the output files written beside their final
// name (and their removal on every way out), and the directory search.
// Nothing here ends the program: calls return null or a status, with errno.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

// An open file: a buffered stream over the host's descriptor that keeps its
// position itself, so seeking costs nothing until the next transfer.
struct HostFile;

// Opens NAME in MODE: "rb" and "wb" pass bytes unchanged; "rt" drops every
// carriage return and ends the data at the first Ctrl-Z.  A "\" in NAME
// separates directories as "/" does.  Null on failure, errno set.
HostFile* host_open(const char* name, const char* mode);

// Writes out what is buffered, cuts off what was copied ahead past the end of
// the written data, closes and frees FILE.  0, or -1 with errno.
int host_close(HostFile* file);

// Transfers up to N bytes; fewer at the end of the data or on a failure
// (errno set), as the stream's block read and write do.
size_t host_read(HostFile* file, void* data, size_t n);
size_t host_write(HostFile* file, const void* data, size_t n);

// Moves to OFFSET from origin 0 (start), 1 (position) or 2 (end) and clears
// the end-of-file indicator.  0, or -1 with errno (a negative result, a text
// stream moved, a pipe).
int host_seek(HostFile* file, long long offset, int origin);

// The position of the next byte read or written.
long long host_tell(HostFile* file);

// Non-zero once a read has met the end of the data, until a seek.
int host_eof(HostFile* file);

// Reads a line as the standard line read does: up to SIZE - 1 bytes, the
// line feed kept, a NUL added.  LINE, or null when the data ended before any
// byte or a read failed.
char* host_gets(char* line, int size, HostFile* file);

// Copies up to COUNT whole items of SIZE bytes from SOURCE's position to
// DEST's the cheapest way the host has: inside the kernel, or read straight
// into DEST's buffer.  Returns the number of whole items copied and leaves
// both positions just after them; it stops at an item it cannot copy whole
// (0 when it copied nothing).  Bytes copied ahead may stand in DEST beyond
// its position: the next copy from there takes them, a write covers them,
// or the close cuts them off.
size_t host_copy_items(HostFile* source, HostFile* dest, size_t size, size_t count);

// An output in progress; see host_replace_open.
struct HostReplace;

// Opens NAME for writing ("wb").  When NAME is a regular file or nothing (through
// any symbolic links), the data go to a new hidden file in the same directory,
// *PENDING says so, and the file is removed at exit or on a signal that ends
// the process unless host_replace_commit puts it in place first.  Anything
// else (a device, a FIFO) is opened in place and *PENDING is null.  A
// replaced file keeps its permission bits; a new one gets 0666 less the
// umask; a file the user may not write is refused.  Null on failure.
HostFile* host_replace_open(const char* name, HostReplace** pending);

// Renames the finished hidden file over its final name and frees PENDING.
// Returns 0, or -1 with errno; PENDING is freed either way, and a hidden
// file that could not be renamed is left for the exit clean-up to remove.
int host_replace_commit(HostReplace* pending);

// Removes the hidden file and frees PENDING.
void host_replace_abandon(HostReplace* pending);

// --- Directory search. ---

// DOS matching of one bare NAME against a bare PATTERN, without regard to
// ASCII case: both are split at their last "." into base and extension;
// within a field "?" is any one character (or nothing once the name's field
// has ended) and "*" takes the rest of the field.
bool host_dos_match(const char* pattern, const char* name);

struct HostDirListing;
struct HostMatches;

// The search record, owned by the caller.  After a success, name is the found
// file's name as the directory stores it, size its length in bytes, and
// is_output tells that it is an output this run is replacing.
struct HostFind {
    HostFind();
    ~HostFind();
    HostFind(const HostFind&) = delete;
    HostFind& operator=(const HostFind&) = delete;

    std::string name;
    long long size = 0;
    bool is_output = false;
    // The search's own state.
    HostDirListing* listing = nullptr;
    std::unique_ptr<HostMatches> matches;  // a pattern's own matches, let go as handed out
    std::string name_pattern;
    bool keyed = false;  // walking the names that equal a plain name
    size_t next = 0;
    size_t end = 0;
};

enum HostFindStatus { HOST_FIND_OK = 0, HOST_FIND_NONE = 1, HOST_FIND_ERROR = 2 };

// Starts a search for PATTERN (a path whose last component may hold "*" and
// "?"; "\" and "/" both end the directory part).  Admits regular files only,
// symbolic links to them included, never hidden names; matches come sorted
// by name in byte order.  A directory that is missing, not a directory or
// unreadable has no matches.  HOST_FIND_ERROR (errno set) when the listing
// failed part way or a matching entry could not be examined.  A plain name
// is looked up in the directory itself when the directory keeps the case of
// its names and no other name has its key; the first pattern over a
// directory holds its own matches and lets each go as it hands it out; a
// directory searched otherwise is listed once and its names kept for the
// run.  So one pattern or a long list of plain names over a large directory
// holds no copy of it.
HostFindStatus host_findfirst(const char* pattern, HostFind* find);

// The next match of the search that FIND holds.
HostFindStatus host_findnext(HostFind* find);
