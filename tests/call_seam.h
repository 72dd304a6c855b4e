// Stand-ins for the host's system calls (host/host_calls.h): a test puts a
// function of its own in an entry of the host's table, which refuses the
// paths listed for it and hands every other call on to what the entry
// called before.  Nothing else of the test process goes through them.
#pragma once

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "host/host_calls.h"

namespace call_seam {

struct Failure {
    std::string path;
    int error;
};

// Makes calls on PATH fail with ERROR; the table lives to the end of the run.
inline void fail_calls(std::vector<Failure>& table, const std::string& path, int error) {
    table.push_back({path, error});
}

// The error listed for PATH, or 0 when calls on it go through.
inline int failure_for(const std::vector<Failure>& table, const char* path) {
    if (path == nullptr) return 0;
    for (const Failure& f : table)
        if (f.path == path) return f.error;
    return 0;
}

// Whether calls on PATH are refused: if so, errno is the error listed.
inline bool refused(const std::vector<Failure>& table, const char* path) {
    int error = failure_for(table, path);
    if (error != 0) errno = error;
    return error != 0;
}

// Puts STAND_IN in the host's entry NAME, of the type the host gives it, and
// sets *EARLIER to what the entry called before.  A name the host does not
// have ends the test program at once.
template <typename Function>
void stand_in(const char* name, Function stand_in, Function* earlier) {
    *earlier = reinterpret_cast<Function>(host_get_call(name));
    if (*earlier == nullptr || host_set_call(name, reinterpret_cast<HostCall>(stand_in)) != 0) {
        fprintf(stderr, "the host has no system call named %s\n", name);
        abort();
    }
}

}  // namespace call_seam
