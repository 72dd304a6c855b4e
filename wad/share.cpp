// Lumps stored once (wad/share.h).  A lump is filed under its size and a
// hash of its first and last SHARE_SAMPLE_SIZE bytes, so that a lump met
// once costs a read of at most twice that; a lump filed under the same key
// is shared only once every byte compares equal with what the output holds.
#include "wad/share.h"

#include <algorithm>
#include <cstring>
#include <unordered_map>
#include <vector>

namespace {

constexpr int32_t SHARE_SAMPLE_SIZE = 4096;     // bytes hashed at each end of a lump
constexpr size_t SHARE_COMPARE_CHUNK = 65536;   // bytes compared at a time
constexpr size_t SHARE_SAMPLE_BLOCK = 262144;   // source bytes read at a time for the samples

struct Stored {
    int32_t size;
    int32_t offset;
};

// Folds N bytes into HASH: four words at a time into four lanes, which
// the processor computes side by side, then the rest, each word multiplied
// through so that a change anywhere reaches every bit.
uint64_t mix(uint64_t hash, const unsigned char* bytes, size_t n) {
    constexpr uint64_t MULTIPLIER = 0x9e3779b97f4a7c15ull;
    auto fold = [](uint64_t lane, uint64_t word) {
        lane = (lane ^ word) * MULTIPLIER;
        return lane ^ (lane >> 32);
    };
    uint64_t lanes[4] = {hash, hash + 1, hash + 2, hash + 3};
    size_t i = 0;
    for (; i + 32 <= n; i += 32)
        for (int k = 0; k < 4; ++k) {
            uint64_t word;
            memcpy(&word, bytes + i + 8 * k, sizeof word);
            lanes[k] = fold(lanes[k], word);
        }
    hash = fold(fold(fold(lanes[0], lanes[1]), lanes[2]), lanes[3]);
    for (; i < n; ++i) hash = fold(hash, bytes[i]);
    return hash;
}

// Reads N bytes at AT of SOURCE into BUFFER; false where the data end first.
bool read_source(TrackedFile* source, long long at, unsigned char* buffer, size_t n) {
    my_fseek(source, at, SEEK_SET);
    return my_fread_upto(buffer, n, source) == n;
}

// Whether SIZE bytes at SOURCE_AT of SOURCE equal those at OUTPUT_AT of
// OUTPUT; false also where either cannot be read.  A lump the sample holds
// whole (WHOLE, else null) is not read from the source again.
bool same_bytes(TrackedFile* source, long long source_at, const unsigned char* whole, TrackedFile* output,
                long long output_at, int32_t size) {
    std::vector<unsigned char> theirs(SHARE_COMPARE_CHUNK), ours(whole != nullptr ? 0 : SHARE_COMPARE_CHUNK);
    for (long long done = 0; done < size;) {
        size_t n = static_cast<size_t>(std::min<long long>(size - done, SHARE_COMPARE_CHUNK));
        const unsigned char* mine = whole != nullptr ? whole + done : ours.data();
        if ((whole == nullptr && !read_source(source, source_at + done, ours.data(), n)) ||
            !try_fread_back(output, output_at + done, theirs.data(), n) || memcmp(mine, theirs.data(), n) != 0)
            return false;
        done += static_cast<long long>(n);
    }
    return true;
}

}  // namespace

struct ShareTable {
    std::unordered_map<uint64_t, std::vector<Stored>> lumps;
    // A block of one source's bytes, from which the samples of lumps that
    // follow one another are taken with one read for many.
    unsigned long long block_source = 0;  // my_file_id; 0 for none
    long long block_start = 0;
    std::vector<unsigned char> block;
};

namespace {

// N bytes at AT of SOURCE into OUT, through TABLE's block; false where the
// source ends first.
bool read_sample(ShareTable* table, TrackedFile* source, long long at, unsigned char* out, size_t n) {
    const unsigned long long id = my_file_id(source);
    auto held = [&] {
        return table->block_source == id && at >= table->block_start &&
               at + static_cast<long long>(n) <= table->block_start + static_cast<long long>(table->block.size());
    };
    if (!held()) {
        table->block.resize(std::max(n, SHARE_SAMPLE_BLOCK));
        my_fseek(source, at, SEEK_SET);
        table->block.resize(my_fread_upto(table->block.data(), table->block.size(), source));
        table->block_source = id;
        table->block_start = at;
        if (!held()) return false;
    }
    memcpy(out, table->block.data() + (at - table->block_start), n);
    return true;
}

}  // namespace

ShareTable* share_create() { return new ShareTable; }

void share_free(ShareTable* table) { delete table; }

long long share_find(ShareTable* table, TrackedFile* output, TrackedFile* source, const WadDirEntry& entry,
                     uint64_t* key) {
    const long long resume = my_ftell(source);
    const int32_t head = std::min(entry.size, SHARE_SAMPLE_SIZE);
    const int32_t tail = std::min(entry.size - head, SHARE_SAMPLE_SIZE);
    std::vector<unsigned char> sample(static_cast<size_t>(head + tail));
    // A lump of at most two samples' size is all in its sample.
    const unsigned char* whole = head + tail == entry.size ? sample.data() : nullptr;
    long long found = -1;
    if (read_sample(table, source, entry.offset, sample.data(), static_cast<size_t>(head)) &&
        read_sample(table, source, static_cast<long long>(entry.offset) + entry.size - tail, sample.data() + head,
                    static_cast<size_t>(tail))) {
        // Never 0, which files nothing.
        *key = mix(mix(0, reinterpret_cast<const unsigned char*>(&entry.size), sizeof entry.size),
                   sample.data(), sample.size()) | 1;
        auto filed = table->lumps.find(*key);
        if (filed != table->lumps.end())
            for (const Stored& earlier : filed->second)
                if (earlier.size == entry.size && same_bytes(source, entry.offset, whole, output, earlier.offset, entry.size)) {
                    found = earlier.offset;
                    break;
                }
    } else {
        *key = 0;
    }
    my_fseek(source, resume, SEEK_SET);
    return found;
}

void share_note(ShareTable* table, uint64_t key, int32_t size, int32_t offset) {
    if (key != 0) table->lumps[key].push_back({size, offset});
}
