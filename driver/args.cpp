// The argument grammar and the sources of specifiers.
//
//   lumpforge [-I]outfname.wad { file[@[ENTRY]] | @ENTRY } ...
//   lumpforge [-I]outfname.wad -rrespfile
//
// Argument 1 names the output; "-I" before the name makes it an IWAD.  Only
// argument 2 is ever an option: "-r" or "-R" followed by the name of a file
// that holds one specifier a line.  Every other argument is a specifier, cut
// at its first "@" into a file part (may hold "*" and "?") and a name part:
//
//   e1m1.wad         file part e1m1.wad, no "@": a WAD is merged entry by entry
//   my.lmp@DEMO1     the whole file as the entry DEMO1
//   e1m1.wad@        the whole WAD as one entry, named E1M1
//   @S_START         no file part: an empty marker entry S_START
//   @                a marker whose name is 8 NUL bytes
//   a.lmp@B@C        file part a.lmp, entry name B@C
//   @ABCDEFGHIJ      marker ABCDEFGH, with a warning about the cut
//   *.lmp@X          the name is dropped, with a warning: it fits no
//                    multiple files; the "@" still keeps WADs whole
//   -x.lmp           in argument 3 or later: a file, not an option
//   (empty)          nothing at all: skipped
#include <cerrno>
#include <cstring>

#include "driver/driver.h"
#include "host/host.h"

namespace {

// Response files are read in pieces of this size and joined into lines.
constexpr int RESP_READ_PIECE = 256;

// A line is read whole up to this length, more than any host's longest
// path: a longer one (a device that never ends a line, say) ends the run
// as a failed read would, instead of taking all memory.
constexpr size_t RESP_LINE_MAX = size_t{1} << 20;

int arg_index = 2;
int resp_mode = 0;
TrackedFile* resp_file = nullptr;
std::string resp_line;
std::string resp_name;

const char* const USAGE_TEXT =
    "Usage: lumpforge [-I]outfname.wad { file[@[ENTRY]] | @ENTRY } ... \n"
    "       lumpforge [-I]outfname.wad -rrespfile\n"
    "\n"
    "        outfname.wad is the destination PWAD file (-I makes it an IWAD);\n"
    "        -rrespfile specifies the response file (arguments after it are ignored);\n"
    "        each 'file' parameter is a filename or a wildcard;\n"
    "        ENTRY specifies the entry name for the (single) file preceeding it;\n"
    "        WAD files are copied entry by entry, unless followed by a '@';\n"
    "\n"
    "Examples: lumpforge mywad.wad e1m1.wad my.lmp@DEMO1 @S_START *.spr @S_END\n"
    "          lumpforge mywad.wad e1m?.wad\n"
    "          lumpforge -Inewmain.wad -rentries.lst\n";

// What --help adds after the usage text: the options for modders.
const char* const OPTIONS_TEXT =
    "\n"
    "Options, before outfname.wad:\n"
    "        --check        after the build, warn of what engines crash on or misread\n"
    "                       (map order, markers, names, limits, textures, animations);\n"
    "        --iwad FILE    the IWAD whose sprites, patches and flats --check counts on;\n"
    "        --quiet        print only the banner, warnings and errors;\n"
    "        --share        store lumps of equal data once, each entry keeping its place;\n"
    "        --depfile FILE write a make rule naming the files and folders the run read;\n"
    "        --list FILE    print FILE's directory (alone: lumpforge --list FILE);\n";

// Reads one whole line of the response file into resp_line, line feed kept.
// False at the end of the file.  A failed read is not the end: it ends the
// run, so a WAD never silently lacks the rest of the list.
bool read_resp_line() {
    resp_line.clear();
    char piece[RESP_READ_PIECE];
    for (;;) {
        // The count of bytes read keeps a line's own NUL bytes in it.
        size_t stored = 0;
        if (my_fgets(piece, sizeof piece, resp_file, &stored) == nullptr) {
            if (!my_feof(resp_file)) system_error("error reading response file %s", resp_name.c_str());
            return !resp_line.empty();
        }
        resp_line.append(piece, stored);
        const bool ended = piece[stored - 1] == '\n';
        if (resp_line.size() - (ended ? 1 : 0) > RESP_LINE_MAX) {
            errno = ENAMETOOLONG;
            system_error("error reading response file %s", resp_name.c_str());
        }
        if (ended) return true;
    }
}

}  // namespace

