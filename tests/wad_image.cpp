// WAD images for the tests and fuzz targets: bytes built and read by hand,
// in the format's own little-endian order whatever the host's, so that the
// program's layout is checked against an independent description of it.
#include "wad_image.h"

#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>

namespace wad_image {

// --- Bytes. ---

std::string le32(int32_t value) {
    uint32_t bits = static_cast<uint32_t>(value);
    std::string bytes(4, '\0');
    for (size_t i = 0; i < 4; ++i) bytes[i] = static_cast<char>((bits >> (8 * i)) & 0xff);
    return bytes;
}

int32_t get_le32(const std::string& bytes, size_t at) {
    uint32_t bits = 0;
    for (size_t i = 4; i-- > 0;) bits = (bits << 8) | static_cast<unsigned char>(bytes.at(at + i));
    return static_cast<int32_t>(bits);
}

std::string name8(const std::string& name) {
    std::string bytes = name.substr(0, NAME_SIZE);
    bytes.resize(NAME_SIZE, '\0');
    return bytes;
}

std::string name_text(const std::string& name) { return name.substr(0, name.find('\0')); }

std::string escape_bytes(const std::string& bytes) {
    std::string text;
    for (unsigned char c : bytes) {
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
    std::string bytes = ident.substr(0, 4);
    bytes.resize(4, '\0');
    return bytes + le32(entry_count) + le32(dir_offset);
}

std::string wad_dir_entry(int32_t offset, int32_t size, const std::string& name) {
    return le32(offset) + le32(size) + name8(name);
}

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
    image.ident = bytes.substr(0, 4);
    image.entry_count = get_le32(bytes, 4);
    image.dir_offset = get_le32(bytes, 8);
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
    for (const WadEntry& entry : image.entries) {
        // A name is always 8 bytes, so the NULs that pad it say nothing.
        std::string name = names == Names::TO_FIRST_NUL ? name_text(entry.name)
                                                        : entry.name.substr(0, entry.name.find_last_not_of('\0') + 1);
        text << escape_bytes(name) << " " << entry.offset << " " << entry.size << "\n";
    }
    size_t end = static_cast<size_t>(image.dir_offset) + DIR_ENTRY_SIZE * image.entries.size();
    if (end != bytes.size()) text << "file length " << bytes.size() << ", directory ends at " << end << "\n";
    return text.str();
}

// --- Files. ---

std::optional<std::string> read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in.is_open()) return std::nullopt;
    std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    if (in.bad()) return std::nullopt;
    return bytes;
}

bool write_file(const std::filesystem::path& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out.is_open()) return false;
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    out.close();
    return !out.fail();
}

}  // namespace wad_image
