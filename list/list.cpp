// --list (list/list.h): the header read and checked, then the directory a
// block of entries at a time, so memory does not grow with it.
#include "list/list.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "wad/wad.h"

namespace {

constexpr size_t LIST_BLOCK_ENTRIES = 4096;  // directory entries read at a time

}  // namespace

int list_wad(const char* path) {
    TrackedFile* file = my_fopen(path, "rb");
    if (file == nullptr) fatal_error("cannot open %s to list it (%s)", path, strerror(errno));
    my_fseek(file, 0, SEEK_END);
    const long long length = my_ftell(file);
    my_fseek(file, 0, SEEK_SET);
    WadHeader header{};
    if (length >= static_cast<long long>(sizeof header)) my_fread(&header, sizeof header, 1, file);
    if (length < static_cast<long long>(sizeof header) || !wad_ident_is_wad(header))
        fatal_error("%s is not a WAD file", path);
    if (!wad_directory_inside(header, length))
        fatal_error("%s is not a WAD file: its directory of %ld entries at %ld lies outside its %lld bytes", path,
                    static_cast<long>(header.entry_count), static_cast<long>(header.dir_offset), length);

    my_printf("%s: %.4s, %ld entries, directory at %ld, %lld bytes\n", path, header.ident,
              static_cast<long>(header.entry_count), static_cast<long>(header.dir_offset), length);
    my_printf("%7s %10s %10s  %s\n", "index", "offset", "size", "name");
    my_fseek(file, header.dir_offset, SEEK_SET);
    std::vector<WadDirEntry> block(LIST_BLOCK_ENTRIES);
    for (long index = 0; index < header.entry_count;) {
        size_t n = std::min<size_t>(block.size(), static_cast<size_t>(header.entry_count - index));
        my_fread(block.data(), sizeof(WadDirEntry), n, file);
        for (size_t i = 0; i < n; ++i, ++index) {
            const WadDirEntry& e = block[i];
            // Data that lie outside the file are said so: an engine reading them fails.
            bool outside = e.size > 0 && (e.offset < 0 || static_cast<long long>(e.offset) + e.size > length);
            my_printf("%7ld %10ld %10ld  %s%s\n", index, static_cast<long>(e.offset), static_cast<long>(e.size),
                      printable_name(e.name, ENTRY_NAME_LENGTH).c_str(), outside ? "  (data outside the file)" : "");
        }
    }
    my_fclose(file);
    return 0;
}