ArgFlags parse_arg_spec(const char* specifier, char* entry_name, std::string& file_part) {
    ArgFlags flags = 0;
    const char* at = specifier;
    while (*at != '\0' && *at != '@') {
        flags |= ARG_FILE;
        if (*at == '*' || *at == '?') flags |= ARG_WILDCARD;
        ++at;
    }
    file_part.assign(specifier, static_cast<size_t>(at - specifier));
    if (*at == '\0') return flags;

    const char* name = at + 1;
    flags |= ARG_AT;
    if (*name != '\0') flags |= ARG_ENTRY_NAME;
    int copied = 0;
    while (copied < ENTRY_NAME_LENGTH && name[copied] != '\0') {
        entry_name[copied] = name[copied];
        ++copied;
    }
    if (name[copied] != '\0') flags |= ARG_TRUNCATED;
    for (int i = copied; i < ENTRY_NAME_LENGTH; ++i) entry_name[i] = '\0';
    return flags;
}

char* entry_name_to_str(const char* name, char* text, int length) {
    memcpy(text, name, static_cast<size_t>(length));
    text[length] = '\0';
    return text;
}

void print_usage() {
    my_print(USAGE_TEXT, strlen(USAGE_TEXT));
    exit(1);
}

void print_help() {
    my_print(USAGE_TEXT, strlen(USAGE_TEXT));
    my_print(OPTIONS_TEXT, strlen(OPTIONS_TEXT));
    exit(0);
}

void print_version(const char* version) {
    my_printf("lumpforge %s\n", version);
    exit(0);
}

int take_options(int argc, char** argv, RunOptions* options) {
    int at = 1;
    for (; at < argc; ++at) {
        const char* option = argv[at];
        // The options that name a file take the next argument.
        const char** file = strcmp(option, "--iwad") == 0      ? &options->iwad
                            : strcmp(option, "--list") == 0    ? &options->list
                            : strcmp(option, "--depfile") == 0 ? &options->depfile
                                                               : nullptr;
        if (file != nullptr) {
            if (at + 1 >= argc) fatal_error("option %s needs the name of a file", option);
            *file = argv[++at];
        } else if (strcmp(option, "--check") == 0) {
            options->check = true;
        } else if (strcmp(option, "--quiet") == 0) {
            options->quiet = true;
        } else if (strcmp(option, "--share") == 0) {
            options->share = true;
        } else {
            break;
        }
    }
    return at;
}

void open_response_file(const char* name) {
    resp_mode = 1;
    resp_name = name;
    depfile_note_file(name);
    resp_file = my_fopen(name, "rt");
    if (resp_file == nullptr) fatal_error("fatal: can't open response file %s", name);
}

const char* next_arg(int argc, char** argv) {
    if (resp_mode) {
        if (resp_file == nullptr) return nullptr;
        if (!read_resp_line()) {
            my_fclose(resp_file);
            resp_file = nullptr;
            return nullptr;
        }
        if (!resp_line.empty() && resp_line.back() == '\n') resp_line.pop_back();
        host_text_line_to_utf8(resp_line);
        return resp_line.c_str();
    }
    if (arg_index >= argc) return nullptr;
    return argv[arg_index++];
}

int add_specifier(WadWriter* writer, const char* specifier, char* entry_name, std::string& file_part) {
    int warned = 0;
    ArgFlags flags = parse_arg_spec(specifier, entry_name, file_part);
    // Neither a file nor a name: an empty argument or line adds nothing.
    if (!(flags & (ARG_FILE | ARG_AT))) return 0;
    if ((flags & ARG_WILDCARD) && (flags & ARG_ENTRY_NAME)) {
        my_printf("WARNING: entry name for multiple files ingnored in %s;\n", specifier);
        flags &= static_cast<ArgFlags>(~ARG_ENTRY_NAME);
        warned = 1;
    }
    if ((flags & ARG_ENTRY_NAME) && (flags & ARG_TRUNCATED)) {
        my_printf("WARNING: entry name truncated to 8 characters in %s;\n", specifier);
        warned = 1;
    }
    if (flags & ARG_FILE) return add_matching_files(writer, file_part, flags, entry_name) ? 1 : warned;

    WadDirEntry entry{};
    memcpy(entry.name, entry_name, ENTRY_NAME_LENGTH);
    // Put together and written whole: a response file may hold a million
    // markers, and printf's reading of its format cost more than the rest
    // of the entry.
    static const char PREFIX[] = "adding a null entry ";
    char text[ENTRY_NAME_TEXT_SIZE];
    char line[sizeof PREFIX - 1 + ENTRY_NAME_LENGTH + 2];
    size_t length = strlen(entry_name_to_str(entry_name, text, ENTRY_NAME_LENGTH));
    memcpy(line, PREFIX, sizeof PREFIX - 1);
    memcpy(line + sizeof PREFIX - 1, text, length);
    memcpy(line + sizeof PREFIX - 1 + length, ";\n", 2);
    my_progress_text(line, sizeof PREFIX - 1 + length + 2);
    wad_add_entry(writer, nullptr, entry);
    return warned;
}
