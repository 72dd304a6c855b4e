// Merging a WAD into the output entry by entry.  One directory entry is held
// at a time, so memory does not grow with the source's directory.
#include "driver/driver.h"

void merge_wad_file(WadWriter* writer, TrackedFile* source, const char* path) {
    WadHeader header;
    my_fread(&header, sizeof header, 1, source);
    printf("adding entries from WAD file %s:\n", path);
    my_fseek(source, header.dir_offset, SEEK_SET);

    char text[ENTRY_NAME_TEXT_SIZE];
    for (int32_t done = 0; done < header.entry_count; ++done) {
        WadDirEntry entry;
        my_fread(&entry, sizeof entry, 1, source);
        // The copy puts the source back here, at the next directory entry.
        wad_add_entry(writer, source, entry);
        printf("\t%s;\n", entry_name_to_str(entry.name, text, ENTRY_NAME_LENGTH));
    }
    printf("added %ld entries from %s;\n", static_cast<long>(header.entry_count), path);
}
