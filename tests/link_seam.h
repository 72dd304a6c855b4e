// Tables for link seams: a test program that defines a C library call of its
// own (open, stat, opendir...) refuses the paths listed here and hands every
// other call to the next definition (the sanitizer's interceptor, or the C
// library).  The tables are plain pointers, allocated on first use, so that
// calls made before the test's objects exist find nothing.
#pragma once

#include <dlfcn.h>

#include <string>
#include <vector>

namespace link_seam {

struct Failure {
    std::string path;
    int error;
};

// Makes calls on PATH fail with ERROR; the table lives to the end of the run.
inline void fail_calls(std::vector<Failure>*& table, const std::string& path, int error) {
    if (table == nullptr) table = new std::vector<Failure>;
    table->push_back({path, error});
}

// The error listed for PATH, or 0 when calls on it go through.
inline int failure_for(const std::vector<Failure>* table, const char* path) {
    if (table == nullptr || path == nullptr) return 0;
    for (const Failure& f : *table)
        if (f.path == path) return f.error;
    return 0;
}

// The definition of NAME that this program's own one stands in front of.
template <typename Function>
Function next_definition(const char* name) {
    return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

}  // namespace link_seam
