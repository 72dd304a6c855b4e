// WAD images for the test programs and the fuzz targets, worked out from the
// format alone: the bytes of numbers, names, headers and directories, whole
// WADs, a parse into a record, a textual dump, and whole files read and
// written.  Nothing here ends the program or needs a test framework: what
// cannot be done comes back as an empty optional, false, or a line of the dump.
//
// Sections: bytes; building; reading; merges; files.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace wad_image {

// Bytes of the header, of one directory entry, and of an entry's name.
constexpr int HEADER_SIZE = 12;
constexpr int DIR_ENTRY_SIZE = 16;
constexpr int NAME_SIZE = 8;

// --- Bytes. ---

// VALUE as 4 bytes, least significant first.
std::string le32(int32_t value);

// VALUE as 2 bytes, least significant first.
std::string le16(int16_t value);

// The 4 bytes at AT of BYTES read least significant first; throws
// std::out_of_range where they run past the end.
int32_t get_le32(const std::string& bytes, size_t at);

// The 8 bytes of an entry name: NAME cut at 8 bytes or padded with NULs.
std::string name8(const std::string& name);

// NAME up to its first NUL: the text the program prints for an entry.
std::string name_text(const std::string& name);

// Makes bytes readable in failure messages and dumps: printable ASCII other
// than blank and backslash as it is, every other byte as \xHH.
std::string escape_bytes(const std::string& bytes);

// --- Building. ---

// IDENT (cut or padded with NULs to 4 bytes), then the count and offset.
std::string wad_header(const std::string& ident, int32_t entry_count, int32_t dir_offset);
std::string wad_dir_entry(int32_t offset, int32_t size, const std::string& name);

struct Lump {
    std::string name;  // up to 8 bytes, may hold NULs
    std::string data;
};

struct WadEntry {
    int32_t offset = 0;
    int32_t size = 0;
    std::string name;  // all 8 bytes; a shorter one is padded when written
};

// A WAD of IDENT laid out by hand: the header counting ENTRIES, DATA from
// offset 12, then the directory of ENTRIES as given.
std::string assemble_wad(const std::string& ident, const std::string& data, const std::vector<WadEntry>& entries);

// A well-formed WAD: header, the lumps' data back to back from offset 12,
// then the directory.  An entry without data has the offset where the next
// data would begin.
std::string make_wad(const std::vector<Lump>& lumps, const std::string& ident = "PWAD");

// --- Reading. ---

struct WadImage {
    bool valid = false;  // header present and directory inside the file
    std::string ident;
    int32_t entry_count = 0;
    int32_t dir_offset = 0;
    std::vector<WadEntry> entries;  // only when valid
};

WadImage parse_wad(const std::string& bytes);

// The data ENTRY of BYTES names: none for a size of 0 or less, nothing at
// all where the data lie outside BYTES.
std::optional<std::string> entry_data(const std::string& bytes, const WadEntry& entry);

// How a dump shows each entry's name.
enum class Names {
    TO_FIRST_NUL,  // as the program prints it
    ALL_BYTES,     // every byte up to the NUL padding after the last other one
};

// "IDENT count=N dir=D" and one "NAME OFFSET SIZE" line per entry, the
// name's bytes escaped.  Lines of their own report a short file, a
// directory outside the file and bytes after the directory.
std::string dump_wad(const std::string& bytes, Names names = Names::TO_FIRST_NUL);

// Where the WAD GOT first differs from the WAD EXPECTED: the header, an
// entry of the directory, or an entry's data (its index, name, and the
// first byte that differs), or nothing when they are byte for byte equal.
std::string first_difference(const std::string& got, const std::string& expected);

// --- Merges: runs over generated files and the output they must give. ---

// SIZE bytes in which each byte is a function of its place and of SALT, with
// no run or period a misplaced copy could hide in; bytes 1 to 3 are never
// "WAD", so they make no WAD as a file of their own.
std::string positional_bytes(size_t size, uint32_t salt);

// A source WAD of SIZE bytes (positional bytes of SALT, at least the header
// and directory) whose directory, at DIR_OFFSET, lists ENTRIES as they are:
// their data may lie anywhere in the file, the header and the directory
// included.
std::string layout_wad(size_t size, int32_t dir_offset, const std::vector<WadEntry>& entries, uint32_t salt);

// One run over generated files: FILES (path, bytes) and the SPECIFIERS
// after the output's name, in the grammar's three forms: @NAME (a marker),
// a file name, and a file name with @NAME (the file whole).
struct MergeRun {
    std::string name;  // what the run shows, for a failure message
    std::vector<std::pair<std::string, std::string>> files;
    std::vector<std::string> specifiers;
};

// The PWAD a run of RUN must write, worked out from the files' bytes alone:
// a marker adds an entry without data; a file whose bytes 1 to 3 are "WAD",
// named without "@", gives each entry of its directory (which must lie in
// the file, as must each entry's data), and any other file (or one named
// with "@") one entry of its bytes, named after the file (or the name after
// "@"), upper-cased and cut at its first ".".  Names of files and markers
// are taken as 8 characters at most.
std::string merge_output(const MergeRun& run);

// The WAD of the same entries with each lump of data equal to an earlier
// one's stored once, as --share writes it: entries keep their names, sizes
// and places in the directory; one whose bytes repeat an earlier entry's
// takes the offset of the first that holds them, and the rest are written
// back to back as before.  WAD must be well formed, as merge_output gives.
std::string shared_output(const std::string& wad);

// Where random merges take their choices: a seeded generator, or the bytes of
// a fuzzer's input, which run out into zeros.
struct Choices {
    uint64_t state = 0;
    const std::string* input = nullptr;
    size_t used = 0;
};
Choices seeded_choices(uint64_t seed);
Choices input_choices(const std::string& input);

// A number from 0 to N - 1 (0 for N of 0).
uint64_t choose(Choices& choices, uint64_t n);

// A random run: one to three source WADs of 100 bytes to a few MiB (larger
// than every buffer of the program) whose entries come in file order with
// gaps to 4-byte boundaries or none, overlap, start inside an earlier entry,
// repeat or share another's data, point into the header or the directory,
// and are listed in order, backwards or shuffled, with the directory at the
// end, in the middle or first; merged among whole files of 0 bytes to 2 MiB
// and markers, a source sometimes twice, and sometimes at the output's own
// offsets within a page, as the first input or after a file that brings the
// output there.
MergeRun random_merge(Choices& choices);

// --- Files (binary, on every host). ---

// The whole of file PATH, or nothing when it cannot be opened or read.
std::optional<std::string> read_file(const std::filesystem::path& path);

// Writes BYTES as the whole of file PATH, made or emptied first; false when
// it cannot.
bool write_file(const std::filesystem::path& path, const std::string& bytes);

}  // namespace wad_image
