// The host layer's own meeting points, for its portable parts and its back
// ends; nothing above the host layer includes this.  Each call says whether
// it can fail, as in host/host.h.
#pragma once

#include <cerrno>
#include <cstring>
#include <string>

#include "host/host.h"
#include "host/host_calls.h"

// --- DOS's name rules (names.cpp) ---

// Orders names by their fields with ASCII letters folded, base first: the
// names that a pattern without wildcards matches are the ones equal to it.
int host_key_compare(const char* a, const char* b);

// A name with its fields found, for comparing it many times.
struct HostKey {
    const char* name;
    size_t length;
    size_t dot;  // where its base ends: its last ".", or its length
};
HostKey host_key_of(const char* name);
int host_key_compare(const HostKey& a, const HostKey& b);

bool host_has_wildcard(const std::string& text);

// --- What each back end provides to the search (search.cpp) ---

// A file's identity on its host: device and inode, or volume and file index.
struct HostIdentity {
    bool known = false;
    unsigned long long volume = 0;
    unsigned long long index = 0;
};

inline bool host_same_identity(const HostIdentity& a, const HostIdentity& b) {
    return a.known && b.known && a.volume == b.volume && a.index == b.index;
}

// What the search learns of one name of a directory.
struct HostExamined {
    bool regular = false;  // a regular file, or a symbolic link to one
    bool hidden = false;   // on Windows, the hidden or system attribute
    long long size = 0;
    HostIdentity identity;
    unsigned long long links = 0;  // its names (hard links)
};

// TYPED, a path as the user spelled it, as this host reads it: "\" separates
// directories as "/" does.
std::string host_native_path(const char* typed);

// What a directory showed of its last change when it was listed: a listing
// may be used again only while the directory shows the same, and only when
// the listing began more than a tick of the host's file clock after its
// names last changed (a change in the same tick would show the same time).
struct HostDirStamp {
    bool settled = false;
    HostIdentity identity;
    long long changed[2] = {0, 0};  // the host's own times of the directory's last change
};

enum HostListStatus {
    HOST_LIST_OK,
    HOST_LIST_MISSING,     // missing, or not a directory
    HOST_LIST_UNLISTABLE,  // a directory whose names may not be read (names in it may still be looked up)
    HOST_LIST_FAILED,      // errno says why: the listing failed part way, or the path is too long
};

// Hands VISIT, with CONTEXT, every name of the directory DIR (a native path
// ending in a separator, or empty for the current directory) that is not
// hidden, and sets *STAMP to the directory's as the listing began.
HostListStatus host_list_directory(const std::string& dir, HostDirStamp* stamp,
                                   void (*visit)(void* context, const char* name), void* context);

// Whether DIR stands as STAMP shows it: listed once settled, and unchanged
// since.  False whenever the host cannot tell.
bool host_directory_unchanged(const std::string& dir, const HostDirStamp& stamp);

// Whether a name the listing does not show may still be found under the
// spelling the user typed: on Windows, the 8.3 short name of a long one.
bool host_typed_names_have_aliases();

// Examines the name PATH: a name the listing showed (LISTED), taken as it
// is stored, or a name as the user typed it, taken as the host reads typed
// names.  HOST_FIND_NONE when nothing is there any more (a name gone since
// the listing, a dangling or looping link), HOST_FIND_ERROR with errno when
// it cannot be examined.
HostFindStatus host_examine(const std::string& path, bool listed, HostExamined* file);

// Whether FILE, found in the directory DIRECTORY, is an output of this run:
// the file open for it, the file its name designated at the start, or the
// one it designates now.  Never fails: what cannot be examined is no output.
bool host_is_output_of_run(const HostExamined& file, const HostIdentity& directory);

// Opens PATH (as host_examine took it) for reading without waiting.  Null
// with errno unless it is the regular file IDENTITY; its end, for a seek, is
// where it ends now.
HostFile* host_open_examined(const std::string& path, bool listed, const HostIdentity& identity);

// --- The streams (streams.cpp), and what each back end provides to them ---

