// lumpforge: builds one WAD from files, wildcards, markers and other WADs.
#include <cstring>

#include "driver/driver.h"
#include "host/host.h"

int main(int argc, char** argv) {
    host_start(&argc, &argv);
    int had_warnings = 0;
    int iwad_flag = 0;
    my_printf("WAD compiler by Orvanne -- compiled on %s at %s\n\n", __DATE__, __TIME__);
    if (argc == 2 && (strcmp(argv[1], "--help") == 0 || strcmp(argv[1], "--version") == 0))
        print_help(LUMPFORGE_VERSION);
    if (argc < 3) print_usage();

    // Every check that can stop the run comes before the output is touched.
    const char* out_name = argv[1];
    if (argv[1][0] == '-') {
        if (argv[1][1] != 'I') fatal_error("unrecognized option in parameter %s", argv[1]);
        iwad_flag = 1;
        out_name = argv[1] + 2;
    }
    if (argv[2][0] == '-') {
        if (argv[2][1] != 'r' && argv[2][1] != 'R') fatal_error("option not understood: %s", argv[2]);
        open_response_file(argv[2] + 2);
    }

    WadWriter* writer = wad_create(out_name);
    if (writer == nullptr) fatal_message("fatal error: cannot open output wad file %s.\n", out_name);

    // Kept across specifiers: a name part is stored only when there is an "@".
    char entry_name[ENTRY_NAME_LENGTH] = {};
    char text[ENTRY_NAME_TEXT_SIZE];
    std::string file_part;
    while (const char* specifier = next_arg(argc, argv)) {
        ArgFlags flags = parse_arg_spec(specifier, entry_name, file_part);
        // Neither a file nor a name: an empty argument or line adds nothing.
        if (!(flags & (ARG_FILE | ARG_AT))) continue;
        if ((flags & ARG_WILDCARD) && (flags & ARG_ENTRY_NAME)) {
            my_printf("WARNING: entry name for multiple files ingnored in %s;\n", specifier);
            flags &= static_cast<ArgFlags>(~ARG_ENTRY_NAME);
            had_warnings = 1;
        }
        if ((flags & ARG_ENTRY_NAME) && (flags & ARG_TRUNCATED)) {
            my_printf("WARNING: entry name truncated to 8 characters in %s;\n", specifier);
            had_warnings = 1;
        }
        if (flags & ARG_FILE) {
            if (add_matching_files(writer, file_part, flags, entry_name)) had_warnings = 1;
        } else {
            WadDirEntry entry{};
            memcpy(entry.name, entry_name, ENTRY_NAME_LENGTH);
            // Put together and written whole: a response file may hold a
            // million markers, and printf's reading of its format cost more
            // than the rest of the entry.
            static const char PREFIX[] = "adding a null entry ";
            char line[sizeof PREFIX - 1 + ENTRY_NAME_LENGTH + 2];
            size_t length = strlen(entry_name_to_str(entry_name, text, ENTRY_NAME_LENGTH));
            memcpy(line, PREFIX, sizeof PREFIX - 1);
            memcpy(line + sizeof PREFIX - 1, text, length);
            memcpy(line + sizeof PREFIX - 1 + length, ";\n", 2);
            my_print(line, sizeof PREFIX - 1 + length + 2);
            wad_add_entry(writer, nullptr, entry);
        }
    }
    wad_close(writer, iwad_flag);
    my_printf("\ndone.\n");
    return had_warnings;
}
