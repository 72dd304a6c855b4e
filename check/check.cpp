// The build checks of a finished WAD (check/check.h).  The WAD, and the
// IWAD when one is given, are read back through mylib; each finding is
// printed as it is made.
//
//   Reading     a WAD's directory and lumps, names as engines look them up
//   Maps        map markers and the order of their lumps
//   Markers     sprite, flat and patch ranges, and the layouts vanilla
//               engines crash on when the WAD is loaded with -file
//   Names       bytes an engine never finds, a name twice in one namespace
//   Limits      the number of entries
//   Textures    TEXTURE1 and TEXTURE2 against PNAMES and the patches
//   Animations  the engine's built-in flat and texture cycles
#include "check/check.h"

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "wad/wad.h"

namespace {

// --- Reading ---

// Vanilla tools (DeuTex) warn of a WAD of more entries than this.
constexpr int VANILLA_ENTRIES_MAX = 4046;
// A lump the checks read whole (TEXTURE1, PNAMES) is at most this large.
constexpr int32_t CHECKED_LUMP_MAX = 16 << 20;

struct Entry {
    std::string name;  // the bytes before the first NUL, at most 8
    int32_t offset;
    int32_t size;
    int index;
};

struct Wad {
    TrackedFile* file = nullptr;
    bool iwad = false;
    std::vector<Entry> entries;
    long long length = 0;
};

int warnings = 0;

// One warning: "WARNING: " and the text, then ";".
void warn(const char* format, ...) __attribute__((format(LUMPFORGE_PRINTF_FORMAT, 1, 2)));
void warn(const char* format, ...) {
    char text[1024];
    va_list values;
    va_start(values, format);
    vsnprintf(text, sizeof text, format, values);
    va_end(values);
    my_printf("WARNING: %s;\n", text);
    ++warnings;
}

// NAME as a warning shows it.
std::string shown(const std::string& name) {
    std::string text = printable_name(name.data(), name.size());
    return text.empty() ? "(empty)" : text;
}

// An entry's name as engines look it up: in capitals.
std::string looked_up(const std::string& name) {
    std::string upper = name;
    for (char& c : upper)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return upper;
}

// Opens and reads the directory of the WAD at PATH; false, with a warning
// that says why and ends with AFTER, when it is no WAD that can be read.
bool open_wad(const char* path, Wad* wad, const char* after) {
    wad->file = my_fopen(path, "rb");
    if (wad->file == nullptr) {
        warn("%s cannot be opened (%s)%s", path, strerror(errno), after);
        return false;
    }
    my_fseek(wad->file, 0, SEEK_END);
    wad->length = my_ftell(wad->file);
    my_fseek(wad->file, 0, SEEK_SET);
    WadHeader header{};
    if (wad->length < static_cast<long long>(sizeof header)) {
        warn("%s is no WAD: it is shorter than a header%s", path, after);
        return false;
    }
    my_fread(&header, sizeof header, 1, wad->file);
    if (!wad_ident_is_wad(header) || !wad_directory_inside(header, wad->length)) {
        warn("%s is no WAD whose directory lies inside it%s", path, after);
        return false;
    }
    wad->iwad = header.ident[0] == 'I';
    my_fseek(wad->file, header.dir_offset, SEEK_SET);
    std::vector<WadDirEntry> directory(static_cast<size_t>(header.entry_count));
    if (!directory.empty()) my_fread(directory.data(), sizeof(WadDirEntry), directory.size(), wad->file);
    for (size_t i = 0; i < directory.size(); ++i) {
        const WadDirEntry& d = directory[i];
        wad->entries.push_back({std::string(d.name, strnlen(d.name, ENTRY_NAME_LENGTH)), d.offset, d.size,
                                static_cast<int>(i)});
    }
    return true;
}

// The bytes of ENTRY, or nothing where they lie outside the file or are
// more than a check reads.
bool read_lump(const Wad& wad, const Entry& entry, std::string* bytes) {
    if (entry.size <= 0 || entry.size > CHECKED_LUMP_MAX || entry.offset < 0 ||
        static_cast<long long>(entry.offset) + entry.size > wad.length)
        return false;
    bytes->assign(static_cast<size_t>(entry.size), '\0');
    my_fseek(wad.file, entry.offset, SEEK_SET);
    my_fread(bytes->data(), 1, bytes->size(), wad.file);
    return true;
}

// The last entry of NAME (as engines look it up), as engines find it; null
// for none.
const Entry* find_last(const Wad& wad, const std::string& name) {
    for (auto it = wad.entries.rbegin(); it != wad.entries.rend(); ++it)
        if (looked_up(it->name) == name) return &*it;
    return nullptr;
}

int32_t le32(const std::string& bytes, size_t at) {
    uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(bytes[at + static_cast<size_t>(i)]);
    return static_cast<int32_t>(v);
}

int16_t le16(const std::string& bytes, size_t at) {
    return static_cast<int16_t>(static_cast<unsigned char>(bytes[at]) | (static_cast<unsigned char>(bytes[at + 1]) << 8));
}

// --- Maps ---

// The lumps of a map in the order engines read them after its marker;
// Hexen's BEHAVIOR (and SCRIPTS) may follow.  UDMF maps run from TEXTMAP
// to ENDMAP.
const char* const MAP_LUMPS[] = {"THINGS", "LINEDEFS", "SIDEDEFS", "VERTEXES", "SEGS",
                                 "SSECTORS", "NODES", "SECTORS", "REJECT", "BLOCKMAP"};
const char* const MAP_LUMPS_AFTER[] = {"BEHAVIOR", "SCRIPTS"};

bool is_map_marker(const std::string& n) {
    bool episode = n.size() == 4 && n[0] == 'E' && n[1] >= '1' && n[1] <= '9' && n[2] == 'M' && n[3] >= '0' &&
                   n[3] <= '9';
    bool map = n.size() == 5 && n.compare(0, 3, "MAP") == 0 && n[3] >= '0' && n[3] <= '9' && n[4] >= '0' &&
               n[4] <= '9';
    return episode || map;
}

bool is_map_lump(const std::string& n) {
    for (const char* m : MAP_LUMPS)
        if (n == m) return true;
    for (const char* m : MAP_LUMPS_AFTER)
        if (n == m) return true;
    return n == "TEXTMAP" || n == "ENDMAP";
}

// Checks the maps; marks every entry that belongs to one in IN_MAP.
void check_maps(const Wad& wad, std::vector<bool>& in_map) {
    const std::vector<Entry>& e = wad.entries;
    const char* crash = "engines read a map's lumps by their place after its marker, and end with an error or crash";
    for (size_t m = 0; m < e.size(); ++m) {
        if (!is_map_marker(e[m].name)) continue;
        in_map[m] = true;
        if (m + 1 < e.size() && e[m + 1].name == "TEXTMAP") {
            // A UDMF map holds whatever lumps it needs up to its ENDMAP.
            size_t end = m + 1;
            while (end < e.size() && e[end].name != "ENDMAP" && !is_map_marker(e[end].name)) in_map[end++] = true;
            if (end < e.size() && e[end].name == "ENDMAP")
                in_map[end] = true;
            else
                warn("map %s (entry %d) has no ENDMAP after its TEXTMAP: %s", shown(e[m].name).c_str(), e[m].index,
                     "engines read a UDMF map up to ENDMAP, and end with an error");
            continue;
        }
        size_t end = m + 1;
        while (end < e.size() && is_map_lump(e[end].name) && e[end].name != "TEXTMAP" && e[end].name != "ENDMAP")
            in_map[end++] = true;
        // Each lump where the engine reads it, the first out of place said.
        size_t want = 0;
        for (; want < std::size(MAP_LUMPS); ++want) {
            size_t at = m + 1 + want;
            if (at >= end || e[at].name != MAP_LUMPS[want]) break;
        }
        if (want == std::size(MAP_LUMPS)) continue;
        bool present = false;
        for (size_t at = m + 1; at < end; ++at) present = present || e[at].name == MAP_LUMPS[want];
        size_t at = m + 1 + want;
        if (!present)
            warn("map %s (entry %d) has no %s: %s", shown(e[m].name).c_str(), e[m].index, MAP_LUMPS[want], crash);
        else
            warn("entry %d %s stands where map %s (entry %d) needs %s: %s", e[at].index, shown(e[at].name).c_str(),
                 shown(e[m].name).c_str(), e[m].index, MAP_LUMPS[want], crash);
    }
    for (size_t i = 0; i < e.size(); ++i)
        if (!in_map[i] && is_map_lump(e[i].name))
            warn("entry %d %s is a map lump outside a map: engines read it only by its place after a map marker "
                 "(ExMy, MAPxx), and never find it here",
                 e[i].index, shown(e[i].name).c_str());
}

// --- Markers ---

enum Space { REST, SPRITES, FLATS, PATCHES };
const char* const SPACE_NAMES[] = {"the other entries", "the sprites", "the flats", "the patches"};

struct Marker {
    Space space;
    bool start;
    bool doubled;  // SS_, FF_, PP_
    bool sub;      // F1_START, P2_END, ...: a part of the range
};

// What NAME marks, if anything.
bool marker_of(const std::string& n, Marker* m) {
    static const struct {
        const char* name;
        Marker marker;
    } MARKERS[] = {
        {"S_START", {SPRITES, true, false, false}},  {"S_END", {SPRITES, false, false, false}},
        {"SS_START", {SPRITES, true, true, false}},  {"SS_END", {SPRITES, false, true, false}},
        {"F_START", {FLATS, true, false, false}},    {"F_END", {FLATS, false, false, false}},
        {"FF_START", {FLATS, true, true, false}},    {"FF_END", {FLATS, false, true, false}},
        {"P_START", {PATCHES, true, false, false}},  {"P_END", {PATCHES, false, false, false}},
        {"PP_START", {PATCHES, true, true, false}},  {"PP_END", {PATCHES, false, true, false}},
        {"F1_START", {FLATS, true, false, true}},    {"F1_END", {FLATS, false, false, true}},
        {"F2_START", {FLATS, true, false, true}},    {"F2_END", {FLATS, false, false, true}},
        {"F3_START", {FLATS, true, false, true}},    {"F3_END", {FLATS, false, false, true}},
        {"P1_START", {PATCHES, true, false, true}},  {"P1_END", {PATCHES, false, false, true}},
        {"P2_START", {PATCHES, true, false, true}},  {"P2_END", {PATCHES, false, false, true}},
        {"P3_START", {PATCHES, true, false, true}},  {"P3_END", {PATCHES, false, false, true}},
    };
    for (const auto& known : MARKERS)
        if (n == known.name) {
            *m = known.marker;
            return true;
        }
    return false;
}

// The sprite names of the IWAD's sprite range (the frame lumps by name).
std::set<std::string> iwad_sprite_lumps(const Wad* iwad) {
    std::set<std::string> names;
    if (iwad == nullptr) return names;
    bool inside = false;
    for (const Entry& e : iwad->entries) {
        if (e.name == "S_START") inside = true;
        else if (e.name == "S_END") inside = false;
        else if (inside && e.size > 0) names.insert(looked_up(e.name));
    }
    return names;
}

// Checks the marker ranges; gives each entry its namespace in SPACE.
void check_markers(const Wad& wad, const Wad* iwad, std::vector<Space>& space) {
    const std::vector<Entry>& e = wad.entries;
    struct Open {
        Space space;
        bool doubled;
        size_t at;
    };
    std::vector<Open> open;  // the ranges begun and not yet ended, the sub-ranges among them
    const bool pwad = !wad.iwad;
    for (size_t i = 0; i < e.size(); ++i) {
        Marker m;
        const Space current = open.empty() ? REST : open.back().space;
        space[i] = current;
        if (!marker_of(e[i].name, &m)) continue;
        const char* name = e[i].name.c_str();
        if (m.start) {
            bool nested = !open.empty() && !(m.sub && open.back().space == m.space);
            if (nested)
                warn("entry %d %s begins a range inside %s, begun at entry %d: engines take each range from "
                     "its start to its end, and this one cuts the other",
                     e[i].index, name, SPACE_NAMES[open.back().space], e[open.back().at].index);
            if (pwad && m.space == FLATS && !m.doubled && !m.sub)
                warn("entry %d F_START: with -file, vanilla engines take flats only from the last F_START to "
                     "the last F_END, so none of the IWAD's, and end with W_CacheLumpNum errors; begin flats "
                     "with FF_START and end them with F_END",
                     e[i].index);
            open.push_back({m.space, m.doubled, i});
            continue;
        }
        // An end: of the innermost range of its namespace.
        auto begun = std::find_if(open.rbegin(), open.rend(), [&](const Open& o) { return o.space == m.space; });
        if (begun == open.rend()) {
            warn("entry %d %s ends %s that no start began: engines take such a range from the IWAD's start, "
                 "and count everything between as %s",
                 e[i].index, name, SPACE_NAMES[m.space], SPACE_NAMES[m.space]);
            continue;
        }
        if (begun != open.rbegin())
            warn("entry %d %s ends %s while a range begun at entry %d is still open: the ranges cross", e[i].index,
                 name, SPACE_NAMES[m.space], e[open.back().at].index);
        const Open range = *begun;
        open.erase(std::next(begun).base());
        space[i] = range.space;
        if (m.sub || !pwad) continue;
        const Entry& start = e[range.at];
        if (m.space == FLATS && m.doubled)
            warn("entry %d FF_END: with -file, vanilla engines see the flats begun at entry %d outside the "
                 "IWAD's, and draw the wrong ones or end with W_CacheLumpNum errors; end flats with F_END "
                 "(source ports read it too)",
                 e[i].index, start.index);
        if (m.space == FLATS && !m.doubled && !range.doubled) continue;  // F_START, said above
        if (m.space == SPRITES && !m.doubled && range.doubled)
            warn("entry %d S_END ends sprites begun with SS_START at entry %d: with -file, vanilla engines "
                 "take the IWAD's sprites and these as one set, and end with R_InitSprites: ... has multip "
                 "rot=0 lump where one replaces another; end them with SS_END",
                 e[i].index, start.index);
        if (m.space == SPRITES && m.doubled && !range.doubled)
            warn("entry %d SS_END ends sprites begun with S_START at entry %d: with -file, vanilla engines "
                 "take sprites from that S_START to the IWAD's S_END, before it, and end with an error",
                 e[i].index, start.index);
        if (m.space == SPRITES && !m.doubled && !range.doubled) {
            // The whole sprite set, or vanilla engines miss the IWAD's.
            std::set<std::string> here;
            for (size_t j = range.at + 1; j < i; ++j)
                if (e[j].size > 0) here.insert(looked_up(e[j].name));
            std::set<std::string> wanted = iwad_sprite_lumps(iwad);
            size_t missing = 0;
            for (const std::string& n : wanted) missing += here.count(n) == 0;
            if (iwad == nullptr)
                warn("entry %d S_START: with -file, vanilla engines take sprites only from here to S_END, so every "
                     "sprite the game draws must stand between them (R_ProjectSprite: invalid sprite frame); put "
                     "the IWAD's whole sprite set there (--iwad lets the check count it), or mark sprites with "
                     "SS_START and SS_END for source ports and -merge",
                     start.index);
            else if (missing > 0)
                warn("entry %d S_START: with -file, vanilla engines take sprites only from here to S_END, so every "
                     "sprite the game draws must stand between them, and %zu of the IWAD's are not "
                     "(R_ProjectSprite: invalid sprite frame); put the IWAD's whole sprite set there, or mark "
                     "sprites with SS_START and SS_END for source ports and -merge",
                     start.index, missing);
        }
    }
    for (const Open& o : open)
        warn("entry %d %s begins %s that no end closes: engines take the range to the IWAD's end marker, or end "
             "with an error",
             e[o.at].index, e[o.at].name.c_str(), SPACE_NAMES[o.space]);
}

// --- Names ---

void check_names(const Wad& wad, const std::vector<bool>& in_map, const std::vector<Space>& space) {
    const std::vector<Entry>& e = wad.entries;
    std::map<std::pair<Space, std::string>, int> first;  // the first entry of each name in each namespace
    for (size_t i = 0; i < e.size(); ++i) {
        const std::string& n = e[i].name;
        const int index = e[i].index;
        if (n.empty()) {
            warn("entry %d has an empty name: engines can never look it up", index);
            continue;
        }
        bool lower = false, blank = false, control = false, caret = false;
        for (unsigned char c : n) {
            lower = lower || (c >= 'a' && c <= 'z');
            blank = blank || c == ' ';
            control = control || c < 0x20 || c == 0x7f;
            caret = caret || c == '^';
        }
        if (lower)
            warn("entry %d %s has lower-case letters: engines look names up in capitals and never find it", index,
                 shown(n).c_str());
        if (blank)
            warn("entry %d %s holds a blank: engines never find it under the name without it (a marker so "
                 "written marks nothing)",
                 index, shown(n).c_str());
        if (control) warn("entry %d %s holds a control byte: engines never find it", index, shown(n).c_str());
        if (caret)
            warn("entry %d %s holds a ^, which no engine reads in a name (a sprite so named ends them with "
                 "R_InstallSpriteLump: Bad frame characters); a file name's ^ stands for \\",
                 index, shown(n).c_str());
        Marker m;
        // A map's lumps repeat from map to map; its marker must not.
        if ((in_map[i] && !is_map_marker(n)) || marker_of(n, &m)) continue;
        auto [it, inserted] = first.insert({{space[i], looked_up(n)}, index});
        if (!inserted)
            warn("entry %d %s has the name of entry %d among %s: engines use only the last of them", index,
                 shown(n).c_str(), it->second, SPACE_NAMES[space[i]]);
    }
}

// --- Limits ---

void check_limits(const Wad& wad) {
    if (wad.entries.empty())
        warn("the WAD has no entries: some engines refuse it (Woof: Error reading lump directory)");
    if (wad.entries.size() > static_cast<size_t>(VANILLA_ENTRIES_MAX))
        warn("the WAD has %zu entries, more than the %d that vanilla tools (DeuTex) allow", wad.entries.size(),
             VANILLA_ENTRIES_MAX);
}

// --- Textures ---

struct Texture {
    std::string name;
    std::vector<int> patches;  // PNAMES indices
};

// The textures of a TEXTURE1 or TEXTURE2 lump; false where it is malformed.
bool parse_textures(const std::string& bytes, std::vector<Texture>* textures) {
    if (bytes.size() < 4) return false;
    int32_t count = le32(bytes, 0);
    if (count < 0 || 4 + 4 * static_cast<size_t>(count) > bytes.size()) return false;
    for (int32_t t = 0; t < count; ++t) {
        int32_t at = le32(bytes, 4 + 4 * static_cast<size_t>(t));
        if (at < 0 || static_cast<size_t>(at) + 22 > bytes.size()) return false;
        Texture texture;
        texture.name = std::string(bytes.data() + at, strnlen(bytes.data() + at, 8));
        int16_t patches = le16(bytes, static_cast<size_t>(at) + 20);
        if (patches < 0 || static_cast<size_t>(at) + 22 + 10 * static_cast<size_t>(patches) > bytes.size()) return false;
        for (int p = 0; p < patches; ++p) texture.patches.push_back(le16(bytes, static_cast<size_t>(at) + 22 + 10 * p + 4));
        textures->push_back(texture);
    }
    return true;
}

// PNAMES's names, in capitals; false where it is malformed.
bool parse_pnames(const std::string& bytes, std::vector<std::string>* names) {
    if (bytes.size() < 4) return false;
    int32_t count = le32(bytes, 0);
    if (count < 0 || 4 + 8 * static_cast<size_t>(count) > bytes.size()) return false;
    for (int32_t i = 0; i < count; ++i) {
        const char* at = bytes.data() + 4 + 8 * i;
        names->push_back(looked_up(std::string(at, strnlen(at, 8))));
    }
    return true;
}

// The texture lists engines load with this WAD, TEXTURE1 then TEXTURE2:
// each this WAD's where it has one, else the IWAD's.
struct TextureLists {
    std::vector<Texture> list[2];
    int entry[2] = {-1, -1};   // the index of this WAD's lump, or -1
    bool known[2] = {false, false};  // false: the IWAD's, which was not given
};

const char* const TEXTURE_LUMPS[] = {"TEXTURE1", "TEXTURE2"};

// The textures of the lump NAME in WAD, empty where it has none; false
// where it cannot be read as a texture list.
bool read_textures(const Wad& wad, const char* name, std::vector<Texture>* textures, const Entry** entry) {
    *entry = find_last(wad, name);
    std::string bytes;
    if (*entry == nullptr) return true;
    return read_lump(wad, **entry, &bytes) && parse_textures(bytes, textures);
}

// Checks this WAD's texture lists against PNAMES and the patches; returns
// the lists engines load with it.
TextureLists check_textures(const Wad& wad, const Wad* iwad) {
    TextureLists loaded;
    for (int k = 0; k < 2; ++k) {
        const Entry* entry;
        std::vector<Texture> textures;
        bool readable = read_textures(wad, TEXTURE_LUMPS[k], &textures, &entry);
        if (entry != nullptr) {
            loaded.entry[k] = entry->index;
            loaded.known[k] = true;
            if (readable) loaded.list[k] = textures;
        } else if (iwad != nullptr) {
            loaded.known[k] = read_textures(*iwad, TEXTURE_LUMPS[k], &loaded.list[k], &entry);
        }
    }
    const Entry* pnames_entry = find_last(wad, "PNAMES");
    const Wad* pnames_wad = &wad;
    if (pnames_entry == nullptr && iwad != nullptr) {
        pnames_entry = find_last(*iwad, "PNAMES");
        pnames_wad = iwad;
    }
    for (int k = 0; k < 2; ++k) {
        const char* lump = TEXTURE_LUMPS[k];
        const Entry* entry;
        std::vector<Texture> textures;
        if (!read_textures(wad, lump, &textures, &entry)) {
            warn("entry %d %s cannot be read as a texture list: engines end with R_InitTextures errors",
                 entry->index, lump);
            continue;
        }
        if (entry == nullptr) continue;
        std::string pnames_bytes;
        std::vector<std::string> pnames;
        if (pnames_entry == nullptr || !read_lump(*pnames_wad, *pnames_entry, &pnames_bytes) ||
            !parse_pnames(pnames_bytes, &pnames))
            continue;  // PNAMES is the IWAD's, which was not given, or unreadable
        for (const Texture& texture : textures)
            for (int patch : texture.patches) {
                if (patch < 0 || static_cast<size_t>(patch) >= pnames.size()) {
                    warn("entry %d %s: texture %s names patch %d, past the %zu names of PNAMES: engines end with "
                         "R_InitTextures: Missing patch in texture %s",
                         entry->index, lump, shown(texture.name).c_str(), patch, pnames.size(),
                         shown(texture.name).c_str());
                    continue;
                }
                const std::string& name = pnames[static_cast<size_t>(patch)];
                if (iwad != nullptr && find_last(wad, name) == nullptr && find_last(*iwad, name) == nullptr)
                    warn("entry %d %s: texture %s uses patch %s, which neither this WAD nor the IWAD holds: engines "
                         "end with R_InitTextures: Missing patch in texture %s",
                         entry->index, lump, shown(texture.name).c_str(), shown(name).c_str(),
                         shown(texture.name).c_str());
            }
    }
    return loaded;
}

// --- Animations ---

// The engine's built-in cycles, first frame to last, as vanilla Doom's
// animation table lists them.  Engines animate a cycle only when its first
// frame exists, and take every lump (flats) or texture between its first
// and its last frame, which must come after it.
struct Cycle {
    bool texture;
    const char* first;
    const char* last;
};
const Cycle CYCLES[] = {
    {false, "NUKAGE1", "NUKAGE3"},   {false, "FWATER1", "FWATER4"},   {false, "SWATER1", "SWATER4"},
    {false, "LAVA1", "LAVA4"},       {false, "BLOOD1", "BLOOD3"},     {false, "RROCK05", "RROCK08"},
    {false, "SLIME01", "SLIME04"},   {false, "SLIME05", "SLIME08"},   {false, "SLIME09", "SLIME12"},
    {true, "BLODGR1", "BLODGR4"},    {true, "SLADRIP1", "SLADRIP3"},  {true, "BLODRIP1", "BLODRIP4"},
    {true, "FIREWALA", "FIREWALL"},  {true, "GSTFONT1", "GSTFONT3"},  {true, "FIRELAV3", "FIRELAVA"},
    {true, "FIREMAG1", "FIREMAG3"},  {true, "FIREBLU1", "FIREBLU2"},  {true, "ROCKRED1", "ROCKRED3"},
    {true, "BFALL1", "BFALL4"},      {true, "SFALL1", "SFALL4"},      {true, "WFALL1", "WFALL4"},
    {true, "DBRAIN1", "DBRAIN4"},
};

// Where engines find a flat of a cycle: among this WAD's flats (loaded
// after the IWAD's), only in the IWAD, or nowhere.
enum Found { NOWHERE, IN_IWAD, HERE };

// The entry of the flat NAME among this WAD's flats, or null.
const Entry* flat_here(const Wad& wad, const std::vector<Space>& space, const std::string& name) {
    for (auto it = wad.entries.rbegin(); it != wad.entries.rend(); ++it)
        if (space[static_cast<size_t>(it->index)] == FLATS && looked_up(it->name) == name) return &*it;
    return nullptr;
}

void check_flat_cycle(const Wad& wad, const Wad* iwad, const std::vector<Space>& space, const Cycle& cycle) {
    const Entry* entry[2] = {flat_here(wad, space, cycle.first), flat_here(wad, space, cycle.last)};
    Found found[2];
    for (int k = 0; k < 2; ++k) {
        const char* name = k == 0 ? cycle.first : cycle.last;
        if (entry[k] != nullptr) found[k] = HERE;
        else if (wad.iwad) found[k] = NOWHERE;  // an IWAD is loaded alone
        else if (iwad == nullptr) found[k] = IN_IWAD;  // as every IWAD that has the first frame
        else found[k] = find_last(*iwad, name) != nullptr ? IN_IWAD : NOWHERE;
    }
    if (found[0] == NOWHERE || (found[0] == IN_IWAD && found[1] != HERE)) return;
    const Entry* said = entry[0] != nullptr ? entry[0] : entry[1];
    if (found[1] == NOWHERE)
        warn("entry %d %s without %s, the last frame of its animation: engines end with R_FlatNumForName: %s "
             "not found",
             said->index, cycle.first, cycle.last, cycle.last);
    else if (found[0] == HERE && found[1] == IN_IWAD)
        warn("entry %d %s without %s, the last frame of its animation: after the IWAD's %s the cycle runs "
             "backwards, and engines end with P_InitPicAnims: bad cycle from %s to %s",
             said->index, cycle.first, cycle.last, cycle.last, cycle.first, cycle.last);
    else if (found[0] == IN_IWAD)
        warn("entry %d %s without %s, the first frame of its animation: the cycle then runs from the IWAD's "
             "%s through every flat between, and engines animate the floor with all of them",
             entry[1]->index, cycle.last, cycle.first, cycle.first);
    else if (entry[1]->index < entry[0]->index)
        warn("entry %d %s before %s (entry %d), the first frame of its animation: the cycle runs backwards, and "
             "engines end with P_InitPicAnims: bad cycle from %s to %s",
             entry[1]->index, cycle.last, cycle.first, entry[0]->index, cycle.first, cycle.last);
}

void check_texture_cycle(const TextureLists& loaded, const Cycle& cycle) {
    if (loaded.entry[0] < 0 && loaded.entry[1] < 0) return;  // the IWAD's lists, as they are
    // Engines number TEXTURE1's textures, then TEXTURE2's, and find the first of a name.
    int place[2] = {-1, -1}, lump[2] = {-1, -1};
    int number = 0;
    for (int k = 0; k < 2; ++k)
        for (const Texture& texture : loaded.list[k]) {
            std::string n = looked_up(texture.name);
            for (int f = 0; f < 2; ++f)
                if (place[f] < 0 && n == (f == 0 ? cycle.first : cycle.last)) {
                    place[f] = number;
                    lump[f] = k;
                }
            ++number;
        }
    if (place[0] < 0) return;
    const int k = lump[0];
    const char* whose = loaded.entry[k] >= 0 ? "" : "the IWAD's ";
    std::string where = loaded.entry[k] >= 0 ? "entry " + std::to_string(loaded.entry[k]) + " " : std::string();
    if (place[1] < 0 && loaded.known[0] && loaded.known[1])
        warn("%s%s%s: texture %s without %s, the last frame of its animation: engines end with "
             "R_TextureNumForName: %s not found",
             where.c_str(), whose, TEXTURE_LUMPS[k], cycle.first, cycle.last, cycle.last);
    else if (place[1] >= 0 && place[1] < place[0])
        warn("%s%s%s: texture %s after %s, the last frame of its animation: the cycle runs backwards, and "
             "engines end with P_InitPicAnims: bad cycle from %s to %s",
             where.c_str(), whose, TEXTURE_LUMPS[k], cycle.first, cycle.last, cycle.first, cycle.last);
}

void check_animations(const Wad& wad, const Wad* iwad, const std::vector<Space>& space,
                      const TextureLists& loaded) {
    for (const Cycle& cycle : CYCLES) {
        if (cycle.texture) check_texture_cycle(loaded, cycle);
        else check_flat_cycle(wad, iwad, space, cycle);
    }
}

}  // namespace

int check_wad(const char* path, const char* iwad_path) {
    warnings = 0;
    Wad wad, iwad;
    if (!open_wad(path, &wad, "")) {
        if (wad.file != nullptr) my_fclose(wad.file);
        return warnings;
    }
    const Wad* reference = nullptr;
    if (iwad_path != nullptr) {
        if (open_wad(iwad_path, &iwad, ": the checks ran without the IWAD"))
            reference = &iwad;
    }
    std::vector<bool> in_map(wad.entries.size(), false);
    std::vector<Space> space(wad.entries.size(), REST);
    check_limits(wad);
    check_maps(wad, in_map);
    check_markers(wad, reference, space);
    check_names(wad, in_map, space);
    TextureLists loaded = check_textures(wad, reference);
    check_animations(wad, reference, space, loaded);
    if (iwad.file != nullptr) my_fclose(iwad.file);
    my_fclose(wad.file);
    return warnings;
}
