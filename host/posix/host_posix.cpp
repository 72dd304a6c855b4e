// The POSIX host (Linux, macOS, the BSDs): what host/host_core.h asks of a
// back end, over descriptors, and the parts of host/host.h that are the
// host's own: the process's start, opening files, outputs put in place and
// their removal on every way out, listing directories.  Calls report failure
// by their result, with errno; memory comes from the program's operator new.
//
//   System calls               the table of host/host_calls.h
//   Handles                    reads, writes, seeks, the kernel's copy (Linux)
//   The process's start        standard descriptors, errno; opening by name
//   Outputs in progress        identities for the search, the ending signals,
//                              named and nameless unfinished files, links,
//                              writing in place, putting in place
//   Listing and examining      directories and names, for the search
//
// The table: every call the host makes on descriptors, names and
// directories goes through its entry, named after the POSIX call and of that
// call's type as the system's headers declare it, but for open, openat and
// fcntl, which always take their last argument (the mode; 0 when the
// command takes none):
//
//   open openat fcntl dup2 close             descriptors
//   read pread write writev lseek ftruncate  transfers on them
//   isatty
//   copy_file_range (Linux)                  the kernel's copy
//   fstat stat lstat fstatat faccessat       examining files, names and links
//   readlink statfs (Linux)
//   fchmod fchown linkat renameat unlinkat   outputs made and put in place
//   utimensat                                an output's time, for make
//   opendir readdir closedir                 listing directories
//
// What no file is part of stays out: the signals, the file mode mask, the
// clock, the user's and process's ids, the page size.
#include "host/host.h"
#include "host/host_calls.h"
#include "host/host_core.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

// The Linux-only calls: the kernel's copy, files made without a name, and
// the /proc directory of descriptor links.  Each has a portable path, which
// the other POSIX hosts take, and a build with LUMPFORGE_PORTABLE_POSIX
// takes on Linux too, so that those paths are run and tested there.
#if defined(__linux__) && !defined(LUMPFORGE_PORTABLE_POSIX)
#define HOST_LINUX_CALLS 1
#include <linux/magic.h>
#include <sys/vfs.h>
#else
#define HOST_LINUX_CALLS 0
#endif

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <map>
#include <memory>
#include <vector>

namespace {

constexpr mode_t PLAIN_CREATE_MODE = 0666;
constexpr int MAX_LINK_DEPTH = 40;  // as the kernel's own limit on link chains
// The hidden file's name keeps this much of the output's, so that it stays
// within the host's limit on a name whatever the output is called; random
// letters after it make it the run's own.
constexpr size_t HIDDEN_STEM_MAX = 64;
constexpr int HIDDEN_SUFFIX_LENGTH = 6;
constexpr int HIDDEN_NAME_ATTEMPTS = 100;
constexpr mode_t HIDDEN_CREATE_MODE = 0600;  // the output's own mode is set once it exists

// DOS programs and response files write "\\" between directories.
std::string host_path(const char* name) {
    std::string path(name);
    std::replace(path.begin(), path.end(), '\\', '/');
    return path;
}

}  // namespace

// --- System calls ---

namespace {

// The calls whose own declarations take a variable list of arguments, as
// entries of a fixed type.
int open_with_mode(const char* path, int flags, mode_t mode) { return open(path, flags, mode); }
int openat_with_mode(int dir, const char* path, int flags, mode_t mode) { return openat(dir, path, flags, mode); }
int fcntl_with_argument(int fd, int command, int argument) { return fcntl(fd, command, argument); }

// Each entry: its name and its default, the C library's call.
#if HOST_LINUX_CALLS
#define LINUX_SYSTEM_CALLS(ENTRY) ENTRY(copy_file_range, ::copy_file_range) ENTRY(statfs, ::statfs)
#else
#define LINUX_SYSTEM_CALLS(ENTRY)
#endif
#define SYSTEM_CALLS(ENTRY)                                                                           \
    ENTRY(open, open_with_mode) ENTRY(openat, openat_with_mode) ENTRY(fcntl, fcntl_with_argument)    \
    ENTRY(dup2, ::dup2) ENTRY(close, ::close)                                                        \
    ENTRY(read, ::read) ENTRY(pread, ::pread) ENTRY(write, ::write) ENTRY(writev, ::writev)        \
    ENTRY(lseek, ::lseek)                                                                          \
    ENTRY(ftruncate, ::ftruncate) ENTRY(isatty, ::isatty)                                          \
    ENTRY(fstat, ::fstat) ENTRY(stat, ::stat) ENTRY(lstat, ::lstat) ENTRY(fstatat, ::fstatat)      \
    ENTRY(faccessat, ::faccessat) ENTRY(readlink, ::readlink)                                      \
    ENTRY(fchmod, ::fchmod) ENTRY(fchown, ::fchown) ENTRY(linkat, ::linkat)                        \
    ENTRY(renameat, ::renameat)                                                                    \
    ENTRY(unlinkat, ::unlinkat) ENTRY(utimensat, ::utimensat)                                      \
    ENTRY(opendir, ::opendir) ENTRY(readdir, ::readdir) ENTRY(closedir, ::closedir)                \
    LINUX_SYSTEM_CALLS(ENTRY)

HOST_CALL_TABLE(SYSTEM_CALLS)

}  // namespace

