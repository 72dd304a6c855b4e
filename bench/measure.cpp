// Runs one command and reports its wall time and peak memory.
//
//   measure STDOUT_FILE STDERR_FILE COMMAND [ARG...]
//
// Prints "NANOSECONDS EXIT_CODE PEAK_KB BYTES_READ USER_US SYSTEM_US" on its
// own standard output; BYTES_READ is the child's rchar (read, pread and the
// kernel's copies alike), or -1 where the host does not count it, and the
// last two are the child's processor time in user and system mode (their
// sum is exact; the host splits it between them by sampling).  The files are
// opened before the clock starts, as a shell opens a redirection before it
// runs the command.
//
// Why a helper at all: Linux carries the peak of the memory image a process
// replaces at exec into its ru_maxrss, and a child of the benchmark script
// starts as a copy of the script's interpreter.  A child of this small
// program starts from a small image, so its ru_maxrss is its own.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <csignal>

int main(int argc, char** argv) {
    if (argc < 4) {
        fprintf(stderr, "usage: measure STDOUT_FILE STDERR_FILE COMMAND [ARG...]\n");
        return 2;
    }
    int in = open("/dev/null", O_RDONLY | O_CLOEXEC);
    int out = open(argv[1], O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    int err = open(argv[2], O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (in < 0 || out < 0 || err < 0) {
        perror("measure: open");
        return 2;
    }
    timespec start{}, end{};
    clock_gettime(CLOCK_MONOTONIC, &start);
    pid_t child = fork();
    if (child < 0) {
        perror("measure: fork");
        return 2;
    }
    if (child == 0) {
        dup2(in, 0);
        dup2(out, 1);
        dup2(err, 2);
        execvp(argv[3], argv + 3);
        fprintf(stderr, "measure: cannot run %s: %s\n", argv[3], strerror(errno));
        _exit(127);
    }
    // Waited for without reaping, so that its counts can still be read.
    siginfo_t info{};
    waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOWAIT);
    clock_gettime(CLOCK_MONOTONIC, &end);
    long long bytes_read = -1;
    char io_path[64];
    snprintf(io_path, sizeof io_path, "/proc/%d/io", static_cast<int>(child));
    if (FILE* io = fopen(io_path, "r")) {
        char line[128];
        while (fgets(line, sizeof line, io) != nullptr)
            if (sscanf(line, "rchar: %lld", &bytes_read) == 1) break;
        fclose(io);
    }
    int status = 0;
    rusage usage{};
    if (wait4(child, &status, 0, &usage) < 0) {
        perror("measure: wait4");
        return 2;
    }
    long long ns = (end.tv_sec - start.tv_sec) * 1000000000LL + (end.tv_nsec - start.tv_nsec);
    int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    long long user_us = usage.ru_utime.tv_sec * 1000000LL + usage.ru_utime.tv_usec;
    long long system_us = usage.ru_stime.tv_sec * 1000000LL + usage.ru_stime.tv_usec;
    printf("%lld %d %ld %lld %lld %lld\n", ns, code, usage.ru_maxrss, bytes_read, user_us, system_us);
    return 0;
}
