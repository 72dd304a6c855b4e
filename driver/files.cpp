// File arguments: the directory search, and adding each match whole or
// handing a WAD to the merge.
#include <algorithm>
#include <cstring>

#include "driver/driver.h"
#include "host/host.h"

std::string dir_prefix(const std::string& path) { return path.substr(0, host_directory_length(path.c_str())); }

namespace {

[[noreturn]] void directory_error(const std::string& prefix) {
    system_error("error reading directory %s", prefix.empty() ? "." : prefix.c_str());
}

}  // namespace

int add_matching_files(WadWriter* writer, const std::string& pattern, ArgFlags flags, char* entry_name) {
    HostFind find;
    HostFindStatus status = host_findfirst(pattern.c_str(), &find);
    std::string prefix = dir_prefix(pattern);
    if (status == HOST_FIND_ERROR) directory_error(prefix);
    // A file added to it or removed from it later changes what this finds.
    depfile_note_directory(prefix);
    if (status == HOST_FIND_NONE) {
        my_printf("WARNING: no files matching %s found\n", pattern.c_str());
        return 1;
    }

    int warned = 0;
    char text[ENTRY_NAME_TEXT_SIZE];
    while (status == HOST_FIND_OK) {
        std::string path = prefix + find.name;
        if (find.is_output) {
            // Reading the output while it is written would copy it into itself.
            my_progress("skipping output file %s;\n", path.c_str());
        } else if (TrackedFile* file = my_fopen_found(&find, path.c_str())) {
            wad_check_input_size(path.c_str(), find.size);
            depfile_note_file(path);
            if (!(flags & ARG_AT) && is_wad_file(file)) {
                merge_wad_file(writer, file, path.c_str());
            } else {
                if (!(flags & ARG_ENTRY_NAME)) {
                    make_entry_name(find.name.c_str(), entry_name, ENTRY_NAME_LENGTH);
                    // Editors and converters save a lump such as VILE\1 as
                    // vile^1.lmp, as no file name may hold "\" on Windows.
                    std::replace(entry_name, entry_name + ENTRY_NAME_LENGTH, '^', '\\');
                    // Two such files would otherwise become two entries of one name unseen.
                    if (strcspn(find.name.c_str(), ".") > static_cast<size_t>(ENTRY_NAME_LENGTH)) {
                        my_printf("WARNING: entry name truncated to 8 characters in %s;\n", path.c_str());
                        warned = 1;
                    }
                }
                my_progress("adding file %s as entry %s;\n", path.c_str(),
                       entry_name_to_str(entry_name, text, ENTRY_NAME_LENGTH));
                wad_add_file(writer, file, entry_name);
            }
            my_fclose(file);
        } else {
            my_printf("WARNING: couldn't open %s;\n", path.c_str());
            warned = 1;
        }
        status = host_findnext(&find);
        if (status == HOST_FIND_ERROR) directory_error(prefix);
    }
    return warned;
}
