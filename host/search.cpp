// The directory search, over each host's listing and examining of names:
// a directory is listed at its first search and its names kept while the
// host shows it unchanged, in byte order for patterns and, once a plain
// name needs it, in key order.  Portable.  Calls report failure by their
// status, with errno.
#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "host/host.h"
#include "host/host_core.h"

// What the run knows of one directory: its names, listed at its first
// search and kept while the host shows the directory unchanged, in byte
// order for patterns and, once a plain name needs it, in key order.
struct HostDirListing {
    std::string path;  // with a trailing "/", or empty for the current directory
    bool listed = false;
    bool readable = true;     // its names were listed
    bool unlistable = false;  // a directory whose names may not be read
    // The names, hidden ones already left out, in blocks that never move, so
    // that a listing grows without copying what it holds.  A name's offset
    // counts every block before its own as full.
    std::vector<std::unique_ptr<char[]>> name_blocks;
    size_t last_block_used = 0;
    // Offsets of the names; deques, as they grow without copying too.
    std::deque<uint32_t> by_name;  // in byte order
    // In key order (equal keys in byte order), with each name's fields
    // found once; empty until a plain name needs it.
    struct Keyed {
        uint32_t offset;
        uint16_t length;
        uint16_t dot;
    };
    std::vector<Keyed> by_key;
    HostDirStamp stamp;  // the directory as it was listed
};

// A search's own state, which the caller's record holds.
struct HostSearch {
    HostDirListing* listing = nullptr;
    std::string name_pattern;
    bool keyed = false;  // walking the names that equal a plain name
    bool look_up_typed = false;  // once they are done, try the name as typed
    size_t next = 0;
    size_t end = 0;
    HostIdentity found;  // of the file admitted last
    bool found_listed = true;  // it was a name the listing showed
};

HostFind::HostFind() : search(new HostSearch) {}
HostFind::~HostFind() { delete search; }

