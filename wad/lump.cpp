// Whole-file entries and the names derived from file names.
#include <cstdio>
#include <cstring>

#include "wad/wad.h"

// Turns a whole file into one WAD entry and stored name bytes into message text. wad_add_file gets
// the entry name from make_entry_name, measures the file by seeking to its end, has the size
// checked, and hands a record covering the whole file to wad_add_entry. printable_name works apart
// from that path, on a name already stored.
char* make_entry_name(const char* source, char* dest, int length) {
    int i = 0;
    for (; i < length && source[i] != '.' && source[i] != '\0'; ++i) {
        char c = source[i];
        dest[i] = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
    }
    for (; i < length; ++i) dest[i] = '\0';
    return dest;
}

void wad_check_input_size(const char* name, long long size) {
    if (size > WAD_OFFSET_MAX)
        fatal_error("file %s is too large for a WAD entry (%lld bytes; at most %ld)", name, size,
                    static_cast<long>(WAD_OFFSET_MAX));
}

void wad_add_file(WadWriter* writer, TrackedFile* file, const char* name) {
    if (writer == nullptr || file == nullptr) return;
    WadDirEntry entry;
    make_entry_name(name, entry.name, ENTRY_NAME_LENGTH);
    my_fseek(file, 0, SEEK_END);
    long long size = my_ftell(file);
    // Must precede the cast below: a size above WAD_OFFSET_MAX does not fit the 32-bit field.
    wad_check_input_size(file->file_name, size);
    entry.offset = 0;
    entry.size = static_cast<int32_t>(size);
    wad_add_entry(writer, file, entry);
}

std::string printable_name(const char* name, size_t length) {
    std::string text;
    for (size_t i = 0; i < length && name[i] != '\0'; ++i) {
        unsigned char c = static_cast<unsigned char>(name[i]);
        if (c > 0x20 && c < 0x7f) {
            text += static_cast<char>(c);
        } else {
            // Backslash, x, two digits and the NUL; a blank becomes \x20.
            char hex[5];
            snprintf(hex, sizeof hex, "\\x%02x", c);
            text += hex;
        }
    }
    return text;
}
