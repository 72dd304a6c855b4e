/*
 * Runs each input in a forked process and passes the results back by two routes: text and files
 * through a private temporary directory, coverage counters through a shared mapping made before
 * the first fork. The child ends in child_exit, which publishes its counters and sets a flag; the
 * parent accepts an exit status only when that flag is set. All runs use the same directory and
 * mapping, so they must not overlap.
 */
#include "fuzz/child_run.h"

#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "tests/wad_image.h"

// The compiler's coverage counters of every instrumented function; the
// fuzzer reads them after each input.
extern "C" uint8_t __start___sancov_cntrs[] __attribute__((weak, visibility("hidden")));
// Being weak, both symbols are null when nothing linked in is instrumented; counter_bytes then
// stays 0 and the counter copies are skipped.
extern "C" uint8_t __stop___sancov_cntrs[] __attribute__((weak, visibility("hidden")));

namespace {

// Lives in the shared mapping, which is made counter_bytes larger than the struct, so counters
// runs on past its one declared element.
struct SharedCoverage {
    volatile int written;
    uint8_t counters[1];
};

SharedCoverage* shared = nullptr;
size_t counter_bytes = 0;
std::string base_dir;
pid_t fuzzer_pid = 0;

[[noreturn]] void setup_failure(const char* what) {
    fprintf(stderr, "fuzz harness: %s: %s\n", what, strerror(errno));
    abort();
}

int remove_entry(const char* path, const struct stat*, int, struct FTW*) {
    remove(path);
    return 0;
}

// FTW_DEPTH visits contents before their directory, as remove only deletes empty ones; FTW_PHYS
// removes symbolic links without walking into their targets.
void remove_tree(const std::string& path) { nftw(path.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS); }

// Children inherit this exit handler through fork; the pid check keeps them from deleting the
// directory the parent still needs.
void remove_base_dir() {
    if (getpid() == fuzzer_pid && !base_dir.empty()) remove_tree(base_dir);
}

// Runs after the program's own exit handlers (it is registered before them)
// and ends the child before the fuzzer's handlers could treat the exit as a
// fault of its own.
void child_exit(int status, void*) {
    // _exit does not flush stdio, so output the body left buffered must go out here.
    fflush(nullptr);
    if (shared != nullptr && counter_bytes > 0) {
        memcpy(shared->counters, __start___sancov_cntrs, counter_bytes);
        shared->written = 1;
    }
    _exit(status);
}

void write_file(const std::string& path, const std::string& bytes) {
    if (!wad_image::write_file(path, bytes)) setup_failure(path.c_str());
}

// What the child left in PATH; nothing when it is gone.
std::string read_file(const std::string& path) { return wad_image::read_file(path).value_or(""); }

}  // namespace