int host_set_call(const char* name, HostCall call) { return host_table_set(system_calls, name, call); }
HostCall host_get_call(const char* name) { return host_table_get(system_calls, name); }
const char* host_next_call(const char* name) { return host_table_next(system_calls, name); }

// --- Handles, for the streams ---

long long host_os_page_size() {
    static const long long page = sysconf(_SC_PAGESIZE) > 0 ? sysconf(_SC_PAGESIZE) : 4096;
    return page;
}

long long host_os_read(HostHandle fd, void* data, size_t n, long long at) {
    return at >= 0 ? os_pread(static_cast<int>(fd), data, n, at) : os_read(static_cast<int>(fd), data, n);
}

long long host_os_write(HostHandle fd, const void* data, size_t n) { return os_write(static_cast<int>(fd), data, n); }

// One writev of as many of the pieces as the host takes at once.
long long host_os_write_pieces(HostHandle fd, const HostPiece* pieces, size_t count) {
    constexpr size_t VECTORS_MAX = 1024;
    static const size_t host_most = sysconf(_SC_IOV_MAX) > 0 ? static_cast<size_t>(sysconf(_SC_IOV_MAX)) : 16;
    iovec vectors[VECTORS_MAX];
    count = std::min({count, host_most, VECTORS_MAX});
    for (size_t i = 0; i < count; ++i) vectors[i] = {const_cast<char*>(pieces[i].data), pieces[i].length};
    return os_writev(static_cast<int>(fd), vectors, static_cast<int>(count));
}

long long host_os_seek(HostHandle fd, long long offset, int origin) {
    return os_lseek(static_cast<int>(fd), offset, origin);
}

int host_os_truncate(HostHandle fd, long long length) { return os_ftruncate(static_cast<int>(fd), length); }

int host_os_close(HostHandle fd) { return os_close(static_cast<int>(fd)); }

bool host_os_is_terminal(HostHandle fd) {
    int saved = errno;
    bool terminal = os_isatty(static_cast<int>(fd)) == 1;
    errno = saved;
    return terminal;
}

HostHandle host_os_standard_output() { return STDOUT_FILENO; }

// Copies whole items inside the kernel, from the source's position to the
// output's.  A copy that goes on where the last one ended copies ahead,
// into the file; the next copy from there takes those bytes without moving
// them again.
size_t host_os_kernel_copy(HostFile* source, HostFile* dest, size_t size, size_t count, bool sequential) {
#if HOST_LINUX_CALLS
    size_t need = size * count;
    long long start = source->position;
    size_t got = 0;
    if (dest->kernel_ahead_source == source->id && dest->kernel_ahead_offset == start) got = dest->kernel_ahead_length;
    dest->kernel_ahead_source = 0;
    dest->kernel_ahead_length = 0;
    if (got < need) {
        size_t ask = sequential ? std::max(need - got, static_cast<size_t>(KERNEL_COPY_MIN)) : need - got;
        loff_t in_at = start + static_cast<loff_t>(got);
        loff_t out_at = dest->position + static_cast<loff_t>(got);
        for (size_t copied = 0; copied < ask;) {
            ssize_t moved = os_copy_file_range(static_cast<int>(source->fd), &in_at, static_cast<int>(dest->fd), &out_at, ask - copied, 0);
            if (moved < 0 && (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP))
                source->no_kernel_copy = true;  // between these file systems, say; not worth asking again
            if (moved <= 0) break;
            copied += static_cast<size_t>(moved);
            got += static_cast<size_t>(moved);
        }
        dest->written_end = std::max(dest->written_end, static_cast<long long>(out_at));
    }
    size_t length = std::min(got, need) / size * size;
    source->position = start + static_cast<long long>(length);
    dest->position += static_cast<long long>(length);
    dest->fd_behind = true;
    if (got > length) {
        dest->kernel_ahead_source = source->id;
        dest->kernel_ahead_offset = source->position;
        dest->kernel_ahead_length = got - length;
    }
    dest->last_source = source->id;
    dest->last_end = source->position;
    return length / size;
#else
    (void)source, (void)dest, (void)size, (void)count, (void)sequential;
    return 0;
#endif
}


// --- The process's start ---

void host_start(int*, char***) {
    // Opened lowest first, the null device takes each missing number in turn.
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        if (os_fcntl(fd, F_GETFD, 0) != -1 || errno != EBADF) continue;
        int opened = os_open("/dev/null", O_RDWR, 0);
        if (opened >= 0 && opened != fd) {
            os_dup2(opened, fd);
            os_close(opened);
        }
    }
    // What the loader's own look-ups left is no failure of the program's.
    errno = 0;
}

