// lumpforge: builds one WAD from files, wildcards, markers and other WADs.
#include <cstring>

#include "check/check.h"
#include "driver/driver.h"
#include "host/host.h"
#include "list/list.h"

int main(int argc, char** argv) {
    host_start(&argc, &argv);
    int had_warnings = 0;
    int iwad_flag = 0;
    my_printf("WAD compiler by Orvanne -- compiled on %s at %s\n\n", __DATE__, __TIME__);
    if (argc == 2 && strcmp(argv[1], "--help") == 0) print_help();
    if (argc == 2 && strcmp(argv[1], "--version") == 0) print_version(LUMPFORGE_VERSION);
    // The options stand before the output name; the run's own arguments
    // follow them as if they came right after the program's name.
    RunOptions options;
    int skipped = take_options(argc, argv, &options) - 1;
    if (options.list != nullptr) {
        if (skipped + 1 != argc) fatal_error("option --list takes one WAD and nothing after it");
        return list_wad(options.list);
    }
    my_set_quiet(options.quiet);
    if (options.depfile != nullptr) depfile_begin();
    argv[skipped] = argv[0];
    argv += skipped;
    argc -= skipped;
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
    if (options.share) wad_share_lumps(writer);

    // Kept across specifiers: a name part is stored only when there is an "@".
    char entry_name[ENTRY_NAME_LENGTH] = {};
    std::string file_part;
    while (const char* specifier = next_arg(argc, argv))
        if (add_specifier(writer, specifier, entry_name, file_part)) had_warnings = 1;
    wad_close(writer, iwad_flag);
    if (options.check && check_wad(out_name, options.iwad) > 0) had_warnings = 1;
    if (options.depfile != nullptr) write_depfile(options.depfile, out_name);
    my_progress("\ndone.\n");
    return had_warnings;
}