#include <cstddef>
#include <cstdint>
#include <vector>

// A host's handle of an open file: a descriptor, or a HANDLE.
using HostHandle = intptr_t;

// Bytes to be written, where they stand in the program's memory.
struct HostPiece {
    const char* data;
    size_t length;
};

// A copy of at least this many bytes, or one that goes on where the last
// one from the same source ended, may go through the kernel instead; such a
// copy takes this much of the source ahead at a time.
constexpr unsigned long long KERNEL_COPY_MIN = 1ULL << 20;

struct HostFile {
    HostHandle fd = -1;
    bool writing = false;
    bool text = false;        // carriage returns dropped, data ended at the first Ctrl-Z
    bool positional = false;  // reads at `position` with pread; false for pipes
    bool line_buffered = false;   // written out at every line feed (a terminal)
    bool no_kernel_copy = false;  // the kernel refused to copy from it to an output
    bool eof = false;
    int failure = 0;          // errno of the first failed transfer, 0 if none
    bool write_failed = false;  // that failure met writing out what it held
    bool text_ended = false;  // the Ctrl-Z has been seen
    // Text: its start looked at for a byte-order mark; UTF-16 (1 little-,
    // 2 big-endian) read as such, with the bytes not yet made characters.
    bool text_started = false;
    int text_utf16 = 0;
    std::string text_raw;
    bool text_raw_ended = false;
    long long position = 0;   // of the next byte the caller reads or writes
    long long known_size = -1;  // a found input's length as examined when it was opened
    unsigned long long id = 0;  // tells streams apart after one is closed
    char* storage = nullptr;    // the allocation that holds the buffer
    HostIdentity identity;      // reading: the file open, where the host tells it

    // Reading: bytes [window_start, window_start + length) of the file, for
    // the caller's reads of records and lines.
    char* buffer = nullptr;
    size_t buffer_size = 0;
    long long window_start = 0;
    size_t length = 0;

    // Writing: what belongs before `position` and is not written yet, in
    // file order, as pieces of the gather buffer (the caller's own bytes,
    // and small copies) and of the copy window (streams.cpp).
    std::vector<HostPiece> pieces;
    size_t pending = 0;            // their bytes
    char* gather_base = nullptr;   // the gather buffer: buffer_size bytes and room to place them
    char* gather_end = nullptr;    // where the next gathered byte goes
    char* gather_limit = nullptr;  // the end of the gather buffer
    bool fd_behind = false;        // the handle's own position is not where the next write goes
    long long high_water = 0;      // the end of what the caller wrote before a seek
    long long written_end = 0;     // the end of what stands in the file
    // Writing: the copy window, the bytes of one source that a read put here.
    char* window_storage = nullptr;
    const char* window = nullptr;  // the first byte
    unsigned long long window_source = 0;  // that source's id; 0 for none
    long long window_offset = 0;           // the first byte's place in the source
    size_t window_length = 0;
    bool window_pinned = false;  // a pending piece points into it
    // Writing: bytes the kernel copied past `position`, which stand in the
    // file and match the source from kernel_ahead_offset on.
    unsigned long long kernel_ahead_source = 0;
    long long kernel_ahead_offset = 0;
    size_t kernel_ahead_length = 0;
    // Writing: where the last copy into it ended, to tell a sequential run.
    unsigned long long last_source = 0;
    long long last_end = 0;
};


// A stream over the open handle FD, for writing or reading (TEXT: carriage
// returns dropped, the data ended at the first Ctrl-Z), with a buffer of
// SIZE bytes (0: the usual for its direction).  Never null.
HostFile* host_new_stream(HostHandle fd, bool writing, bool text, size_t size = 0);

// Whether the file IDENTITY is open for reading in this run (the response
// file, say): an output must never be one of them.
bool host_is_open_for_reading(const HostIdentity& identity);

// Drops what standard output holds back, unwritten: an output refused as
// the file open there must leave that file as it was.
void host_drop_standard_output();

