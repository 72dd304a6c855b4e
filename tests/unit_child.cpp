// Runs of a test body in a forked child, for the unit test programs of POSIX
// hosts: the child's standard error is captured and its ending waited for.
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

#include "unit_support.h"

namespace unit_support {

ChildEnd run_in_child(const std::function<void()>& body) {
    int fds[2];
    if (pipe(fds) != 0) return {-1, "pipe failed"};
    fflush(stdout);
    fflush(stderr);
    pid_t pid = fork();
    if (pid == 0) {
        in_forked_child = true;
        close(fds[0]);
        dup2(fds[1], 2);
        close(fds[1]);
        body();
        _exit(0);
    }
    close(fds[1]);
    std::string err;
    char buffer[4096];
    ssize_t got;
    while ((got = read(fds[0], buffer, sizeof buffer)) > 0) err.append(buffer, static_cast<size_t>(got));
    close(fds[0]);
    int status = -1;
    waitpid(pid, &status, 0);
    return {status, err};
}

bool exited_with(const ChildEnd& end, int code) { return WIFEXITED(end.status) && WEXITSTATUS(end.status) == code; }

}  // namespace unit_support
