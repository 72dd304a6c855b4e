// mylib: operations that succeed or end the program.
// Every failed platform call becomes one message on standard error and exit
// status 2 (system_error), every broken internal rule status 3 (program_error),
// every user-level stop status 1 (fatal_error); all leave through exit(), so
// open streams are written out and the host layer removes unfinished output.
// Standard output is written out before anything goes to standard error.
// Only the opens fail softly: they return null and leave errno to the caller.
#pragma once

#include <cstddef>
#include <cstdio>

struct HostFile;
struct HostReplace;
struct HostFind;

// One open file.  The slot table owns the record from my_fopen (or
// my_fcreate) to my_fclose (or my_fcommit); callers keep the pointer only.
struct TrackedFile {
    HostFile* stream;      // never null while the record is in a slot
    char* file_name;       // the name as the caller spelled it, for messages
    HostReplace* pending;  // non-null for output written beside its final name
    // The last write (item size, count, position): a failure of the bytes
    // held back that a later seek or close meets is reported as that write.
    size_t last_size, last_count;
    long long last_position;
};

constexpr int MY_MAX_FILES = 10;

// The formats below are checked as the C library's own: the build names the
// archetype (printf, or gnu_printf with MinGW's ISO printing on Windows).

// The source name and number by which each internal check is reported:
// fixed values, part of the program's messages, kept as they are whatever
// the layout of this file.
constexpr const char* MYLIB_SOURCE_NAME = "mylib";
enum MylibCheckLine : long {
    CHECK_FCLOSE_UNTRACKED = 153,
    CHECK_FCLOSE_NO_STREAM = 155,
    CHECK_FREAD_NO_FILE = 170,
    CHECK_FREAD_NO_STREAM = 172,
    CHECK_FWRITE_NO_FILE = 195,
    CHECK_FWRITE_NO_STREAM = 197,
    CHECK_FSEEK_NO_FILE = 217,
    CHECK_FSEEK_NO_STREAM = 219,
    CHECK_FSEEK_BEFORE_NEGATIVE = 225,
    CHECK_FSEEK_AFTER_NEGATIVE = 229,
    CHECK_FSEEK_BAD_ORIGIN = 248,
    CHECK_FEOF_NO_FILE = 257,
    CHECK_FEOF_NO_STREAM = 259,
    CHECK_FTELL_NO_FILE = 269,
    CHECK_FTELL_NO_STREAM = 271,
    CHECK_FTELL_NEGATIVE = 273,
    CHECK_FGETS_BAD_ARGS = 282,
};

// --- Failure reports: none returns. ---

// "\a*** PROGRAM ERROR *** in file SOURCE line LINE", exit status 3.
[[noreturn]] void program_error(const char* source, long line);

// "system error: <text for errno> -- <message>", exit status 2.  errno is
// read as it stands; nothing here sets or clears it.
[[noreturn]] void system_error(const char* format, ...)
    __attribute__((format(LUMPFORGE_PRINTF_FORMAT, 1, 2)));

// The user-level stop: the message, then " !\n\n", on standard error, exit
// status 1.  A null format writes nothing and only ends the run.
[[noreturn]] void fatal_error(const char* format, ...)
    __attribute__((format(LUMPFORGE_PRINTF_FORMAT, 1, 2)));

// The user-level stop with a message of its own frame: exactly the message,
// on standard error, exit status 1.
[[noreturn]] void fatal_message(const char* format, ...)
    __attribute__((format(LUMPFORGE_PRINTF_FORMAT, 1, 2)));

// --- Standard output: the banner, the usage text, progress and warnings. ---
// Gathered and written out before the output is put in place, before any
// message to standard error, and at exit.  A write that fails ends the run:
// "error writing to standard output", status 2.

void my_printf(const char* format, ...) __attribute__((format(LUMPFORGE_PRINTF_FORMAT, 1, 2)));
void my_print(const char* text, size_t length);

// Progress lines, printed as above unless my_set_quiet(true) has been
// called (--quiet): the banner, warnings and errors are printed either way.
void my_set_quiet(bool quiet);
void my_progress(const char* format, ...) __attribute__((format(LUMPFORGE_PRINTF_FORMAT, 1, 2)));
void my_progress_text(const char* text, size_t length);