void child_run_init() {
    fuzzer_pid = getpid();
    const char* tmp = getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/lumpforge-fuzz.XXXXXX";
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    if (mkdtemp(name.data()) == nullptr) setup_failure("mkdtemp");
    base_dir = name.data();
    atexit(remove_base_dir);

    const uint8_t* first = __start___sancov_cntrs;
    const uint8_t* last = __stop___sancov_cntrs;
    if (first != nullptr && last > first) counter_bytes = static_cast<size_t>(last - first);
    void* area = mmap(nullptr, sizeof(SharedCoverage) + counter_bytes, PROT_READ | PROT_WRITE,
                      MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (area == MAP_FAILED) setup_failure("mmap");
    shared = static_cast<SharedCoverage*>(area);
}

ChildOutcome run_in_child(const std::vector<std::pair<std::string, std::string>>& files,
                          const std::function<void()>& body) {
    if (shared == nullptr) child_run_init();
    const std::string work = base_dir + "/cwd";
    const std::string out_path = base_dir + "/stdout";
    const std::string err_path = base_dir + "/stderr";
    remove_tree(work);
    if (mkdir(work.c_str(), 0755) != 0) setup_failure("mkdir");
    for (const auto& [file_name, bytes] : files) write_file(work + "/" + file_name, bytes);
    // Both are created up front because the child opens them without O_CREAT, and outside the work
    // directory so that outcome.files does not list them.
    write_file(out_path, "");
    write_file(err_path, "");

    // The mapping outlives each run; a flag left by the previous child would make a bypassed exit
    // look like a regular one.
    shared->written = 0;
    // Text still buffered at the fork would be duplicated into the child and captured as its
    // output.
    fflush(stdout);
    fflush(stderr);
    pid_t pid = fork();
    if (pid < 0) setup_failure("fork");
    if (pid == 0) {
        // The default action kills the process, whatever handler was inherited, so a hang comes
        // back with outcome.signal set to SIGALRM.
        signal(SIGALRM, SIG_DFL);
        alarm(CHILD_TIME_LIMIT);
        int out_fd = open(out_path.c_str(), O_WRONLY | O_TRUNC);
        int err_fd = open(err_path.c_str(), O_WRONLY | O_TRUNC);
        if (out_fd < 0 || err_fd < 0 || chdir(work.c_str()) != 0) _exit(120);
        dup2(out_fd, STDOUT_FILENO);
        dup2(err_fd, STDERR_FILENO);
        close(out_fd);
        close(err_fd);
        on_exit(child_exit, nullptr);
        body();
        exit(0);
    }

    int wait_status = 0;
    while (waitpid(pid, &wait_status, 0) < 0) {
        if (errno != EINTR) setup_failure("waitpid");
    }
    // The child's counters started as a copy of the fuzzer's, so overwriting keeps what was
    // counted before the fork.
    if (shared->written && counter_bytes > 0) memcpy(__start___sancov_cntrs, shared->counters, counter_bytes);

    ChildOutcome outcome;
    outcome.exited = WIFEXITED(wait_status);
    if (outcome.exited) outcome.status = WEXITSTATUS(wait_status);
    if (WIFSIGNALED(wait_status)) outcome.signal = WTERMSIG(wait_status);
    // An exit that bypassed the handler (a sanitizer's or the fuzzer's own
    // report) is no outcome of the program.
    if (outcome.exited && !shared->written) {
        // status keeps its number: a sanitizer's exit code 86 gives exited false, signal 0 and
        // status 86, which child_fault prints as a report.
        outcome.exited = false;
        outcome.signal = 0;
    }
    outcome.out = read_file(out_path);
    outcome.err = read_file(err_path);
    if (DIR* dir = opendir(work.c_str())) {
        while (struct dirent* entry = readdir(dir)) {
            std::string entry_name = entry->d_name;
            if (entry_name == "." || entry_name == "..") continue;
            struct stat info;
            std::string path = work + "/" + entry_name;
            // lstat does not follow links, so even a symbolic link to a regular file gets the
            // placeholder.
            if (lstat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode))
                outcome.files[entry_name] = read_file(path);
            else
                outcome.files[entry_name] = "<not a regular file>";
        }
        closedir(dir);
    }
    remove_tree(work);
    return outcome;
}

std::string quoted(const std::string& text) {
    std::string result;
    char escape[8];
    for (unsigned char c : text) {
        if (c == '\\' || c == '"') {
            result += '\\';
            result += static_cast<char>(c);
        } else if (c == '\n') {
            result += "\\n";
        } else if (c == '\t') {
            result += "\\t";
        } else if (c >= 32 && c < 127) {
            result += static_cast<char>(c);
        } else {
            // As c is unsigned, byte 0xff becomes \xff; a negative char would widen to ffffffff
            // and overrun the four characters expected.
            snprintf(escape, sizeof escape, "\\x%02x", c);
            result += escape;
        }
    }
    return result;
}

void child_fault(const char* what, const ChildOutcome& outcome, const std::string& input) {
    fprintf(stderr, "\n*** %s\n", what);
    if (outcome.exited)
        fprintf(stderr, "exit status %d\n", outcome.status);
    else if (outcome.signal != 0)
        fprintf(stderr, "ended by signal %d (%s)\n", outcome.signal, strsignal(outcome.signal));
    else
        fprintf(stderr, "ended by a sanitizer or fuzzer report:\n%s\n", outcome.err.c_str());
    fprintf(stderr, "stdout: \"%s\"\nstderr: \"%s\"\nfiles left:", quoted(outcome.out).c_str(),
            quoted(outcome.err).c_str());
    for (const auto& [file_name, bytes] : outcome.files) fprintf(stderr, " %s (%zu bytes)", file_name.c_str(), bytes.size());
    // Only the first 512 bytes are shown, while the size printed is that of the whole input.
    fprintf(stderr, "\ninput (%zu bytes): \"%s\"\n", input.size(), quoted(input.substr(0, 512)).c_str());
    __builtin_trap();
}