namespace {

std::map<std::string, std::unique_ptr<HostDirListing>> listings;

// A block holds any name a directory can store many times over.
constexpr size_t NAME_BLOCK_SIZE = size_t{64} << 10;

const char* name_at(const HostDirListing& listing, uint32_t offset) {
    return listing.name_blocks[offset / NAME_BLOCK_SIZE].get() + offset % NAME_BLOCK_SIZE;
}

HostKey key_at(const HostDirListing& listing, const HostDirListing::Keyed& keyed) {
    return {name_at(listing, keyed.offset), keyed.length, keyed.dot};
}

void add_name(HostDirListing& listing, const char* name) {
    size_t size = strlen(name) + 1;
    if (listing.name_blocks.empty() || NAME_BLOCK_SIZE - listing.last_block_used < size) {
        listing.name_blocks.emplace_back(new char[NAME_BLOCK_SIZE]);
        listing.last_block_used = 0;
    }
    size_t offset = (listing.name_blocks.size() - 1) * NAME_BLOCK_SIZE + listing.last_block_used;
    listing.by_name.push_back(static_cast<uint32_t>(offset));
    memcpy(listing.name_blocks.back().get() + listing.last_block_used, name, size);
    listing.last_block_used += size;
}

void forget_names(HostDirListing& listing) {
    std::vector<std::unique_ptr<char[]>>().swap(listing.name_blocks);
    listing.last_block_used = 0;
    std::deque<uint32_t>().swap(listing.by_name);
    std::vector<HostDirListing::Keyed>().swap(listing.by_key);
}

void visit_name(void* listing, const char* name) { add_name(*static_cast<HostDirListing*>(listing), name); }

// Lists the directory's names, in byte order, to keep.  A directory that is
// missing, not a directory or not ours to read is listed as having none.
// False with errno when the listing failed part way (or the host refused
// the path as too long), and then nothing of it is kept and a later search
// lists it again.
bool list_directory(HostDirListing& listing) {
    forget_names(listing);
    HostListStatus status = host_list_directory(listing.path, &listing.stamp, visit_name, &listing);
    if (status == HOST_LIST_MISSING || status == HOST_LIST_UNLISTABLE) {
        listing.readable = false;
        listing.unlistable = status == HOST_LIST_UNLISTABLE;
        listing.listed = true;
        return true;
    }
    if (status == HOST_LIST_FAILED) {
        int reason = errno;
        forget_names(listing);
        errno = reason;
        return false;
    }
    // Kept for the run: the last block loses the room it has left.
    if (!listing.name_blocks.empty()) {
        std::unique_ptr<char[]> last(new char[listing.last_block_used]);
        memcpy(last.get(), listing.name_blocks.back().get(), listing.last_block_used);
        listing.name_blocks.back() = std::move(last);
    }
    std::sort(listing.by_name.begin(), listing.by_name.end(), [&listing](uint32_t a, uint32_t b) {
        return strcmp(name_at(listing, a), name_at(listing, b)) < 0;
    });
    listing.readable = true;
    listing.unlistable = false;
    listing.listed = true;
    return true;
}

// The names in key order: those that a plain name matches stand together.
const std::vector<HostDirListing::Keyed>& names_by_key(HostDirListing& listing) {
    if (listing.by_key.empty() && !listing.by_name.empty()) {
        listing.by_key.reserve(listing.by_name.size());
        for (uint32_t offset : listing.by_name) {
            HostKey key = host_key_of(name_at(listing, offset));
            listing.by_key.push_back(
                {offset, static_cast<uint16_t>(key.length), static_cast<uint16_t>(key.dot)});
        }
        std::sort(listing.by_key.begin(), listing.by_key.end(),
                  [&listing](const HostDirListing::Keyed& a, const HostDirListing::Keyed& b) {
                      HostKey x = key_at(listing, a), y = key_at(listing, b);
                      int by_key = host_key_compare(x, y);
                      return by_key != 0 ? by_key < 0 : strcmp(x.name, y.name) < 0;
                  });
    }
    return listing.by_key;
}

// Decides whether NAME of the search's directory is admitted: a regular
// file, or a link to one.  HOST_FIND_NONE for anything else, or for a name
// no longer there.
HostFindStatus examine(HostFind* find, const char* name, bool listed) {
    HostSearch& search = *find->search;
    HostExamined file;
    HostFindStatus status = host_examine(search.listing->path + name, listed, &file);
    if (status != HOST_FIND_OK) return status;
    if (!file.regular || file.hidden) return HOST_FIND_NONE;
    find->name = name;
    find->size = file.size;
    find->is_output = host_is_output_of_run(file, search.listing->stamp.identity);
    search.found = file.identity;
    search.found_listed = listed;
    return HOST_FIND_OK;
}

HostFindStatus find_next(HostFind* find) {
    HostSearch& search = *find->search;
    HostDirListing* listing = search.listing;
    if (listing == nullptr) return HOST_FIND_NONE;
    while (search.next < search.end) {
        size_t at = search.next++;
        const char* name = name_at(*listing, search.keyed ? listing->by_key[at].offset : listing->by_name[at]);
        if (!search.keyed && !host_dos_match(search.name_pattern.c_str(), name)) continue;
        HostFindStatus status = examine(find, name, true);
        if (status != HOST_FIND_NONE) return status;
    }
    if (search.look_up_typed) {
        // A plain name no listed name matched, as typed: found in a
        // directory whose names may not be read, or under an alias (a
        // Windows short name), never a hidden one.
        search.look_up_typed = false;
        if (search.name_pattern.empty() || search.name_pattern[0] == '.') return HOST_FIND_NONE;
        return examine(find, search.name_pattern.c_str(), false);
    }
    return HOST_FIND_NONE;
}

HostFindStatus find_first(const char* pattern, HostFind* find) {
    HostSearch& search = *find->search;
    std::string path = host_native_path(pattern);
    size_t directory = host_directory_length(path.c_str());
    std::string dir = path.substr(0, directory);
    search.name_pattern = path.substr(directory);
    search.listing = nullptr;
    search.keyed = false;
    search.look_up_typed = false;
    search.next = search.end = 0;

    std::unique_ptr<HostDirListing>& known = listings[dir];
    if (!known) {
        known = std::make_unique<HostDirListing>();
        known->path = dir;
    }
    HostDirListing* listing = known.get();
    // The directory as it stands now: listed again unless the host shows
    // it unchanged since the last listing.
    if (listing->listed && !host_directory_unchanged(dir, listing->stamp)) listing->listed = false;
    if (!listing->listed && !list_directory(*listing)) return HOST_FIND_ERROR;
    const bool wildcard = host_has_wildcard(search.name_pattern);
    if (!listing->readable && (wildcard || !listing->unlistable)) return HOST_FIND_NONE;
    search.listing = listing;

    if (wildcard) {
        search.end = listing->by_name.size();
        return find_next(find);
    }
    // A plain name matches the names equal to it in key order.
    const std::vector<HostDirListing::Keyed>& by_key = names_by_key(*listing);
    const HostKey wanted = host_key_of(search.name_pattern.c_str());
    auto first = std::lower_bound(by_key.begin(), by_key.end(), wanted,
                                  [listing](const HostDirListing::Keyed& a, const HostKey& w) {
                                      return host_key_compare(key_at(*listing, a), w) < 0;
                                  });
    auto last = first;
    while (last != by_key.end() && host_key_compare(wanted, key_at(*listing, *last)) == 0) ++last;
    search.keyed = true;
    search.next = static_cast<size_t>(first - by_key.begin());
    search.end = static_cast<size_t>(last - by_key.begin());
    search.look_up_typed = first == last && (listing->unlistable || host_typed_names_have_aliases());
    return find_next(find);
}

}  // namespace

// The search's own look-ups fail as a matter of course (a name gone since
// the listing, a dangling link, the output's name); only a search that fails
// says why.
HostFindStatus host_findfirst(const char* pattern, HostFind* find) {
    int saved = errno;
    HostFindStatus status = find_first(pattern, find);
    if (status != HOST_FIND_ERROR) errno = saved;
    return status;
}

HostFindStatus host_findnext(HostFind* find) {
    int saved = errno;
    HostFindStatus status = find_next(find);
    if (status != HOST_FIND_ERROR) errno = saved;
    return status;
}

HostFile* host_open_found(const HostFind* find) {
    const HostSearch& search = *find->search;
    if (search.listing == nullptr) {
        errno = ENOENT;
        return nullptr;
    }
    return host_open_examined(search.listing->path + find->name, search.found_listed, search.found);
}