// --- Memory: never returns null; blocks go back through my_free. ---

void* my_malloc(size_t n);
void* my_realloc(void* block, size_t n);  // the old pointer is dead if it moved
void my_free(void* block);                // null is ignored
char* my_strdup(const char* text);        // caller frees with my_free

// --- Tracked files. ---

extern TrackedFile* my_file_slots[MY_MAX_FILES];
extern int my_files_need_init;

// Clears the flag, then every slot.  Called lazily by the file operations.
void my_init_files();

// Opens NAME in MODE ("rb", "wb", or "rt": text with every carriage return
// dropped and the data ended by the first Ctrl-Z).  Returns null when the
// host cannot open it (errno says why); a full slot table ends the run.
TrackedFile* my_fopen(const char* name, const char* mode);

// Opens the file of FIND's last match for reading, as the directory stores
// its name, under the name PATH for messages.  Returns null as my_fopen
// does, also when the file is no longer the regular file the search found.
TrackedFile* my_fopen_found(const HostFind* find, const char* path);

// Opens NAME for writing as an output that replaces what the name holds only
// on my_fcommit: until then the data go to an unfinished file beside it,
// which every other way out of the program removes.  Devices, FIFOs,
// descriptor links and files a rename could not replace are written in
// place.  Returns null as my_fopen does.
TrackedFile* my_fcreate(const char* name);

// Closes the file and frees its record; null does nothing.  An output from
// my_fcreate that is closed this way is discarded, not put in place.
void my_fclose(TrackedFile* file);

// Closes the file like my_fclose, writes out standard output, then puts an
// output from my_fcreate in place under its name; a failed close, write or
// rename ends the run.
void my_fcommit(TrackedFile* file);

// Sets the modification time of the file at PATH to now.  Fails softly:
// false, errno set, where the host refuses (a device the user may not change).
bool try_touch(const char* path);

// my_fclose of every tracked file, slot 0 first.
void my_closeall();

// Transfer COUNT items of SIZE bytes, all of them or end the run; return COUNT.
size_t my_fread(void* buffer, size_t size, size_t count, TrackedFile* file);
size_t my_fwrite(const void* buffer, size_t size, size_t count, TrackedFile* file);

// Reads up to N bytes, fewer only where the data end; a failed read ends the
// run as my_fread's does.  Returns the number read.
size_t my_fread_upto(void* buffer, size_t n, TrackedFile* file);

// Reads N bytes at AT of OUTPUT (from my_fcreate) as written so far; its
// position stays.  Fails softly: false where the host cannot read them back
// (an output written in place may be open for writing only).
bool try_fread_back(TrackedFile* output, long long at, void* buffer, size_t n);

// Moves COUNT items of SIZE bytes from SOURCE's position to DEST's, with the
// result and the reports of COUNT pairs of my_fread and my_fwrite of one item
// through BUFFER; the host may move whole items without BUFFER.
void my_fcopy(void* buffer, size_t size, size_t count, TrackedFile* source, TrackedFile* dest);

// Positions are 64-bit on every host (a Windows long has 32 bits), so a
// file of any size is measured before the format's limits are applied.

// Origin 0 (start), 1 (current position) or 2 (end); verified, returns 0.
int my_fseek(TrackedFile* file, long long offset, int origin);

// The current position, never negative.
long long my_ftell(TrackedFile* file);

// FILE's number: no other file of the run has it, even after FILE is closed
// and its record reused.
unsigned long long my_file_id(const TrackedFile* file);

// Non-zero when a read met the end of the data (cleared by a seek).
int my_feof(TrackedFile* file);

// One line of at most SIZE - 1 bytes, line feed kept, NUL added; *STORED
// (when given) is the number of bytes read, NUL bytes of the line among
// them.  Returns BUFFER, or null at the end of the data or after a failed
// read (my_feof tells the two apart).
char* my_fgets(char* buffer, int size, TrackedFile* file, size_t* stored = nullptr);
