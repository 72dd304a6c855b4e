// WAD images for the tests and fuzz targets: bytes built and read by hand,
// in the format's own little-endian order whatever the host's, so that the
// program's layout is checked against an independent description of it.
#include "wad_image.h"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>

namespace wad_image {

// --- Bytes. ---

std::string le32(int32_t value) {
    // The shifts run on the unsigned value, so a negative number comes out as its two's complement
    // bytes: 258 gives 02 01 00 00, and -1 gives ff ff ff ff.
    uint32_t bits = static_cast<uint32_t>(value);
    std::string bytes(4, '\0');
    for (size_t i = 0; i < 4; ++i) bytes[i] = static_cast<char>((bits >> (8 * i)) & 0xff);
    return bytes;
}

std::string le16(int16_t value) {
    uint16_t bits = static_cast<uint16_t>(value);
    return {static_cast<char>(bits & 0xff), static_cast<char>(bits >> 8)};
}

// Builds the value from the highest byte down. The bounds-checked at() throws std::out_of_range
// when fewer than four bytes follow AT, so callers check the length first.
int32_t get_le32(const std::string& bytes, size_t at) {
    uint32_t bits = 0;
    for (size_t i = 4; i-- > 0;) bits = (bits << 8) | static_cast<unsigned char>(bytes.at(at + i));
    return static_cast<int32_t>(bits);
}

// Longer names are cut without notice and shorter ones padded with NULs, so the result has the
// same length for any input. Directory entries rely on that for their fixed size.
std::string name8(const std::string& name) {
    std::string bytes = name.substr(0, NAME_SIZE);
    bytes.resize(NAME_SIZE, '\0');
    return bytes;
}

// A name that fills its field has no NUL; find() then gives npos and the whole name is returned.
std::string name_text(const std::string& name) { return name.substr(0, name.find('\0')); }

std::string escape_bytes(const std::string& bytes) {
    std::string text;
    for (unsigned char c : bytes) {
        // The space is escaped because dump_wad separates its fields with spaces, and the
        // backslash so that a literal one cannot be taken for an escape. "A B" becomes A\x20B.
        if (c > 0x20 && c < 0x7f && c != '\\') {
            text += static_cast<char>(c);
        } else {
            char hex[5];
            snprintf(hex, sizeof hex, "\\x%02x", c);
            text += hex;
        }
    }
    return text;
}

// --- Building. ---

std::string wad_header(const std::string& ident, int32_t entry_count, int32_t dir_offset) {
    // Cut or padded to four bytes, since parse_wad expects the count at byte 4 and the directory
    // offset at byte 8 whatever the ident.
    std::string bytes = ident.substr(0, 4);
    bytes.resize(4, '\0');
    return bytes + le32(entry_count) + le32(dir_offset);
}

std::string wad_dir_entry(int32_t offset, int32_t size, const std::string& name) {
    return le32(offset) + le32(size) + name8(name);
}

// Puts the directory straight after the data. The entries are written as given, so their offsets
// must already count the header; nothing here checks them against DATA.
std::string assemble_wad(const std::string& ident, const std::string& data, const std::vector<WadEntry>& entries) {
    std::string bytes = wad_header(ident, static_cast<int32_t>(entries.size()),
                                   static_cast<int32_t>(HEADER_SIZE + data.size())) +
                        data;
    for (const WadEntry& entry : entries) bytes += wad_dir_entry(entry.offset, entry.size, entry.name);
    return bytes;
}

std::string make_wad(const std::vector<Lump>& lumps, const std::string& ident) {
    std::string data;
    std::vector<WadEntry> entries;
    for (const Lump& lump : lumps) {
        // The offset is taken before the lump's data is appended. Lumps of 3 and 5 bytes get
        // offsets 12 and 15, and the directory lands at 20.
        entries.push_back(WadEntry{static_cast<int32_t>(HEADER_SIZE + data.size()),
                                   static_cast<int32_t>(lump.data.size()), lump.name});
        data += lump.data;
    }
    return assemble_wad(ident, data, entries);
}

// --- Reading. ---

WadImage parse_wad(const std::string& bytes) {
    WadImage image;
    if (bytes.size() < HEADER_SIZE) return image;
    // The header fields are filled in before the directory is checked, so dump_wad can still show
    // them for an image that turns out not to be valid.
    image.ident = bytes.substr(0, 4);
    image.entry_count = get_le32(bytes, 4);
    image.dir_offset = get_le32(bytes, 8);
    // Negative values are refused before the casts would turn them into huge ones, and the sum is
    // done in 64 bits so it cannot wrap. One entry at offset 12 needs 12 + 16 = 28 bytes, so a
    // file of exactly 28 passes. The entries' own offsets and sizes are not checked here;
    // entry_data does that.
    if (image.entry_count < 0 || image.dir_offset < 0 ||
        static_cast<uint64_t>(image.dir_offset) + DIR_ENTRY_SIZE * static_cast<uint64_t>(image.entry_count) >
            bytes.size())
        return image;
    for (int32_t i = 0; i < image.entry_count; ++i) {
        size_t at = static_cast<size_t>(image.dir_offset) + DIR_ENTRY_SIZE * static_cast<size_t>(i);
        image.entries.push_back(WadEntry{get_le32(bytes, at), get_le32(bytes, at + 4), bytes.substr(at + 8, NAME_SIZE)});
    }
    image.valid = true;
    return image;
}

std::optional<std::string> entry_data(const std::string& bytes, const WadEntry& entry) {
    // An entry without data gives an empty string even if its offset is nonsense; nullopt is kept
    // for data that reaches outside the file.
    if (entry.size <= 0) return std::string();
    if (entry.offset < 0 || static_cast<uint64_t>(entry.offset) + static_cast<uint64_t>(entry.size) > bytes.size())
        return std::nullopt;
    return bytes.substr(static_cast<size_t>(entry.offset), static_cast<size_t>(entry.size));
}

std::string dump_wad(const std::string& bytes, Names names) {
    std::ostringstream text;
    if (bytes.size() < HEADER_SIZE) {
        text << "short file: " << bytes.size() << " bytes\n";
        return text.str();
    }
    WadImage image = parse_wad(bytes);
    text << escape_bytes(image.ident) << " count=" << image.entry_count << " dir=" << image.dir_offset << "\n";
    if (!image.valid) {
        text << "directory outside the file of " << bytes.size() << " bytes\n";
        return text.str();
    }
    // Apart from TO_FIRST_NUL, only the trailing NULs are dropped, so bytes hidden behind an inner
    // NUL stay visible: A B NUL C and padding prints as AB\x00C, but as AB with TO_FIRST_NUL. A
    // name of NULs alone prints as nothing, because npos + 1 is 0.
    for (const WadEntry& entry : image.entries) {
        // A name is always 8 bytes, so the NULs that pad it say nothing.
        std::string name = names == Names::TO_FIRST_NUL ? name_text(entry.name)
                                                        : entry.name.substr(0, entry.name.find_last_not_of('\0') + 1);
        text << escape_bytes(name) << " " << entry.offset << " " << entry.size << "\n";
    }
    // The directory need not come last, so this line also appears for a file with data after its
    // directory. A valid image never has END beyond the file.
    size_t end = static_cast<size_t>(image.dir_offset) + DIR_ENTRY_SIZE * image.entries.size();
    if (end != bytes.size()) text << "file length " << bytes.size() << ", directory ends at " << end << "\n";
    return text.str();
}

// Reports the first mismatch only, looking at the header, then entry by entry at the directory
// fields and the data, and last at the bytes no entry covers. Equal inputs give an empty string.
std::string first_difference(const std::string& got, const std::string& expected) {
    if (got == expected) return "";
    WadImage a = parse_wad(got), b = parse_wad(expected);
    std::ostringstream text;
    // Past this check GOT is valid and the counts agree, which is what makes indexing a.entries by
    // b's positions below stay in range.
    if (!a.valid || a.entry_count != b.entry_count || a.dir_offset != b.dir_offset || a.ident != b.ident) {
        text << "the header: " << dump_wad(got.substr(0, HEADER_SIZE)) << "expected " << dump_wad(expected.substr(0, HEADER_SIZE));
        return text.str();
    }
    for (size_t i = 0; i < b.entries.size(); ++i) {
        const WadEntry &x = a.entries[i], &y = b.entries[i];
        if (x.offset != y.offset || x.size != y.size || x.name != y.name) {
            text << "directory entry " << i << ": " << escape_bytes(x.name) << " " << x.offset << " " << x.size
                 << ", expected " << escape_bytes(y.name) << " " << y.offset << " " << y.size;
            return text.str();
        }
        std::optional<std::string> p = entry_data(got, x), q = entry_data(expected, y);
        if (p != q) {
            // Counts the bytes the two have in common. It stays 0 when just one side's data lies
            // outside its file, as there is nothing to compare then.
            size_t at = 0;
            while (p && q && at < p->size() && at < q->size() && (*p)[at] == (*q)[at]) ++at;
            text << "entry " << i << " (" << escape_bytes(name_text(y.name)) << ", " << y.size
                 << " bytes at " << y.offset << ") differs from its byte " << at;
            return text.str();
        }
    }
    text << "bytes outside every entry's data differ (" << got.size() << " bytes, expected " << expected.size() << ")";
    return text.str();
}

// --- Merges. ---

namespace {

// Each step can be undone modulo 2^64 (the multipliers are odd), so different inputs never give
// the same result. positional_bytes depends on that.
uint64_t splitmix(uint64_t x) {
    x += 0x9e3779b97f4a7c15ULL;
    x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
    x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
    return x ^ (x >> 31);
}

// Cuts at the first dot, then to the name size, so "demo1.lmp" gives DEMO1 and "a.b.lmp" gives A.
// Letters are raised by hand, for a to z alone, so the locale has no say.
std::string upper_stem(const std::string& name) {
    std::string stem = name.substr(0, name.find('.')).substr(0, NAME_SIZE);
    for (char& c : stem)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return stem;
}

// The result points into run.files, so look the file up again after adding one; null means no file
// has that path.
const std::string* file_of(const MergeRun& run, const std::string& path) {
    for (const auto& [name, bytes] : run.files)
        if (name == path) return &bytes;
    return nullptr;
}

// The first letter is left open, so IWAD and PWAD both count. The directory is not looked at.
bool is_wad(const std::string& bytes) { return bytes.size() >= HEADER_SIZE && bytes.compare(1, 3, "WAD") == 0; }

}  // namespace

std::string positional_bytes(size_t size, uint32_t salt) {
    std::string bytes(size, '\0');
    // The salt sits above bit 40 and the position below it, so for sizes under 1 TiB no two 8-byte
    // words are alike, within one salt or between salts that differ. Data copied from the wrong
    // place or file therefore shows up in a comparison.
    const uint64_t key = static_cast<uint64_t>(salt) << 40;
    for (size_t i = 0; i < size; i += 8) {
        uint64_t word = splitmix(key ^ i);
        // Takes the word's low byte first by shifting, so the bytes are the same on every host. A
        // size of 10 uses the first two bytes of the second word.
        for (size_t j = 0; j < 8 && i + j < size; ++j) bytes[i + j] = static_cast<char>(word >> (8 * j));
    }
    // Keeps filler from passing is_wad, which would make merge_output expand a plain lump as a
    // WAD.
    if (size >= 4 && bytes.compare(1, 3, "WAD") == 0) bytes[1] = 'w';
    return bytes;
}

// Filler comes first, then the header and directory are laid over it; the entries' data is
// whatever filler lies at their offsets. SIZE must have room for the header and the whole
// directory, or replace() would lengthen the file or throw.
std::string layout_wad(size_t size, int32_t dir_offset, const std::vector<WadEntry>& entries, uint32_t salt) {
    std::string bytes = positional_bytes(size, salt);
    std::string directory;
    for (const WadEntry& entry : entries) directory += wad_dir_entry(entry.offset, entry.size, entry.name);
    bytes.replace(0, HEADER_SIZE, wad_header("PWAD", static_cast<int32_t>(entries.size()), dir_offset));
    bytes.replace(static_cast<size_t>(dir_offset), directory.size(), directory);
    return bytes;
}

std::string merge_output(const MergeRun& run) {
    std::string data;
    std::vector<WadEntry> entries;
    // Captures data by reference, so each call gives the output offset of the next byte to be
    // added. Call it before appending an entry's data.
    auto position = [&data] { return static_cast<int32_t>(HEADER_SIZE + data.size()); };
    for (const std::string& specifier : run.specifiers) {
        size_t at = specifier.find('@');
        std::string file = specifier.substr(0, at);
        std::string name = at == std::string::npos ? "" : specifier.substr(at + 1);
        // A specifier "@NAME" is a marker: no data, the current position as its offset, and the
        // name kept in its own case, unlike the names of files below.
        if (file.empty()) {
            entries.push_back({position(), 0, name8(name)});
            continue;
        }
        // The path must be among run.files, since the lookup's null is not handled here.
        const std::string& bytes = *file_of(run, file);
        // An "@" after the file makes even a WAD one single lump, stored whole; without it the
        // WAD's entries are copied one by one.
        if (at == std::string::npos && is_wad(bytes)) {
            WadImage image = parse_wad(bytes);
            // Each entry gets its own copy of its data, even where entries overlap or share it in
            // the source. shared_output describes the form with equal data stored once.
            for (const WadEntry& entry : image.entries) {
                entries.push_back({position(), entry.size, entry.name});
                data += *entry_data(bytes, entry);
            }
            continue;
        }
        // Either kind of slash ends the directory part, and with none npos + 1 is 0, which keeps
        // it all. "maps/demo1.lmp" becomes DEMO1.
        if (name.empty()) name = file.substr(file.find_last_of("/\\") + 1);
        entries.push_back({position(), static_cast<int32_t>(bytes.size()), name8(upper_stem(name))});
        data += bytes;
    }
    return assemble_wad("PWAD", data, entries);
}

// Rebuilds the WAD so that equal data is stored once, at its first place. Entries holding abc, xy,
// abc get offsets 12, 15 and 12, and the directory starts at 17.
std::string shared_output(const std::string& wad) {
    WadImage image = parse_wad(wad);
    std::map<std::string, int32_t> stored;  // data written, at their offset
    std::string data;
    std::vector<WadEntry> entries;
    for (const WadEntry& entry : image.entries) {
        std::string bytes = entry_data(wad, entry).value_or("");
        WadEntry shared = entry;
        shared.offset = HEADER_SIZE + static_cast<int32_t>(data.size());
        if (entry.size > 0) {
            // insert() leaves an existing key alone and returns its place, so a repeat takes over
            // the first copy's offset. Entries without data skip the map and keep the current end
            // of the data.
            auto [at, added] = stored.insert({bytes, shared.offset});
            if (added)
                data += bytes;
            else
                shared.offset = at->second;
        }
        entries.push_back(shared);
    }
    return assemble_wad(image.ident, data, entries);
}

Choices seeded_choices(uint64_t seed) { return Choices{splitmix(seed), nullptr, 0}; }

// Keeps a pointer to INPUT, so the string must outlive the choices; do not pass a temporary.
Choices input_choices(const std::string& input) { return Choices{0, &input, 0}; }

// Gives a number from 0 to N - 1. Every call moves the stream on, except with N of 0, so adding,
// dropping or reordering calls changes what a given seed or input builds.
uint64_t choose(Choices& choices, uint64_t n) {
    if (n == 0) return 0;
    uint64_t value = 0;
    if (choices.input != nullptr) {
        // Four bytes of the input a choice; past its end, zeros.
        for (int i = 0; i < 4; ++i) {
            unsigned char byte = choices.used < choices.input->size() ? static_cast<unsigned char>((*choices.input)[choices.used]) : 0;
            ++choices.used;
            // The first byte counts highest: 00 00 01 05 is 261, which for an N of 10 gives 1.
            // Once the input is used up every choice is 0.
            value = (value << 8) | byte;
        }
    } else {
        choices.state = splitmix(choices.state);
        value = choices.state >> 11;
    }
    return value % n;
}

namespace {

constexpr size_t KIB = 1024;
constexpr size_t MIB = 1024 * KIB;

// A size as lumps come: mostly small, a few larger than every buffer.
size_t lump_size(Choices& c) {
    // Three in ten are 1 to 48 bytes, four are 49 to 16432, two run from 16 KiB to just under 256
    // KiB, and one from there to just under 2 MiB. The result is never 0.
    switch (choose(c, 10)) {
        case 0: case 1: case 2: return 1 + choose(c, 48);
        case 3: case 4: case 5: case 6: return 49 + choose(c, 16 * KIB);
        case 7: case 8: return 16 * KIB + choose(c, 240 * KIB);
        default: return 256 * KIB + choose(c, 1792 * KIB);
    }
}

std::string entry_name(Choices& c, size_t i) {
    char name[NAME_SIZE + 1];
    if (choose(c, 8) == 0) {
        for (int j = 0; j < NAME_SIZE; ++j) name[j] = static_cast<char>('A' + choose(c, 26));
        return std::string(name, NAME_SIZE);  // all 8 bytes, no NUL
    }
    // The remainder holds the number to five digits, so the text fits the field with its NUL:
    // entry 7 is E00007.
    snprintf(name, sizeof name, "E%05zu", i % 100000);
    return name;
}

// A source WAD whose entries come as the layouts of random_merge say.
std::string random_source(Choices& c, uint32_t salt, bool contiguous_from_start) {
    const size_t budget = contiguous_from_start ? 2 * MIB + choose(c, 2 * MIB) : 100 + choose(c, 4 * MIB);
    const bool aligned = !contiguous_from_start && choose(c, 3) != 0;
    const size_t count = contiguous_from_start ? 150 + choose(c, 200) : 1 + choose(c, 1 + std::min<size_t>(1500, budget / 40));
    const int where = contiguous_from_start ? 0 : static_cast<int>(choose(c, 3));  // directory: end, middle, first
    const size_t directory = DIR_ENTRY_SIZE * count;
    // Always below COUNT, so the loop is sure to reach it and place a directory meant for the
    // middle.
    const size_t middle = choose(c, count);
    size_t cursor = HEADER_SIZE + (where == 2 ? directory : 0);
    int32_t dir_offset = where == 2 ? HEADER_SIZE : 0;

    std::vector<WadEntry> entries;
    std::vector<size_t> deferred;
    for (size_t i = 0; i < count; ++i) {
        if (where == 1 && i == middle) {
            dir_offset = static_cast<int32_t>(cursor);
            cursor += directory;
        }
        WadEntry e{0, 0, entry_name(c, i)};
        uint64_t op = contiguous_from_start ? 0 : choose(c, 100);
        // The budget is soft: at 90 of 100 the limit is 11 bytes, which can end at 101, and from
        // then on entries are held to 48 bytes.
        size_t size = std::min(lump_size(c), cursor < budget ? budget - cursor + 1 : size_t{48});
        // The first entry always lands here, because the overlapping and repeating kinds need an
        // earlier one to refer to.
        if (op < 60 || entries.empty()) {
            // In file order: after a gap to a 4-byte boundary (and sometimes
            // more), or right after the last one.
            if (aligned) cursor += (4 - cursor % 4) % 4 + (choose(c, 8) == 0 ? choose(c, 4096) : 0);
            e.offset = static_cast<int32_t>(cursor);
            e.size = static_cast<int32_t>(size);
            cursor += size;
        } else if (op < 75) {
            // Inside an earlier one (most often one of the last few, whose
            // bytes a copy has just taken), on to anywhere after.
            size_t back = choose(c, 2) == 0 ? choose(c, std::min<size_t>(8, entries.size())) : choose(c, entries.size());
            // BACK counts from the newest entry: with 10 entries, 3 picks index 6.
            const WadEntry& earlier = entries[entries.size() - 1 - back];
            e.offset = earlier.offset + static_cast<int32_t>(choose(c, static_cast<uint64_t>(std::max(earlier.size, 1))));
            e.size = static_cast<int32_t>(std::min<size_t>(size, cursor - static_cast<size_t>(e.offset)));
        } else if (op < 88) {
            // The data of an earlier one, or a part of it.
            const WadEntry& earlier = entries[choose(c, entries.size())];
            e.offset = earlier.offset;
            e.size = choose(c, 4) == 0 ? static_cast<int32_t>(choose(c, static_cast<uint64_t>(earlier.size) + 1)) : earlier.size;
        } else if (op < 93) {
            e.offset = static_cast<int32_t>(cursor);  // a marker
        } else {
            // The header or the directory, once it is placed.
            deferred.push_back(entries.size());
            // The offset stays 0 until the loop after this one, since a directory that goes last
            // has no place yet.
            e.size = static_cast<int32_t>(1 + choose(c, 64));
        }
        entries.push_back(e);
    }
    if (where == 0) {
        dir_offset = static_cast<int32_t>(cursor);
        cursor += directory;
    }
    const size_t size = cursor;
    // Has to run before the directory is reordered, because DEFERRED holds positions in the order
    // of creation.
    for (size_t index : deferred) {
        WadEntry& e = entries[index];
        if (choose(c, 2) == 0) {
            e.offset = static_cast<int32_t>(choose(c, HEADER_SIZE));
        } else {
            e.offset = dir_offset + static_cast<int32_t>(choose(c, directory));
        }
        e.size = std::min(e.size, static_cast<int32_t>(size) - e.offset);
    }
    // The directory's order: as laid out, backwards, in reversed runs, or
    // with a fifth of the entries moved up to 32 places.
    switch (contiguous_from_start ? 0 : choose(c, 4)) {
        case 1: std::reverse(entries.begin(), entries.end()); break;
        case 2:
            for (size_t at = 0; at < entries.size();) {
                size_t run = 1 + choose(c, 40);
                // The last run is cut at the end of the list. Runs of 2 and 3 turn A B C D E into
                // B A E D C; only directory order changes, not the offsets.
                std::reverse(entries.begin() + static_cast<long>(at), entries.begin() + static_cast<long>(std::min(entries.size(), at + run)));
                at += run;
            }
            break;
        case 3:
            for (size_t moves = entries.size() / 5; moves > 0; --moves) {
                size_t from = choose(c, entries.size());
                size_t to = std::min(entries.size() - 1, from + choose(c, 33));
                // Moves one entry later and shifts those between down by one: from 2 to 5 turns 0
                // 1 2 3 4 5 into 0 1 3 4 5 2.
                std::rotate(entries.begin() + static_cast<long>(from), entries.begin() + static_cast<long>(from) + 1,
                            entries.begin() + static_cast<long>(to) + 1);
            }
            break;
    }
    return layout_wad(size, dir_offset, entries, salt);
}

// The bytes of data a specifier adds to the output.
size_t data_of(const MergeRun& run, const std::string& specifier) {
    // Knows only the two forms random_merge makes, a marker and a plain file name. "FILE@NAME" is
    // not split here and would not be found.
    if (specifier[0] == '@') return 0;
    const std::string& bytes = *file_of(run, specifier);
    if (!is_wad(bytes)) return bytes.size();
    size_t total = 0;
    // Shared data is counted once per entry, just as merge_output writes it, so random_merge's
    // running position matches the real output.
    for (const WadEntry& entry : parse_wad(bytes).entries) total += static_cast<size_t>(std::max(entry.size, 0));
    return total;
}

}  // namespace

MergeRun random_merge(Choices& c) {
    MergeRun run;
    const bool contiguous_first = choose(c, 4) == 0;
    const size_t sources = 1 + choose(c, 3);
    std::vector<std::string> order;
    for (size_t i = 0; i < sources; ++i) {
        std::string name = "S" + std::to_string(i) + ".WAD";
        // Salts are 1 to 3 for sources, from 100 for lumps and from 200 for the fill files, so no
        // two files share their filler.
        run.files.push_back({name, random_source(c, static_cast<uint32_t>(i + 1), contiguous_first && i == 0)});
        for (uint64_t times = choose(c, 4) == 0 ? 2 : 1; times > 0; --times) order.push_back(name);
    }
    for (uint64_t j = 0, lumps = choose(c, 4); j < lumps; ++j) {
        std::string name = "L" + std::to_string(j) + ".LMP";
        run.files.push_back({name, positional_bytes(choose(c, 4) == 0 ? 0 : lump_size(c), static_cast<uint32_t>(100 + j))});
        order.push_back(name);
    }
    for (uint64_t k = 0, markers = choose(c, 4); k < markers; ++k) order.push_back("@M" + std::to_string(k));
    // A Fisher-Yates shuffle: each place from the last down swaps with itself or an earlier one.
    for (size_t i = order.size(); i > 1; --i) std::swap(order[i - 1], order[choose(c, i)]);
    if (contiguous_first) {
        // Done after the shuffle, which would undo it. Only the first mention moves; if S0.WAD was
        // listed twice, the other stays where it fell.
        order.erase(std::find(order.begin(), order.end(), "S0.WAD"));
        order.insert(order.begin(), "S0.WAD");
    }

    // Sometimes a source that is not first stands at the output's own
    // offsets within a page: a file of the right size brings it there.
    size_t position = HEADER_SIZE;
    for (size_t i = 0; i < order.size(); ++i) {
        const std::string* bytes = order[i][0] == '@' ? nullptr : file_of(run, order[i]);
        if (i > 0 && bytes != nullptr && is_wad(*bytes) && choose(c, 3) == 0) {
            WadImage image = parse_wad(*bytes);
            auto first = std::find_if(image.entries.begin(), image.entries.end(), [](const WadEntry& e) { return e.size > 0; });
            if (first != image.entries.end()) {
                // Makes position + fill agree with the source offset modulo 4096. For offset 12 at
                // position 5000, fill is (12 + 4096 - 904) % 4096 = 3204, and 8204 % 4096 is 12.
                // Entries before FIRST add no data, so its bytes do start there.
                size_t fill = (static_cast<size_t>(first->offset) + 4096 - position % 4096) % 4096;
                std::string name = "P" + std::to_string(i) + ".LMP";
                run.files.push_back({name, positional_bytes(fill, static_cast<uint32_t>(200 + i))});
                order.insert(order.begin() + static_cast<long>(i), name);
                position += fill;
                // The insertion pushed the source up one place; stepping to it lets its data be
                // counted below and keeps it from being considered a second time.
                ++i;
            }
        }
        position += data_of(run, order[i]);
    }
    run.specifiers = order;
    run.name = std::to_string(run.files.size()) + " files, " + std::to_string(order.size()) + " specifiers";
    return run;
}

// --- Files. ---

std::optional<std::string> read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in.is_open()) return std::nullopt;
    std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    // An empty file yields an empty string, so nullopt stands for failure alone.
    if (in.bad()) return std::nullopt;
    return bytes;
}

bool write_file(const std::filesystem::path& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out.is_open()) return false;
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // Closing flushes what is still buffered, so a write that fails only then is seen by the check
    // below.
    out.close();
    return !out.fail();
}

}  // namespace wad_image
