// Helpers of the directory search's tests: directories of their own and one
// whole search run as the driver runs it.
//
// What the search learns of a directory is kept for the whole process, so
// every test searches directories of its own, made fresh, and never expects
// to see a change in a directory that was already searched.
#pragma once

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "host/host.h"
#include "unit_support.h"

namespace search_support {

// A directory of this program's own, named lf_search.*
struct ScratchDir : unit_support::ScratchDir {
    ScratchDir() : unit_support::ScratchDir("lf_search") {}
};

struct SearchResult {
    std::vector<std::string> names;
    std::vector<long long> sizes;
    HostFindStatus last = HOST_FIND_OK;
    int last_errno = 0;
};

// Runs one whole search, as the driver does.
// MOST is more than the directory holds: a search that never ends fails here.
inline SearchResult search(const std::string& pattern, size_t most = 100) {
    SearchResult result;
    HostFind find;
    errno = 0;
    HostFindStatus status = host_findfirst(pattern.c_str(), &find);
    for (size_t guard = 0; status == HOST_FIND_OK && guard < most; ++guard) {
        result.names.push_back(find.name);
        result.sizes.push_back(find.size);
        errno = 0;
        status = host_findnext(&find);
    }
    result.last = status;
    result.last_errno = errno;
    return result;
}

// Every match of PATTERN with whether it is an output of this run.
inline std::vector<std::pair<std::string, bool>> outputs_among(const std::string& pattern) {
    std::vector<std::pair<std::string, bool>> seen;
    HostFind find;
    for (HostFindStatus s = host_findfirst(pattern.c_str(), &find); s == HOST_FIND_OK && seen.size() < 10;
         s = host_findnext(&find))
        seen.emplace_back(find.name, find.is_output);
    return seen;
}

using Names = std::vector<std::string>;

}  // namespace search_support