namespace {
HostIdentity identity_of(const struct stat& info);
}  // namespace

HostFile* host_open(const char* name, const char* mode) {
    std::string path = host_path(name);
    int fd;
    bool writing = false, text = false;
    if (strcmp(mode, "rb") == 0) {
        fd = os_open(path.c_str(), O_RDONLY | O_CLOEXEC, 0);
    } else if (strcmp(mode, "rt") == 0) {
        fd = os_open(path.c_str(), O_RDONLY | O_CLOEXEC, 0);
        text = true;
    } else if (strcmp(mode, "wb") == 0) {
        fd = os_open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, PLAIN_CREATE_MODE);
        writing = true;
    } else {
        errno = EINVAL;
        return nullptr;
    }
    if (fd < 0) return nullptr;
    HostFile* stream = host_new_stream(fd, writing, text);
    struct stat info;
    if (!writing && os_fstat(fd, &info) == 0) stream->identity = identity_of(info);
    return stream;
}

namespace {

// --- Outputs in progress, and their removal on every way out. ---

HostIdentity identity_of(const struct stat& info) {
    return {true, static_cast<unsigned long long>(info.st_dev), static_cast<unsigned long long>(info.st_ino)};
}

bool same_file(const HostIdentity& id, const struct stat& info) { return host_same_identity(id, identity_of(info)); }

// An output of this run from its opening to its closing, for the search to
// tell it from the inputs: the file open for it, the file its name
// designated at the start, and its name, to look up what it designates now
// (another run may have put its own output there since).
struct OutputInProgress {
    const HostFile* stream;
    HostIdentity open_file;
    HostIdentity earlier;
    int dir_fd;  // -1 for an output written in place
    HostIdentity directory;
    std::string base;
};
std::vector<OutputInProgress> outputs_in_progress;

}  // namespace

void host_forget_output(const HostFile* file) {
    outputs_in_progress.erase(std::remove_if(outputs_in_progress.begin(), outputs_in_progress.end(),
                                             [file](const OutputInProgress& o) { return o.stream == file; }),
                              outputs_in_progress.end());
}

namespace {

}  // namespace

bool host_is_output_of_run(const HostExamined& file, const HostIdentity& directory) {
    for (const OutputInProgress& output : outputs_in_progress) {
        if (host_same_identity(output.open_file, file.identity) || host_same_identity(output.earlier, file.identity))
            return true;
        if (output.dir_fd < 0) continue;
        // A file of one name found in another directory is not the file
        // under the output's name, and no look-up of the name is needed.
        if (file.links == 1 && directory.known && output.directory.known &&
            !host_same_identity(directory, output.directory))
            continue;
        struct stat now;
        if (os_fstatat(output.dir_fd, output.base.c_str(), &now, 0) == 0 && same_file(file.identity, now)) return true;
    }
    return false;
}

