// Merging a WAD into the output entry by entry.  One directory entry is held
// at a time, so memory does not grow with the source's directory.
#include "driver/driver.h"

#include <cstdio>
#include <cstring>

void merge_wad_file(WadWriter* writer, TrackedFile* source, const char* path) {
    WadHeader header;
    my_fread(&header, sizeof header, 1, source);
    my_progress("adding entries from WAD file %s:\n", path);
    my_fseek(source, header.dir_offset, SEEK_SET);

    // Each entry's line "\t%s;\n" is put together here and written whole:
    // printf's reading of its format cost more than the copy of a small
    // entry.  The name's text lands after the tab; its end takes ";\n".
    char line[1 + ENTRY_NAME_TEXT_SIZE + 1];
    line[0] = '\t';
    for (int32_t done = 0; done < header.entry_count; ++done) {
        WadDirEntry entry;
        my_fread(&entry, sizeof entry, 1, source);
        // The copy puts the source back here, at the next directory entry.
        wad_add_entry(writer, source, entry);
        size_t length = strlen(entry_name_to_str(entry.name, line + 1, ENTRY_NAME_LENGTH));
        line[1 + length] = ';';
        line[2 + length] = '\n';
        my_progress_text(line, length + 3);
    }
    my_progress("added %ld entries from %s;\n", static_cast<long>(header.entry_count), path);
}