// Each host's own.  Transfers and seeks return -1 with errno on failure.
long long host_os_page_size();
// Up to N bytes at AT, or from the handle's position when AT is negative; a
// handle that has no positions (a pipe) fails with ESPIPE at AT.
long long host_os_read(HostHandle fd, void* data, size_t n, long long at);
long long host_os_write(HostHandle fd, const void* data, size_t n);
// Writes the COUNT pieces, in order, at the handle's position: as one write
// where the host has one for several pieces.  The bytes written, which may
// be fewer than the pieces hold (the caller goes on from there), or -1.
long long host_os_write_pieces(HostHandle fd, const HostPiece* pieces, size_t count);
long long host_os_seek(HostHandle fd, long long offset, int origin);
int host_os_truncate(HostHandle fd, long long length);
int host_os_close(HostHandle fd);
bool host_os_is_terminal(HostHandle fd);  // leaves errno alone
HostHandle host_os_standard_output();
// Copies whole items inside the kernel, as host_copy_items says; 0 where the
// host has no such copy or refuses it (DEST then stays as it was).  DEST
// holds nothing unwritten when it is called.
size_t host_os_kernel_copy(HostFile* source, HostFile* dest, size_t size, size_t count, bool sequential);
// An output stream is closed: the search no longer needs to tell it.
void host_forget_output(const HostFile* file);

// --- The table of system calls (host/host_calls.h), as each back end keeps it ---

// One entry.  A back end's table is static data, whole before any code
// runs: a library loaded into the program may change entries from its
// constructor, and a signal handler may call through them.
struct HostSystemCall {
    const char* name;
    HostCall current;
    HostCall standard;  // the host's own call, which a null puts back
};

// A back end lists its entries once, as LIST(ENTRY) with ENTRY(name,
// function) for each, and HOST_CALL_TABLE(LIST) makes of the list its
// table, system_calls, and for each entry os_NAME(arguments...), which
// calls it with the type of its function.
#define HOST_CALL_TABLE(LIST)                               \
    HostSystemCall system_calls[] = {LIST(HOST_CALL_ROW)}; \
    enum { LIST(HOST_CALL_INDEX) };                         \
    LIST(HOST_CALLER)
#define HOST_CALL_ROW(name, function) \
    {#name, reinterpret_cast<HostCall>(&function), reinterpret_cast<HostCall>(&function)},
#define HOST_CALL_INDEX(name, function) CALL_##name,
#define HOST_CALLER(name, function)                                                                     \
    template <typename... Arguments>                                                                    \
    auto os_##name(Arguments... arguments) {                                                            \
        return reinterpret_cast<decltype(&function)>(system_calls[CALL_##name].current)(arguments...); \
    }

// host_set_call, host_get_call and host_next_call over a back end's TABLE.
template <size_t count>
HostSystemCall* host_call_named(HostSystemCall (&table)[count], const char* name) {
    if (name != nullptr)
        for (HostSystemCall& entry : table)
            if (strcmp(entry.name, name) == 0) return &entry;
    errno = ENOENT;
    return nullptr;
}

template <size_t count>
int host_table_set(HostSystemCall (&table)[count], const char* name, HostCall call) {
    if (name == nullptr) {
        for (HostSystemCall& entry : table) entry.current = entry.standard;
        return 0;
    }
    HostSystemCall* entry = host_call_named(table, name);
    if (entry == nullptr) return -1;
    entry->current = call != nullptr ? call : entry->standard;
    return 0;
}

template <size_t count>
HostCall host_table_get(HostSystemCall (&table)[count], const char* name) {
    HostSystemCall* entry = host_call_named(table, name);
    return entry != nullptr ? entry->current : nullptr;
}

template <size_t count>
const char* host_table_next(HostSystemCall (&table)[count], const char* name) {
    if (name == nullptr) return table[0].name;
    int saved = errno;
    HostSystemCall* entry = host_call_named(table, name);
    errno = saved;
    return entry == nullptr || entry + 1 == table + count ? nullptr : entry[1].name;
}
