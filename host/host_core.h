// The host layer's own meeting points, for its portable parts and its back
// ends; nothing above the host layer includes this.  Each call says whether
// it can fail, as in host/host.h.
#pragma once

#include <string>

#include "host/host.h"

// --- DOS's name rules (names.cpp) ---

// Orders names by their fields with ASCII letters folded, base first: the
// names that a pattern without wildcards matches are the ones equal to it.
int host_key_compare(const char* a, const char* b);

// A name with its fields found, for comparing it many times.
struct HostKey {
    const char* name;
    size_t length;
    size_t dot;  // where its base ends: its last ".", or its length
};
HostKey host_key_of(const char* name);
int host_key_compare(const HostKey& a, const HostKey& b);

bool host_has_wildcard(const std::string& text);

// --- What each back end provides to the search (search.cpp) ---

// A file's identity on its host: device and inode, or volume and file index.
struct HostIdentity {
    bool known = false;
    unsigned long long volume = 0;
    unsigned long long index = 0;
};

inline bool host_same_identity(const HostIdentity& a, const HostIdentity& b) {
    return a.known && b.known && a.volume == b.volume && a.index == b.index;
}

// What the search learns of one name of a directory.
struct HostExamined {
    bool regular = false;  // a regular file, or a symbolic link to one
    long long size = 0;
    HostIdentity identity;
    unsigned long long links = 0;  // its names (hard links)
};

// TYPED, a path as the user spelled it, as this host reads it: "\" separates
// directories as "/" does.
std::string host_native_path(const char* typed);

enum HostListStatus { HOST_LIST_OK, HOST_LIST_MISSING, HOST_LIST_FAILED };

// Hands VISIT, with CONTEXT, every name of the directory DIR (a native path
// ending in a separator, or empty for the current directory) that is not
// hidden, and sets *IDENTITY to the directory's.  HOST_LIST_MISSING when the
// directory is missing, not one or not ours to read; HOST_LIST_FAILED with
// errno when the listing failed part way.
HostListStatus host_list_directory(const std::string& dir, HostIdentity* identity,
                                   void (*visit)(void* context, const char* name), void* context);

// Examines the name PATH.  HOST_FIND_NONE when nothing is there any more (a
// name gone since the listing, a dangling or looping link), HOST_FIND_ERROR
// with errno when it cannot be examined.
HostFindStatus host_examine(const std::string& path, HostExamined* file);

// Whether FILE, found in the directory DIRECTORY, is an output of this run:
// the file open for it, the file its name designated at the start, or the
// one it designates now.  Never fails: what cannot be examined is no output.
bool host_is_output_of_run(const HostExamined& file, const HostIdentity& directory);

// Opens PATH for reading without waiting.  Null with errno unless it is the
// regular file IDENTITY; its end, for a seek, is where it ends now.
HostFile* host_open_examined(const std::string& path, const HostIdentity& identity);
