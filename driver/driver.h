// Command-line driver: the argument grammar, the two sources of specifiers,
// file arguments and the merge of WAD files.  Its own stops go through
// fatal_error (status 1); every I/O failure ends the run inside mylib.
#pragma once

#include <cstdint>
#include <string>

#include "wad/wad.h"

// What one specifier holds; see parse_arg_spec.
using ArgFlags = uint16_t;
constexpr ArgFlags ARG_TRUNCATED = 0x01;   // name part longer than 8 characters
constexpr ArgFlags ARG_WILDCARD = 0x02;    // "*" or "?" in the file part
constexpr ArgFlags ARG_ENTRY_NAME = 0x04;  // non-empty name part
constexpr ArgFlags ARG_AT = 0x08;          // an "@" at all
constexpr ArgFlags ARG_FILE = 0x10;        // non-empty file part

// Room for an entry name as text: 8 characters and a NUL.
constexpr int ENTRY_NAME_TEXT_SIZE = ENTRY_NAME_LENGTH + 1;

// What the options before the output name ask for; each is spelled with
// "--", and a run that gives none of them is as it always was.
struct RunOptions {
    bool check = false;             // --check: the build checks of the finished WAD
    const char* iwad = nullptr;     // --iwad FILE: the IWAD those checks look in
    bool quiet = false;             // --quiet: no progress lines
    bool share = false;             // --share: lumps of equal data stored once
    const char* depfile = nullptr;  // --depfile FILE: the make rule of what the run read
    const char* list = nullptr;     // --list FILE: print that WAD's directory instead
};

// Takes the options that stand before the output name from ARGV (from
// argument 1 on) into *OPTIONS; returns the index of the first argument
// after them.  An option that needs a value and has none ends the run
// through fatal_error; anything else beginning with "-" is left for the
// grammar of the output name.
int take_options(int argc, char** argv, RunOptions* options);

// The make rule of --depfile.  Until depfile_begin the notes are dropped.
void depfile_begin();
// PATH, a file the run read (the response file, an added file, a merged WAD).
void depfile_note_file(const std::string& path);
// The directory of a search, as dir_prefix gives it ("" for the current one).
void depfile_note_directory(const std::string& prefix);
// Writes DEPFILE beside its final name and puts it in place: OUTPUT, then
// every path noted, and an empty rule for each, so that make neither stops
// at one that is gone nor misses one added to a directory.  Then makes the
// output newer than the directories the run changed, where the host lets
// it.  A file that cannot be made ends the run.
void write_depfile(const char* depfile, const char* output);

// Splits SPECIFIER at its first "@": FILE_PART receives what stands before,
// and, only when there is an "@", ENTRY_NAME the first 8 characters after it
// (NUL-padded).  Returns the flags.
ArgFlags parse_arg_spec(const char* specifier, char* entry_name, std::string& file_part);

// Copies LENGTH bytes of NAME into TEXT and a NUL after them; returns TEXT.
char* entry_name_to_str(const char* name, char* text, int length);

// Writes the usage text to standard output; exit status 1.
[[noreturn]] void print_usage();

// Answers --help: the usage text on standard output; exit status 0.
[[noreturn]] void print_help();

// Answers --version: "lumpforge VERSION" on standard output; exit status 0.
[[noreturn]] void print_version(const char* version);

// Switches next_arg to the response file NAME, opened now; a file that cannot
// be opened ends the run through fatal_error.
void open_response_file(const char* name);

// The next specifier: an argument from argument 2 on, or a line of the
// response file without its line end.  The text is valid until the next call.
// Null when there are no more.
const char* next_arg(int argc, char** argv);

// Adds what one SPECIFIER names, after the warnings about its name part: the
// files its file part matches, or a marker.  ENTRY_NAME and FILE_PART are
// the caller's, kept across specifiers (a name part is stored only when
// there is an "@").  Returns non-zero when it printed a warning.
int add_specifier(WadWriter* writer, const char* specifier, char* entry_name, std::string& file_part);

// Adds every file that PATTERN matches, whole or, for a WAD without "@",
// entry by entry.  Returns non-zero when it printed a warning.
int add_matching_files(WadWriter* writer, const std::string& pattern, ArgFlags flags, char* entry_name);

// PATH up to and including its last "\" or "/" (on Windows, or a drive's
// ":"), or "" when it has neither.
std::string dir_prefix(const std::string& path);

// Copies every entry of the WAD SOURCE (at its start) into the output, with
// one line per entry; PATH names the source in the messages.
void merge_wad_file(WadWriter* writer, TrackedFile* source, const char* path);