namespace {

// Every signal whose default action ends the process, but SIGKILL and
// SIGSTOP, which no program can catch, and SIGXFSZ, which is ignored so that
// a write past the file-size limit fails with an error to report.
const int ENDING_SIGNALS[] = {
    SIGHUP, SIGINT, SIGQUIT, SIGILL, SIGTRAP, SIGABRT, SIGBUS, SIGFPE, SIGUSR1, SIGSEGV, SIGUSR2, SIGPIPE, SIGALRM,
    SIGTERM, SIGXCPU, SIGVTALRM, SIGPROF, SIGSYS,
#ifdef SIGSTKFLT
    SIGSTKFLT,
#endif
#ifdef SIGPOLL
    SIGPOLL,
#endif
#ifdef SIGPWR
    SIGPWR,
#endif
#ifdef SIGEMT
    SIGEMT,
#endif
};

template <typename Visit>
void for_each_ending_signal(Visit visit) {
    for (int s : ENDING_SIGNALS) visit(s);
#ifdef SIGRTMIN
    for (int s = SIGRTMIN; s <= SIGRTMAX; ++s) visit(s);
#endif
}

const sigset_t& ending_signal_set() {
    static const sigset_t set = [] {
        sigset_t made;
        sigemptyset(&made);
        for_each_ending_signal([&made](int s) { sigaddset(&made, s); });
        return made;
    }();
    return set;
}

class EndingSignalsBlocked {
public:
    EndingSignalsBlocked() { sigprocmask(SIG_BLOCK, &ending_signal_set(), &saved_); }
    ~EndingSignalsBlocked() { sigprocmask(SIG_SETMASK, &saved_, nullptr); }

private:
    sigset_t saved_;
};

bool ending_signal_pending() {
    sigset_t pending;
    if (sigpending(&pending) != 0) return false;
    bool any = false;
    for_each_ending_signal([&](int s) { any = any || sigismember(&pending, s) == 1; });
    return any;
}

// Named files not yet put in place, each in its directory as opened at the
// start.  A signal handler walks this list, so it is changed only with the
// ending signals blocked.
struct UnfinishedName {
    int dir_fd;
    char* name;
};
std::vector<UnfinishedName> unfinished_outputs;

void list_unfinished(int dir_fd, char* name) {
    EndingSignalsBlocked blocked;
    unfinished_outputs.push_back({dir_fd, name});
}

void forget_unfinished(const char* name) {
    EndingSignalsBlocked blocked;
    unfinished_outputs.erase(std::remove_if(unfinished_outputs.begin(), unfinished_outputs.end(),
                                            [name](const UnfinishedName& u) { return u.name == name; }),
                             unfinished_outputs.end());
}

void remove_unfinished_outputs() {
    for (const UnfinishedName& u : unfinished_outputs) os_unlinkat(u.dir_fd, u.name, 0);
}

// At exit the list is also given back, as nothing runs after it.
void remove_unfinished_outputs_at_exit() {
    EndingSignalsBlocked blocked;
    remove_unfinished_outputs();
    for (const UnfinishedName& u : unfinished_outputs) delete[] u.name;
    unfinished_outputs.clear();
}

// What each ending signal met before: the process ends as it would have.
struct sigaction earlier_actions[NSIG];

void on_ending_signal(int signal_number, siginfo_t* info, void*) {
    int saved = errno;
    remove_unfinished_outputs();
    sigaction(signal_number, &earlier_actions[signal_number], nullptr);
    // A fault of the processor comes again when the instruction that made it
    // runs again; any other signal is sent again.
    bool fault = (signal_number == SIGSEGV || signal_number == SIGBUS || signal_number == SIGILL ||
                  signal_number == SIGFPE) &&
                 info != nullptr && info->si_code > 0;
#ifdef SI_KERNEL
    fault = fault && info->si_code != SI_KERNEL;  // sent by the kernel, not raised by an instruction
#endif
    if (!fault) raise(signal_number);
    errno = saved;
}

void install_cleanup() {
    static bool installed = false;
    if (installed) return;
    installed = true;
    atexit(remove_unfinished_outputs_at_exit);
    struct sigaction action {};
    action.sa_sigaction = on_ending_signal;
    action.sa_flags = SA_SIGINFO;
    action.sa_mask = ending_signal_set();
    for_each_ending_signal([&action](int s) {
        struct sigaction earlier {};
        // A signal the caller chose to ignore stays ignored.
        if (sigaction(s, nullptr, &earlier) != 0 || earlier.sa_handler == SIG_IGN) return;
        earlier_actions[s] = earlier;
        sigaction(s, &action, nullptr);
    });
    signal(SIGXFSZ, SIG_IGN);
}

// A name for an unfinished output beside BASE, hidden, and not yet taken
// with a fair chance; the caller's create or link tells.
char* hidden_name(const std::string& base) {
    static const char LETTERS[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    static unsigned long long state = 0;
    if (state == 0) {
        struct timespec now {};
        clock_gettime(CLOCK_REALTIME, &now);
        state = (static_cast<unsigned long long>(now.tv_nsec) << 20) ^ static_cast<unsigned long long>(now.tv_sec) ^
                (static_cast<unsigned long long>(getpid()) << 40) ^ reinterpret_cast<uintptr_t>(&state);
    }
    std::string name(1, '.');
    name.append(base, 0, HIDDEN_STEM_MAX);
    name += '.';
    for (int i = 0; i < HIDDEN_SUFFIX_LENGTH; ++i) {
        state = state * 6364136223846793005ULL + 1442695040888963407ULL;
        name += LETTERS[(state >> 33) % (sizeof LETTERS - 1)];
    }
    char* copy = new char[name.size() + 1];
    memcpy(copy, name.c_str(), name.size() + 1);
    return copy;
}

// True when DIR (empty for the current one) is a host's directory of
// descriptor links, whose link texts name no file that could be replaced.
bool is_descriptor_directory(const std::string& dir) {
#if HOST_LINUX_CALLS
    struct statfs info;
    return os_statfs(dir.empty() ? "." : dir.c_str(), &info) == 0 && info.f_type == PROC_SUPER_MAGIC;
#else
    (void)dir;
    return false;
#endif
}

std::string directory_part(const std::string& path) {
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

// Follows the symbolic links of PATH by their text, to the name of the file
// that the host reaches through them (or would create).  *INFO is that
// name's own status, *MISSING set when nothing stands there, *DESCRIPTOR
// when a link is a descriptor link.  False with errno for a loop, or a link
// that cannot be examined or read.
bool follow_links(std::string& path, struct stat* info, bool* missing, bool* descriptor) {
    *missing = *descriptor = false;
    for (int depth = 0; depth < MAX_LINK_DEPTH; ++depth) {
        if (os_lstat(path.c_str(), info) != 0) {
            if (errno != ENOENT) return false;
            *missing = true;
            return true;
        }
        if (!S_ISLNK(info->st_mode)) return true;
        if (is_descriptor_directory(directory_part(path))) {
            *descriptor = true;
            return true;
        }
        std::string target(static_cast<size_t>(info->st_size) + 1, '\0');
        ssize_t length;
        while ((length = os_readlink(path.c_str(), target.data(), target.size())) >= 0 &&
               static_cast<size_t>(length) == target.size())
            target.resize(target.size() * 2);
        if (length < 0) return false;
        target.resize(static_cast<size_t>(length));
        path = target[0] == '/' ? target : directory_part(path) + target;
    }
    errno = ELOOP;
    return false;
}

mode_t current_umask() {
    mode_t mask = umask(0);
    umask(mask);
    return mask;
}

// True when INFO is the regular file open as the program's standard output,
// where the progress lines go.
bool is_standard_output(const struct stat& info) {
    struct stat out;
    return S_ISREG(info.st_mode) && os_fstat(STDOUT_FILENO, &out) == 0 && same_file(identity_of(out), info);
}

// A rename in a sticky directory DIR may replace only a file of the user's
// own, or one in a directory of the user's own (or any, for the superuser).
bool sticky_directory_keeps(const struct stat& dir, const struct stat& file) {
    if ((dir.st_mode & S_ISVTX) == 0) return false;
    uid_t me = geteuid();
    return me != 0 && file.st_uid != me && dir.st_uid != me;
}

int open_directory(const std::string& dir) {
#ifdef O_PATH
    const int how = O_PATH;  // needs no right to list it
#else
    const int how = O_RDONLY;
#endif
    return os_open(dir.empty() ? "." : dir.c_str(), how | O_DIRECTORY | O_CLOEXEC, 0);
}

HostFile* new_output_stream(int fd, const struct stat& info, const HostIdentity& earlier, int dir_fd,
                            const HostIdentity& directory, const std::string& base) {
    HostFile* stream = host_new_stream(fd, true, false);
    outputs_in_progress.push_back({stream, identity_of(info), earlier, dir_fd, directory, base});
    return stream;
}

// The output INFO is refused as the file the progress lines go to, or one
// the run reads: what standard output holds back is dropped, so that file
// stays as it was.
bool refused_as_open_file(const struct stat& info) {
    if (is_standard_output(info)) {
        host_drop_standard_output();
        return true;
    }
    return S_ISREG(info.st_mode) && host_is_open_for_reading(identity_of(info));
}

// Opens PATH for writing where it stands, as a plain create does, through
// the host's own following of its links.  An output that cannot be sought
// (a pipe, a socket, a terminal) is refused: its header is written last, at
// offset 0, so it could never be finished.
HostFile* open_in_place(const std::string& path) {
    int fd = os_open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOCTTY | O_CLOEXEC, PLAIN_CREATE_MODE);
    if (fd < 0) return nullptr;
    struct stat info;
    int reason = 0;
    if (os_fstat(fd, &info) != 0)
        reason = errno;
    else if (refused_as_open_file(info))
        reason = EINVAL;
    else if (!S_ISREG(info.st_mode) && os_lseek(fd, 0, SEEK_CUR) < 0 && errno == ESPIPE)
        reason = ESPIPE;
    if (reason != 0) {
        os_close(fd);
        errno = reason;
        return nullptr;
    }
    return new_output_stream(fd, info, HostIdentity{}, -1, HostIdentity{}, std::string());
}

// The unfinished output as made in its directory.
struct Unfinished {
    int fd = -1;
    struct stat own {};     // its status once made
    int link_fd = -1;       // a nameless file's own descriptor, to link it under a name at the end
    char* name = nullptr;   // a named file's name, listed in unfinished_outputs
};

void discard(Unfinished& u, int dir_fd) {
    if (u.fd >= 0) os_close(u.fd);
    if (u.link_fd >= 0) os_close(u.link_fd);
    if (u.name != nullptr) {
        os_unlinkat(dir_fd, u.name, 0);
        forget_unfinished(u.name);
        delete[] u.name;
    }
    u = Unfinished();
}

enum class Made {
    YES,
    NO_NAMELESS,  // the host makes no nameless files here: a named one instead
    NOT_HERE,     // the directory may not be written: the output goes in place
    FAILED,       // errno says why
};

Made refusal(int error) { return error == EACCES || error == EPERM ? Made::NOT_HERE : Made::FAILED; }

// A file without a name, where the host makes one and can link it under a
// name at the end.
Made make_nameless(int dir_fd, mode_t mode, Unfinished& u) {
#if HOST_LINUX_CALLS && defined(O_TMPFILE)
    // Readable too, for --share to compare lumps with what it holds.
    u.fd = os_openat(dir_fd, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, mode);
    if (u.fd < 0) {
        // Unknown to the kernel (EISDIR) or the file system (EOPNOTSUPP).
        if (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL) return Made::NO_NAMELESS;
        return refusal(errno);
    }
    // The link at the end goes through the descriptor's entry in /proc; a
    // host without it gets a named file, decided now.
    u.link_fd = os_fcntl(u.fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    struct stat linked;
    char link_path[64];
    snprintf(link_path, sizeof link_path, "/proc/self/fd/%d", u.link_fd);
    if (u.link_fd < 0 || os_fstat(u.fd, &u.own) != 0 || os_stat(link_path, &linked) != 0 ||
        !same_file(identity_of(u.own), linked)) {
        discard(u, dir_fd);
        return Made::NO_NAMELESS;
    }
    return Made::YES;
#else
    (void)dir_fd, (void)mode, (void)u;
    return Made::NO_NAMELESS;
#endif
}

// A hidden file beside BASE, listed for removal before it exists.
Made make_named(int dir_fd, const std::string& base, Unfinished& u) {
    for (int attempt = 0; attempt < HIDDEN_NAME_ATTEMPTS; ++attempt) {
        char* name = hidden_name(base);
        int fd;
        {
            // Listed before it exists, so that no way out can miss it.
            EndingSignalsBlocked blocked;
            list_unfinished(dir_fd, name);
            fd = os_openat(dir_fd, name, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, HIDDEN_CREATE_MODE);
            if (fd < 0) forget_unfinished(name);
        }
        if (fd >= 0) {
            u.fd = fd;
            u.name = name;
            if (os_fstat(fd, &u.own) == 0) return Made::YES;
            int reason = errno;
            discard(u, dir_fd);
            errno = reason;
            return Made::FAILED;
        }
        int reason = errno;
        delete[] name;
        errno = reason;
        if (errno != EEXIST) return refusal(errno);
    }
    return Made::FAILED;
}

// Links the finished nameless file under its final name, or, to replace an
// earlier file, under a hidden name and renames that over the final one.
// 0, or -1 with errno.
int link_into_place(HostReplace* pending);

}  // namespace

struct HostReplace {
    int dir_fd;        // the final name's directory, as opened at the start
    std::string base;  // the final name in it
    Unfinished unfinished;
    bool replaces;     // the final name designated a file at the start
};

namespace {

int link_into_place(HostReplace* pending) {
    char link_path[64];
    snprintf(link_path, sizeof link_path, "/proc/self/fd/%d", pending->unfinished.link_fd);
    // With no earlier file to replace, the finished file gets its final name
    // at once, so that nothing of it can be left under another; one that
    // appeared there meanwhile is replaced as an earlier one is.
    if (!pending->replaces) {
        if (os_linkat(AT_FDCWD, link_path, pending->dir_fd, pending->base.c_str(), AT_SYMLINK_FOLLOW) == 0) return 0;
        if (errno != EEXIST) return -1;
    }
    for (int attempt = 0; attempt < HIDDEN_NAME_ATTEMPTS; ++attempt) {
        char* name = hidden_name(pending->base);
        list_unfinished(pending->dir_fd, name);
        if (os_linkat(AT_FDCWD, link_path, pending->dir_fd, name, AT_SYMLINK_FOLLOW) == 0) {
            pending->unfinished.name = name;
            if (os_renameat(pending->dir_fd, name, pending->dir_fd, pending->base.c_str()) != 0) return -1;
            forget_unfinished(name);
            return 0;
        }
        int reason = errno;
        forget_unfinished(name);
        delete[] name;
        errno = reason;
        if (errno != EEXIST) return -1;
    }
    return -1;
}

void free_pending(HostReplace* pending) {
    Unfinished& u = pending->unfinished;
    if (u.link_fd >= 0) os_close(u.link_fd);
    if (u.name != nullptr) {
        forget_unfinished(u.name);
        delete[] u.name;
    }
    os_close(pending->dir_fd);
    delete pending;
}

}  // namespace

namespace {

// The output PATH designates, as host_replace_open describes it.
HostFile* open_output(const std::string& path, HostReplace** pending) {
    // An empty name designates nothing that could be created.
    if (path.empty()) {
        errno = ENOENT;
        return nullptr;
    }
    // What the name designates, as the host follows its links for the user,
    // with the protections it applies to them.
    struct stat designated;
    bool exists = os_stat(path.c_str(), &designated) == 0;
    if (!exists && errno != ENOENT) return nullptr;
    // A FIFO or a socket is refused unopened: opening a FIFO would wait for
    // a reader, and neither can be sought.
    if (exists && (S_ISFIFO(designated.st_mode) || S_ISSOCK(designated.st_mode))) {
        errno = ESPIPE;
        return nullptr;
    }
    // The file open as standard output, or one the run reads, is refused
    // before anything could empty it.
    if (exists && refused_as_open_file(designated)) {
        errno = EINVAL;
        return nullptr;
    }
    if (exists && !S_ISREG(designated.st_mode)) return open_in_place(path);

    // The name of the file to replace: the links' text leads to it, and it
    // must be the file that the host found.
    std::string final_path = path;
    struct stat found;
    bool missing, descriptor;
    if (!follow_links(final_path, &found, &missing, &descriptor)) return nullptr;
    if (descriptor) return open_in_place(path);
    if (exists ? missing || !same_file(identity_of(designated), found) : !missing) {
        errno = EAGAIN;  // the links changed meanwhile
        return nullptr;
    }
    if (exists && os_faccessat(AT_FDCWD, final_path.c_str(), W_OK, AT_EACCESS) != 0) return nullptr;

    std::string dir = directory_part(final_path), base = final_path.substr(dir.size());
    int dir_fd = open_directory(dir);
    if (dir_fd < 0) return nullptr;
    // Unknown, the directory's status only costs the search a look-up of the
    // output's name for every match, and a sticky directory a failed rename.
    struct stat dir_info;
    HostIdentity directory;
    if (os_fstat(dir_fd, &dir_info) == 0)
        directory = identity_of(dir_info);
    else
        dir_info.st_mode = S_IFDIR;
    Unfinished u;
    Made made = Made::NOT_HERE;
    mode_t mode = exists ? designated.st_mode & 07777 & ~static_cast<mode_t>(S_ISUID | S_ISGID)
                         : PLAIN_CREATE_MODE & ~current_umask();
    if (!(exists && sticky_directory_keeps(dir_info, designated))) {
        install_cleanup();
        made = make_nameless(dir_fd, mode, u);
        if (made == Made::NO_NAMELESS) made = make_named(dir_fd, base, u);
    }
    // A replaced file keeps its owner and group where the user may give
    // them (the superuser may, as for sed -i); otherwise it is the user's.
    if (made == Made::YES && exists && os_fchown(u.fd, designated.st_uid, designated.st_gid) != 0)
        (void)os_fchown(u.fd, static_cast<uid_t>(-1), designated.st_gid);
    if (made == Made::YES && os_fchmod(u.fd, mode) != 0) {
        int reason = errno;
        discard(u, dir_fd);
        errno = reason;
        made = Made::FAILED;
    }
    if (made != Made::YES) {
        int reason = errno;
        os_close(dir_fd);
        errno = reason;
        // Written where it stands, as a rename could not put it there.
        return made == Made::NOT_HERE ? open_in_place(path) : nullptr;
    }
    HostFile* stream =
        new_output_stream(u.fd, u.own, exists ? identity_of(designated) : HostIdentity{}, dir_fd, directory, base);
    u.fd = -1;  // the stream's now
    *pending = new HostReplace{dir_fd, base, u, exists};
    return stream;
}

}  // namespace

HostFile* host_replace_open(const char* name, HostReplace** pending) {
    *pending = nullptr;
    int saved = errno;
    HostFile* stream = open_output(host_path(name), pending);
    if (stream != nullptr) errno = saved;
    return stream;
}

int host_replace_commit(HostReplace* pending) {
    int saved = errno;
    int status = 0;
    bool left_for_exit = false;
    bool discarded = false;
    {
        EndingSignalsBlocked blocked;
        Unfinished& u = pending->unfinished;
        if (ending_signal_pending()) {
            // The run is ending by a signal that came before its output was
            // in place: the earlier file stays.
            if (u.name != nullptr) os_unlinkat(pending->dir_fd, u.name, 0);
            discarded = true;
            errno = EINTR;
            status = -1;
        } else if (u.link_fd >= 0) {
            status = link_into_place(pending);
        } else if ((status = os_renameat(pending->dir_fd, u.name, pending->dir_fd, pending->base.c_str())) == 0) {
            forget_unfinished(u.name);  // before any signal held back can look for it
        }
        // A hidden name that could not be renamed stays listed, in its
        // directory, for the exit that follows to remove.
        left_for_exit = status != 0 && u.name != nullptr && !discarded;
    }  // a signal held back arrives here
    int reason = errno;
    if (left_for_exit) {
        if (pending->unfinished.link_fd >= 0) os_close(pending->unfinished.link_fd);
        delete pending;
    } else {
        free_pending(pending);
    }
    errno = status == 0 ? saved : reason;
    return status;
}

void host_replace_abandon(HostReplace* pending) {
    int saved = errno;
    Unfinished& u = pending->unfinished;
    if (u.name != nullptr) os_unlinkat(pending->dir_fd, u.name, 0);
    free_pending(pending);
    errno = saved;
}

int host_touch(const char* path) { return os_utimensat(AT_FDCWD, path, nullptr, 0); }

// Names and texts are bytes on POSIX hosts, in the user's own encoding.
void host_text_line_to_utf8(std::string&) {}

// --- Listing and examining names, for the search ---

std::string host_native_path(const char* typed) { return host_path(typed); }

size_t host_directory_length(const char* path) {
    const char* last = nullptr;
    for (const char* at = path; *at != '\0'; ++at)
        if (*at == '/' || *at == '\\') last = at;
    return last == nullptr ? 0 : static_cast<size_t>(last - path) + 1;
}

namespace {

// The directory's last change as its status shows it, and whether the file
// system's times are fine enough to tell two changes a tick apart.
struct ChangeTimes {
    long long modified, changed;
    bool fine;
};

long long nanoseconds(const struct timespec& t) { return static_cast<long long>(t.tv_sec) * 1000000000LL + t.tv_nsec; }

ChangeTimes change_times(const struct stat& info) {
#if defined(__APPLE__)
    const struct timespec &m = info.st_mtimespec, &c = info.st_ctimespec;
#else
    const struct timespec &m = info.st_mtim, &c = info.st_ctim;
#endif
    // Times in whole milliseconds are taken for a coarse file system's.
    return {nanoseconds(m), nanoseconds(c), m.tv_nsec % 1000000 != 0 || c.tv_nsec % 1000000 != 0};
}

// What the host's file times step by: the coarse clock's tick on Linux,
// whose file systems stamp changes with it; otherwise, and for a file
// system whose times are coarse, two seconds (FAT's).
constexpr long long COARSE_FILE_TIME_STEP = 2000000000LL;

long long file_time_now_and_step(long long* step) {
    struct timespec now {};
#if defined(__linux__) && defined(CLOCK_REALTIME_COARSE)
    struct timespec resolution {};
    if (clock_gettime(CLOCK_REALTIME_COARSE, &now) == 0 && clock_getres(CLOCK_REALTIME_COARSE, &resolution) == 0) {
        *step = nanoseconds(resolution);
        return nanoseconds(now);
    }
#endif
    clock_gettime(CLOCK_REALTIME, &now);
    *step = COARSE_FILE_TIME_STEP;
    return nanoseconds(now);
}

}  // namespace

HostListStatus host_list_directory(const std::string& dir, HostDirStamp* stamp,
                                   void (*visit)(void* context, const char* name), void* context) {
    *stamp = HostDirStamp{};
    long long step = 0;
    const long long began = file_time_now_and_step(&step);
    DIR* listing = os_opendir(dir.empty() ? "." : dir.c_str());
    if (listing == nullptr) {
        if (errno == EACCES || errno == EPERM) return HOST_LIST_UNLISTABLE;
        return errno == ENOENT || errno == ENOTDIR || errno == ELOOP ? HOST_LIST_MISSING : HOST_LIST_FAILED;
    }
    struct stat info;
    if (os_fstat(dirfd(listing), &info) == 0) {
        ChangeTimes times = change_times(info);
        if (!times.fine) step = std::max(step, COARSE_FILE_TIME_STEP);
        stamp->identity = identity_of(info);
        stamp->changed[0] = times.modified;
        stamp->changed[1] = times.changed;
        // Every change of its names sets its modification time to the
        // time of the change, so one after the listing began shows.
        stamp->settled = began - times.modified > step;
    }
    int reason = 0;
    for (;;) {
        errno = 0;
        struct dirent* entry = os_readdir(listing);
        if (entry == nullptr) {
            reason = errno;
            break;
        }
        // Hidden, on POSIX hosts: a name that begins with ".".
        if (entry->d_name[0] != '.') visit(context, entry->d_name);
    }
    os_closedir(listing);
    errno = reason;
    return reason == 0 ? HOST_LIST_OK : HOST_LIST_FAILED;
}

bool host_directory_unchanged(const std::string& dir, const HostDirStamp& stamp) {
    if (!stamp.settled) return false;
    int saved = errno;
    struct stat info;
    bool same = os_stat(dir.empty() ? "." : dir.c_str(), &info) == 0 && same_file(stamp.identity, info);
    errno = saved;
    if (!same) return false;
    ChangeTimes times = change_times(info);
    return times.modified == stamp.changed[0] && times.changed == stamp.changed[1];
}

bool host_typed_names_have_aliases() { return false; }

HostFindStatus host_examine(const std::string& path, bool, HostExamined* file) {
    struct stat info;
    if (os_stat(path.c_str(), &info) != 0) {
        // Vanished since the listing, or a dangling or looping link.
        if (errno == ENOENT || errno == ELOOP || errno == ENOTDIR) return HOST_FIND_NONE;
        return HOST_FIND_ERROR;
    }
    file->regular = S_ISREG(info.st_mode);
    file->size = static_cast<long long>(info.st_size);
    file->identity = identity_of(info);
    file->links = static_cast<unsigned long long>(info.st_nlink);
    return HOST_FIND_OK;
}

HostFile* host_open_examined(const std::string& path, bool, const HostIdentity& identity) {
    // Without waiting: a FIFO put in the file's place would hold the open
    // until a writer came.  A regular file reads the same either way.
    int fd = os_open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0);
    if (fd < 0) return nullptr;
    struct stat info;
    int reason = 0;
    if (os_fstat(fd, &info) != 0)
        reason = errno;
    else if (!S_ISREG(info.st_mode) || !same_file(identity, info))
        reason = S_ISDIR(info.st_mode) ? EISDIR : ENOENT;  // no longer the file the search found
    if (reason != 0) {
        os_close(fd);
        errno = reason;
        return nullptr;
    }
    HostFile* file = host_new_stream(fd, false, false);
    file->known_size = static_cast<long long>(info.st_size);
    file->identity = identity_of(info);
    return file;
}
