// WAD archive: the format records, the output builder and the copying of
// entry data, and whole-file entries.  Every file and heap operation goes
// through mylib, so nothing here returns an error: a failure ends the run.
// wad_create is the one call that fails softly (null).
#pragma once

#include <bit>
#include <cstdint>
#include <string>

#include "mylib/mylib.h"

// The records are read and written as they lie in memory.
static_assert(std::endian::native == std::endian::little, "WAD records are little-endian");

constexpr int32_t WAD_DIR_STEP = 50;          // directory growth, in entries
constexpr int32_t COPY_SINGLE_MAX = 65532;    // largest count copied in one piece
constexpr int32_t COPY_CHUNK_SIZE = 49152;    // piece size of every larger count
constexpr int32_t WAD_OFFSET_MAX = INT32_MAX; // last offset the format can hold
constexpr int ENTRY_NAME_LENGTH = 8;

struct WadHeader {
    char ident[4];  // "PWAD" or "IWAD"; a reader accepts any byte, then "WAD"
    int32_t entry_count;
    int32_t dir_offset;
};

struct WadDirEntry {
    int32_t offset;
    int32_t size;
    char name[ENTRY_NAME_LENGTH];  // NUL-padded; no terminator at 8 characters
};

static_assert(sizeof(WadHeader) == 12 && sizeof(WadDirEntry) == 16, "on-disk record sizes");

// The output builder; callers hold it from wad_create to wad_close.
struct WadWriter;

// Whether HEADER's bytes 1 to 3 are "WAD" (a reader takes any first byte).
bool wad_ident_is_wad(const WadHeader& header);

// Whether HEADER's directory lies inside a file of LENGTH bytes.
bool wad_directory_inside(const WadHeader& header, long long length);

// 1 when FILE holds at least 12 bytes whose bytes 1 to 3 are "WAD", else 0
// (also for null).  Leaves the file at its start.
int is_wad_file(TrackedFile* file);

// Starts the output at PATH: 12 placeholder bytes, an empty directory.
// Null when the file cannot be opened; the caller reports it.
WadWriter* wad_create(const char* path);

// Appends an entry named ENTRY.name at the output's position, copying
// ENTRY.size bytes from ENTRY.offset of SOURCE, which is left where it was.
// Without a source the entry has no data.  An entry that would carry the
// output past WAD_OFFSET_MAX ends the run.  A null writer does nothing.
void wad_add_entry(WadWriter* writer, TrackedFile* source, WadDirEntry entry);

// From now on, an entry whose data equal an earlier entry's byte for byte
// takes that entry's offset in place of a copy of its own (--share).  Where
// the output cannot be read back (written in place), entries are copied.
void wad_share_lumps(WadWriter* writer);

// Writes the directory and the header (IWAD when IWAD_FLAG is non-zero),
// closes the output and puts it in place; the writer is gone afterwards.
void wad_close(WadWriter* writer, int iwad_flag);

// Copies ENTRY's range of SOURCE to the current position of DEST and puts
// SOURCE back where it was.  Null files or a size of 0 do nothing.
void copy_file_range(TrackedFile* dest, TrackedFile* source, WadDirEntry entry);

// Moves COUNT bytes from SOURCE's position to DEST's in pieces of at most
// COPY_SINGLE_MAX bytes; returns COUNT (a count of 0 or less moves nothing).
int32_t copy_bytes(TrackedFile* source, TrackedFile* dest, int32_t count);

// Ends the run when a file of SIZE bytes cannot be an entry of a WAD.
void wad_check_input_size(const char* name, long long size);

// Adds the whole of FILE as one entry named after NAME (upper-cased, cut at
// its first "."; at most 8 characters are read).  Leaves FILE at its end.
void wad_add_file(WadWriter* writer, TrackedFile* file, const char* name);

// Writes the entry name for SOURCE into DEST: up to LENGTH characters before
// the first "." or NUL, a to z upper-cased, NUL-padded.  Returns DEST.
char* make_entry_name(const char* source, char* dest, int length);

// The name of LENGTH bytes at NAME, up to its first NUL, as messages and
// listings show it: printable ASCII as it is ("\\" of a sprite frame too),
// any other byte, a blank among them, as \xHH.
std::string printable_name(const char* name, size_t length);
