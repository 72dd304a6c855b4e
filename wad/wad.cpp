// The WAD output builder and the copying of entry data.
#include "wad/wad.h"

#include <cstring>

#include "wad/share.h"

// Builds a WAD front to back: wad_create reserves room for the header, wad_add_entry appends data
// and collects directory records in memory, and wad_close writes those records after the data,
// then returns to fill in the header. The output's file position is the shared state: it supplies
// the offset of each newly copied lump and of the directory, so it must stay at the end of the
// data between calls. wad_share_lumps affects only entries added after it.
struct WadWriter {
    TrackedFile* file;
    WadDirEntry* entries;  // laid out exactly as written
    int32_t count;
    int32_t capacity;
    ShareTable* shared;    // the lumps written so far, with --share; else null
};

bool wad_ident_is_wad(const WadHeader& header) {
    return header.ident[1] == 'W' && header.ident[2] == 'A' && header.ident[3] == 'D';
}

bool wad_directory_inside(const WadHeader& header, long long length) {
    // Summed in 64 bits, since 16 bytes times a large count overflows 32. With dir_offset 12 and 2
    // entries, the file needs at least 44 bytes.
    return header.entry_count >= 0 && header.dir_offset >= 0 &&
           header.dir_offset + static_cast<long long>(sizeof(WadDirEntry)) * header.entry_count <= length;
}

int is_wad_file(TrackedFile* file) {
    if (file == nullptr) return 0;
    my_fseek(file, 0, SEEK_END);
    long long size = my_ftell(file);
    my_fseek(file, 0, SEEK_SET);
    // A shorter file is turned away here, so the read below always has a full header to fetch.
    if (size < static_cast<long long>(sizeof(WadHeader))) return 0;

    WadHeader header;
    my_fread(&header, sizeof header, 1, file);
    my_fseek(file, 0, SEEK_SET);
    return wad_ident_is_wad(header);
}

WadWriter* wad_create(const char* path) {
    WadWriter* writer = static_cast<WadWriter*>(my_malloc(sizeof(WadWriter)));
    writer->count = 0;
    writer->capacity = WAD_DIR_STEP;
    writer->shared = nullptr;
    writer->entries = static_cast<WadDirEntry*>(my_malloc(WAD_DIR_STEP * sizeof(WadDirEntry)));
    writer->file = my_fcreate(path);
    if (writer->file == nullptr) {
        my_free(writer->entries);
        my_free(writer);
        return nullptr;
    }
    // Overwritten by wad_close; only its length matters.
    const WadHeader placeholder{};
    my_fwrite(&placeholder, sizeof placeholder, 1, writer->file);
    return writer;
}

void wad_add_entry(WadWriter* writer, TrackedFile* source, WadDirEntry entry) {
    if (writer == nullptr) return;
    // With the size forced to 0, the block below is skipped, and with it each use of the null
    // source.
    if (source == nullptr) entry.size = 0;

    WadDirEntry added = entry;
    long long position = my_ftell(writer->file);
    added.offset = static_cast<int32_t>(position);
    if (entry.size != 0) {
        // Refused before anything is copied: the offsets of the format are
        // signed 32-bit and must never be written wrapped.
        if (entry.size > 0 && position + static_cast<long long>(entry.size) > WAD_OFFSET_MAX) {
            char text[ENTRY_NAME_LENGTH + 1] = {};
            memcpy(text, entry.name, ENTRY_NAME_LENGTH);
            fatal_error("entry %s of %ld bytes from %s would carry %s past offset %ld", text,
                        static_cast<long>(entry.size), source->file_name, writer->file->file_name,
                        static_cast<long>(WAD_OFFSET_MAX));
        }
        uint64_t key = 0;
        long long earlier = -1;
        if (writer->shared != nullptr && entry.size > 0)
            earlier = share_find(writer->shared, writer->file, source, entry, &key);
        if (earlier >= 0) {
            // Nothing is written in this case, so the output position stays put and the next entry
            // starts from it.
            added.offset = static_cast<int32_t>(earlier);
        } else {
            copy_file_range(writer->file, source, entry);
            if (writer->shared != nullptr && entry.size > 0) share_note(writer->shared, key, entry.size, added.offset);
        }
    }
    // Grows before the store: with capacity 50, the 51st entry finds count at 50 and raises
    // capacity to 100.
    if (writer->count >= writer->capacity) {
        if (writer->capacity > INT32_MAX - WAD_DIR_STEP)
            fatal_error("too many entries for one WAD in %s", writer->file->file_name);
        writer->capacity += WAD_DIR_STEP;
        writer->entries = static_cast<WadDirEntry*>(
            my_realloc(writer->entries, static_cast<size_t>(writer->capacity) * sizeof(WadDirEntry)));
    }
    writer->entries[writer->count++] = added;
}

void wad_close(WadWriter* writer, int iwad_flag) {
    if (writer == nullptr) return;
    WadHeader header;
    memcpy(header.ident, "PWAD", sizeof header.ident);
    if (iwad_flag) header.ident[0] = 'I';
    header.entry_count = writer->count;
    // Taken before the directory is written, while the position still marks the end of the data:
    // after a single 100-byte lump it is 12 + 100 = 112.
    header.dir_offset = static_cast<int32_t>(my_ftell(writer->file));

    my_fwrite(writer->entries, sizeof(WadDirEntry), static_cast<size_t>(writer->count), writer->file);
    // Back over the placeholder, which has the same 12 bytes, so the data after it keep their
    // offsets.
    my_fseek(writer->file, 0, SEEK_SET);
    my_fwrite(&header, sizeof header, 1, writer->file);
    my_fcommit(writer->file);
    share_free(writer->shared);
    my_free(writer->entries);
    my_free(writer);
}

void wad_share_lumps(WadWriter* writer) {
    if (writer != nullptr && writer->shared == nullptr) writer->shared = share_create();
}

void copy_file_range(TrackedFile* dest, TrackedFile* source, WadDirEntry entry) {
    if (dest == nullptr || source == nullptr || entry.size == 0) return;
    long long resume = my_ftell(source);
    my_fseek(source, entry.offset, SEEK_SET);
    copy_bytes(source, dest, entry.size);
    my_fseek(source, resume, SEEK_SET);
}

int32_t copy_bytes(TrackedFile* source, TrackedFile* dest, int32_t count) {
    if (count <= 0) return count;
    // A count of 65532 goes as one piece with no rest; 100000 goes as two pieces of 49152 and a
    // rest of 1696.
    size_t piece = static_cast<size_t>(count <= COPY_SINGLE_MAX ? count : COPY_CHUNK_SIZE);
    void* buffer = my_malloc(piece);
    // Each piece is read whole, then written whole; a rest of 0 moves nothing.
    my_fcopy(buffer, piece, static_cast<size_t>(count) / piece, source, dest);
    my_fcopy(buffer, static_cast<size_t>(count) % piece, 1, source, dest);
    my_free(buffer);
    return count;
}
