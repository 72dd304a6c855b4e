/* Fault injection for the release lumpforge binary, loaded with LD_PRELOAD:
 * its constructor puts faulting stand-ins in the entries of the table of
 * system calls that the program exports (host/host_calls.h), and the shim
 * then fails the Nth call of a kind as asked.  It ends the program only
 * when the program has no such table (status 125, with a message).
 *
 * Configured from the environment when the shim is loaded:
 *   LUMPFORGE_FAULT_KIND        open|read|write|seek|close|alloc|rename|copy|dir|stat|print
 *                               (print: writes to standard output), or several kinds
 *                               separated by commas
 *   LUMPFORGE_FAULT_NTH         the call of that kind (counted from 1) that fails; one
 *                               number for each kind, separated by commas
 *   LUMPFORGE_FAULT_MODE        once (default) or persist: every call from the Nth on fails
 *   LUMPFORGE_FAULT_LOG         file that gets one line per injected failure
 *   LUMPFORGE_FAULT_COUNT_FILE  file that gets "kind count" per kind at exit
 *   LUMPFORGE_FAULT_SHORT=1     a failing read, write, copy or print transfers half of
 *                               what it was asked for, and the next call of that kind
 *                               on that file fails, as a disk going bad does
 *   LUMPFORGE_FAULT_NO_KERNEL_COPY=1  the kernel's copy always fails with EXDEV, as
 *                               on a host that cannot copy between these files
 *   LUMPFORGE_FAULT_NO_TMPFILE=1  a nameless file cannot be made (EOPNOTSUPP), as on
 *                               a file system without them
 *   LUMPFORGE_FAULT_NO_HIDDEN=1  neither a nameless nor a new hidden file can be
 *                               made beside the output (EACCES), as in a
 *                               directory the user may not write
 *   LUMPFORGE_FAULT_RAISE_AT_RENAME=N  the first link or rename that puts the output
 *                               in place raises signal N just before it does its work
 *   LUMPFORGE_FAULT_FIFO_AT_OPEN=PATH  the first open of PATH for reading
 *                               finds a FIFO in its place (made just before)
 *
 * The kinds, over the table's entries:
 *   open    open, openat, fchmod        read    read, pread
 *   write   write, writev to a file     print   write, writev to standard output
 *   seek    lseek                       close   close
 *   rename  linkat, renameat            copy    copy_file_range
 *   dir     opendir, readdir            stat    fstat, stat, lstat, fstatat,
 *                                               faccessat, readlink
 * Calls on a descriptor count only on one the program opened by name (not
 * standard output's, nor a listing's own).  The heap is not the host's and
 * has no entry: the alloc kind still stands in front of malloc and realloc,
 * and counts only the calls made from the program's own code from main on
 * (the C library's and the C++ runtime's own use of the heap is left alone).
 *
 * A log line is fields "name=value" separated by tabs:
 *   kind      the fault's kind
 *   outcome   fail, or short (half transferred; the next call fails)
 *   file      the file the call was made on, as the program reached it:
 *             joined to the directory it was relative to; DIR/(unnamed)
 *             for a nameless file made in DIR; (standard output)
 *   via       how the call reached it: name (its path), entry (its name in
 *             a directory the program holds open), file (the open file, or
 *             its link under /proc/self/fd), listing (the directory's)
 *   output    the output's progress at the call: before (not yet opened),
 *             writing, placed (put in place under its name)
 *   at size   a transfer's place in the file and its length
 *   offset    a seek's
 *   request   allocate or reallocate, with the size asked for (alloc) */
#define _GNU_SOURCE
#include <dirent.h>
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <link.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <unistd.h>

extern void* __libc_malloc(size_t);
extern void* __libc_realloc(void*, size_t);

enum Kind { K_OPEN, K_READ, K_WRITE, K_SEEK, K_CLOSE, K_ALLOC, K_RENAME, K_COPY, K_DIR, K_STAT, K_PRINT,
            K_COUNT };
static const char* const kind_names[K_COUNT] = {"open",  "read",   "write", "seek", "close", "alloc",
                                                "rename", "copy", "dir",  "stat", "print"};

static long fault_nth[K_COUNT]; /* 0: the kind does not fail */
static int fault_persist = 0;
static int no_kernel_copy = 0;
static int no_tmpfile = 0;
static int no_hidden = 0;
static int raise_at_rename = 0;
static char fifo_at_open[1024];
static int short_transfers = 0;
static char log_path[1024];
static char count_path[1024];
static long counts[K_COUNT];
static uintptr_t exe_lo, exe_hi;

/* The output's progress: opened once a file is opened for writing, placed
 * once a rename put it under its name. */
static int output_opened = 0;
static int output_placed = 0;

static const char* output_stage(void) {
    return output_placed ? "placed" : output_opened ? "writing" : "before";
}

/* --- Bookkeeping without the heap. --- */

#define MAX_TRACKED 64
#define MAX_FD 1024
#define PATH_ROOM 512
#define STANDARD_OUTPUT_NAME "(standard output)"

struct Tracked {
    const void* handle;
    char path[PATH_ROOM];
};
static struct Tracked dirs[MAX_TRACKED];
static char fd_paths[MAX_FD][PATH_ROOM];
static char fd_owned[MAX_FD];           /* opened by name by the program */
static char fd_doomed[K_COUNT][MAX_FD]; /* the next transfer of that kind fails */

static void copy_path(char* dest, const char* src) {
    size_t n = src ? strlen(src) : 0;
    if (n >= PATH_ROOM) n = PATH_ROOM - 1;
    if (n) memcpy(dest, src, n);
    dest[n] = '\0';
}

static void track(struct Tracked* table, const void* handle, const char* path) {
    if (!handle) return;
    for (int i = 0; i < MAX_TRACKED; ++i)
        if (table[i].handle == NULL || table[i].handle == handle) {
            table[i].handle = handle;
            copy_path(table[i].path, path);
            return;
        }
}

static const char* tracked_path(struct Tracked* table, const void* handle) {
    for (int i = 0; i < MAX_TRACKED; ++i)
        if (table[i].handle == handle) return table[i].path;
    return "?";
}

static void untrack(struct Tracked* table, const void* handle) {
    for (int i = 0; i < MAX_TRACKED; ++i)
        if (table[i].handle == handle) table[i].handle = NULL;
}

static void fd_track(int fd, const char* path) {
    if (fd >= 0 && fd < MAX_FD) copy_path(fd_paths[fd], path);
}

static void fd_own(int fd, const char* path) {
    if (fd < 0 || fd >= MAX_FD) return;
    fd_track(fd, path);
    fd_owned[fd] = 1;
    for (int k = 0; k < K_COUNT; ++k) fd_doomed[k][fd] = 0;
}

static void fd_forget(int fd) {
    if (fd < 0 || fd >= MAX_FD) return;
    fd_paths[fd][0] = '\0';
    fd_owned[fd] = 0;
}

static int own_fd(int fd) { return fd > 2 && fd < MAX_FD && fd_owned[fd]; }

static const char* fd_path(int fd) {
    return (fd >= 0 && fd < MAX_FD && fd_paths[fd][0]) ? fd_paths[fd] : "?";
}

/* The open file a path under /proc/self/fd/ leads to, or -1. */
static int descriptor_link(const char* path) {
    static const char prefix[] = "/proc/self/fd/";
    if (strncmp(path, prefix, sizeof prefix - 1) != 0) return -1;
    char* end;
    long fd = strtol(path + sizeof prefix - 1, &end, 10);
    return *end == '\0' && fd >= 0 && fd < MAX_FD && fd_paths[fd][0] ? (int)fd : -1;
}

/* A log line is built in a fixed buffer; no stdio, no heap. */
struct Line {
    char text[4096];
    size_t used;
};

static void put_text(struct Line* line, const char* text) {
    if (!text) text = "(null)";
    for (; *text && line->used < sizeof line->text - 2; ++text) line->text[line->used++] = *text;
}

static void put_long(struct Line* line, long long value) {
    char digits[24];
    int n = 0;
    unsigned long long magnitude = value < 0 ? (unsigned long long)(-(value + 1)) + 1 : (unsigned long long)value;
    do {
        digits[n++] = (char)('0' + magnitude % 10);
        magnitude /= 10;
    } while (magnitude);
    if (value < 0) put_text(line, "-");
    while (n) {
        char c[2] = {digits[--n], '\0'};
        put_text(line, c);
    }
}

static void put_field(struct Line* line, const char* name, const char* value) {
    if (line->used) put_text(line, "\t");
    put_text(line, name);
    put_text(line, "=");
    put_text(line, value);
}

static void put_number(struct Line* line, const char* name, long long value) {
    put_field(line, name, "");
    put_long(line, value);
}

static void append_to_file(const char* path, const char* text, size_t length) {
    if (!path[0]) return;
    int saved = errno;
    int fd = (int)syscall(SYS_openat, AT_FDCWD, path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd >= 0) {
        (void)syscall(SYS_write, fd, text, length);
        (void)syscall(SYS_close, fd);
    }
    errno = saved;
}

/* The fields every line starts with; the caller adds its own and ends it. */
static void begin_line(struct Line* line, int kind, const char* outcome, const char* file, const char* via) {
    line->used = 0;
    put_field(line, "kind", kind_names[kind]);
    put_field(line, "outcome", outcome);
    if (file) put_field(line, "file", file);
    if (via) put_field(line, "via", via);
    put_field(line, "output", output_stage());
}

static void end_line(struct Line* line) {
    line->text[line->used++] = '\n';
    append_to_file(log_path, line->text, line->used);
}

static void log_fault(int kind, const char* file, const char* via) {
    struct Line line;
    begin_line(&line, kind, "fail", file, via);
    end_line(&line);
}

/* Counts one call of KIND; non-zero when it is to fail. */
static int fails(int kind) {
    long n = ++counts[kind];
    if (fault_nth[kind] <= 0) return 0;
    return fault_persist ? n >= fault_nth[kind] : n == fault_nth[kind];
}

/* --- The heap: calls from the program's own code, from main on. --- */

static int main_started;

static int find_executable(struct dl_phdr_info* info, size_t size, void* data) {
    (void)size, (void)data;
    uintptr_t lo = UINTPTR_MAX, hi = 0;
    for (int i = 0; i < info->dlpi_phnum; ++i) {
        const ElfW(Phdr)* segment = &info->dlpi_phdr[i];
        if (segment->p_type != PT_LOAD) continue;
        uintptr_t start = info->dlpi_addr + segment->p_vaddr;
        if (start < lo) lo = start;
        if (start + segment->p_memsz > hi) hi = start + segment->p_memsz;
    }
    exe_lo = lo;
    exe_hi = hi;
    return 1; /* the first object is the executable */
}

static int from_program(const void* return_address) {
    uintptr_t a = (uintptr_t)return_address;
    return main_started && a >= exe_lo && a < exe_hi;
}

/* The program's main is entered through this one, which marks the start. */
typedef int (*main_function)(int, char**, char**);
static main_function program_main;

static int main_entered(int argc, char** argv, char** envp) {
    main_started = 1;
    return program_main(argc, argv, envp);
}

int __libc_start_main(main_function main, int argc, char** argv, void (*init)(void), void (*fini)(void),
                      void (*rtld_fini)(void), void* stack_end) {
    typedef int (*start_function)(main_function, int, char**, void (*)(void), void (*)(void), void (*)(void),
                                  void*);
    start_function real = (start_function)dlsym(RTLD_NEXT, "__libc_start_main");
    program_main = main;
    return real(main_entered, argc, argv, init, fini, rtld_fini, stack_end);
}

static void* failed_allocation(const char* request, size_t n) {
    struct Line line;
    begin_line(&line, K_ALLOC, "fail", NULL, NULL);
    put_field(&line, "request", request);
    put_number(&line, "size", (long long)n);
    end_line(&line);
    errno = ENOMEM;
    return NULL;
}

void* malloc(size_t n) {
    if (from_program(__builtin_return_address(0)) && fails(K_ALLOC)) return failed_allocation("allocate", n);
    return __libc_malloc(n);
}

void* realloc(void* block, size_t n) {
    if (from_program(__builtin_return_address(0)) && fails(K_ALLOC)) return failed_allocation("reallocate", n);
    return __libc_realloc(block, n);
}

/* --- The entries stood in for, and what they called before. --- */

static int (*real_open)(const char*, int, mode_t);
static int (*real_openat)(int, const char*, int, mode_t);
static int (*real_fcntl)(int, int, int);
static __typeof__(&fchmod) real_fchmod;
static __typeof__(&read) real_read;
static __typeof__(&pread) real_pread;
static __typeof__(&write) real_write;
static __typeof__(&writev) real_writev;
static __typeof__(&lseek) real_lseek;
static __typeof__(&close) real_close;
static __typeof__(&copy_file_range) real_copy_file_range;
static __typeof__(&linkat) real_linkat;
static __typeof__(&renameat) real_renameat;
static __typeof__(&opendir) real_opendir;
static __typeof__(&readdir) real_readdir;
static __typeof__(&closedir) real_closedir;
static __typeof__(&fstat) real_fstat;
static __typeof__(&stat) real_stat;
static __typeof__(&lstat) real_lstat;
static __typeof__(&fstatat) real_fstatat;
static __typeof__(&faccessat) real_faccessat;
static __typeof__(&readlink) real_readlink;

/* --- Opening --- */

static void replace_with_fifo(const char* path, int flags) {
    if (!fifo_at_open[0] || (flags & O_ACCMODE) != O_RDONLY || strcmp(path, fifo_at_open) != 0) return;
    fifo_at_open[0] = '\0';
    unlink(path);
    mkfifo(path, 0644);
}

/* PATH as the program reached it: joined to the path of DIR when relative
 * to a descriptor; a nameless file made in a directory is DIR/(unnamed). */
static void at_path(char* dest, int dir, const char* path, int flags) {
    char joined[PATH_ROOM * 2];
    int nameless = (flags & O_TMPFILE) == O_TMPFILE;
    if (dir == AT_FDCWD || path[0] == '/') {
        if (!nameless) {
            copy_path(dest, path);
            return;
        }
        snprintf(joined, sizeof joined, "%s/(unnamed)", path);
    } else {
        const char* base = fd_path(dir);
        size_t length = strlen(base);
        snprintf(joined, sizeof joined, "%s%s%s", base, length && base[length - 1] == '/' ? "" : "/",
                 nameless ? "(unnamed)" : path);
    }
    copy_path(dest, joined);
}

static const char* via_of(int dir, const char* path) { return dir == AT_FDCWD || path[0] == '/' ? "name" : "entry"; }

static void opened(int fd, const char* shown, int flags) {
    if (fd < 0) return;
    fd_own(fd, shown);
    if (flags & (O_WRONLY | O_RDWR)) output_opened = 1;
}

static int shim_open(const char* path, int flags, mode_t mode) {
    replace_with_fifo(path, flags);
    if (fails(K_OPEN)) {
        log_fault(K_OPEN, path, "name");
        errno = EMFILE;
        return -1;
    }
    int fd = real_open(path, flags, mode);
    opened(fd, path, flags);
    return fd;
}

static int shim_openat(int dir, const char* path, int flags, mode_t mode) {
    int nameless = (flags & O_TMPFILE) == O_TMPFILE;
    int beside = nameless || (flags & (O_CREAT | O_EXCL)) == (O_CREAT | O_EXCL);
    if (nameless && no_tmpfile) {
        errno = EOPNOTSUPP;
        return -1;
    }
    if (beside && no_hidden) {
        errno = EACCES;
        return -1;
    }
    char shown[PATH_ROOM];
    at_path(shown, dir, path, flags);
    if (fails(K_OPEN)) {
        log_fault(K_OPEN, shown, via_of(dir, path));
        errno = EMFILE;
        return -1;
    }
    int fd = real_openat(dir, path, flags, mode);
    opened(fd, shown, flags);
    return fd;
}

/* A copy of a descriptor leads to the same file, for the look-ups through
 * its link; it counts as none of the program's own. */
static int shim_fcntl(int fd, int command, int argument) {
    int result = real_fcntl(fd, command, argument);
    if (result >= 0 && (command == F_DUPFD || command == F_DUPFD_CLOEXEC) && fd >= 0 && fd < MAX_FD)
        fd_track(result, fd_paths[fd]);
    return result;
}

static int shim_fchmod(int fd, mode_t mode) {
    if (own_fd(fd) && fails(K_OPEN)) {
        log_fault(K_OPEN, fd_path(fd), "file");
        errno = EPERM;
        return -1;
    }
    return real_fchmod(fd, mode);
}

/* --- Putting the output in place under its name --- */

static int rename_fails(const char* to) {
    if (raise_at_rename) {
        int signal_number = raise_at_rename;
        raise_at_rename = 0;
        raise(signal_number);
    }
    if (!fails(K_RENAME)) return 0;
    log_fault(K_RENAME, to, "entry");
    errno = EXDEV;
    return 1;
}

/* A link under a name that is not hidden puts the output in place: the
 * finished nameless file linked under its final name, when no earlier file
 * was there. */
static int shim_linkat(int from_dir, const char* from, int to_dir, const char* to, int flags) {
    char shown_to[PATH_ROOM];
    at_path(shown_to, to_dir, to, 0);
    if (rename_fails(shown_to)) return -1;
    int result = real_linkat(from_dir, from, to_dir, to, flags);
    const char* base = strrchr(to, '/') ? strrchr(to, '/') + 1 : to;
    if (result == 0 && base[0] != '.') output_placed = 1;
    return result;
}

static int shim_renameat(int from_dir, const char* from, int to_dir, const char* to) {
    char shown_to[PATH_ROOM];
    at_path(shown_to, to_dir, to, 0);
    if (rename_fails(shown_to)) return -1;
    int result = real_renameat(from_dir, from, to_dir, to);
    if (result == 0) output_placed = 1;
    return result;
}

/* --- Transfers --- */

static long long fd_position(int fd) { return (long long)real_lseek(fd, 0, SEEK_CUR); }

/* Decides the fate of one transfer of KIND on FD (shown as FILE) that asks
 * for N bytes at AT: 0 to pass it on, 1 to transfer half of it (and doom
 * the next), -1 to fail. */
static int transfer_fate(int kind, int fd, const char* file, size_t n, long long at) {
    const char* outcome = NULL;
    int fate = 0;
    if (fd_doomed[kind][fd]) {
        counts[kind]++;
        fd_doomed[kind][fd] = fault_persist;
        outcome = "fail";
        fate = -1;
    } else if (fails(kind)) {
        fate = short_transfers && n > 1 ? 1 : -1;
        if (fate == 1) fd_doomed[kind][fd] = 1;
        outcome = fate == 1 ? "short" : "fail";
    }
    if (fate != 0) {
        struct Line line;
        begin_line(&line, kind, outcome, file, "file");
        if (at >= 0) put_number(&line, "at", at);
        put_number(&line, "size", (long long)n);
        end_line(&line);
    }
    return fate;
}

static ssize_t shim_read(int fd, void* data, size_t n) {
    if (!own_fd(fd)) return real_read(fd, data, n);
    switch (transfer_fate(K_READ, fd, fd_path(fd), n, fd_position(fd))) {
        case 1: return real_read(fd, data, n / 2);
        case -1: errno = EIO; return -1;
    }
    return real_read(fd, data, n);
}

static ssize_t shim_pread(int fd, void* data, size_t n, off_t at) {
    if (!own_fd(fd)) return real_pread(fd, data, n, at);
    switch (transfer_fate(K_READ, fd, fd_path(fd), n, at)) {
        case 1: return real_pread(fd, data, n / 2, at);
        case -1: errno = EIO; return -1;
    }
    return real_pread(fd, data, n, at);
}

/* The fate of a write of N bytes to FD: standard output's, a file's, or none. */
static int write_fate(int fd, size_t n) {
    if (fd == STDOUT_FILENO) return transfer_fate(K_PRINT, fd, STANDARD_OUTPUT_NAME, n, -1);
    if (own_fd(fd)) return transfer_fate(K_WRITE, fd, fd_path(fd), n, fd_position(fd));
    return 0;
}

static ssize_t shim_write(int fd, const void* data, size_t n) {
    int fate = write_fate(fd, n);
    switch (fate) {
        case 1: return real_write(fd, data, n / 2);
        case -1: errno = ENOSPC; return -1;
    }
    return real_write(fd, data, n);
}

/* A short writev transfers the pieces that make up the first half of its bytes. */
static ssize_t shim_writev(int fd, const struct iovec* vectors, int count) {
    size_t n = 0;
    for (int i = 0; i < count; ++i) n += vectors[i].iov_len;
    int fate = write_fate(fd, n);
    if (fate == -1) {
        errno = ENOSPC;
        return -1;
    }
    if (fate == 1) {
        struct iovec half[IOV_MAX];
        size_t left = n / 2;
        int used = 0;
        for (int i = 0; i < count && left > 0 && used < IOV_MAX; ++i) {
            half[used] = vectors[i];
            if (half[used].iov_len > left) half[used].iov_len = left;
            left -= half[used].iov_len;
            ++used;
        }
        return used > 0 ? real_writev(fd, half, used) : 0;
    }
    return real_writev(fd, vectors, count);
}

static off_t shim_lseek(int fd, off_t offset, int whence) {
    if (own_fd(fd) && fails(K_SEEK)) {
        struct Line line;
        begin_line(&line, K_SEEK, "fail", fd_path(fd), "file");
        put_number(&line, "offset", (long long)offset);
        end_line(&line);
        errno = EIO;
        return -1;
    }
    return real_lseek(fd, offset, whence);
}

/* A failed close still closes the descriptor, as the kernel's does. */
static int shim_close(int fd) {
    if (!own_fd(fd)) {
        fd_forget(fd);
        return real_close(fd);
    }
    char path[PATH_ROOM];
    copy_path(path, fd_path(fd));
    fd_forget(fd);
    if (fails(K_CLOSE)) {
        real_close(fd);
        log_fault(K_CLOSE, path, "file");
        errno = EIO;
        return -1;
    }
    return real_close(fd);
}

static ssize_t shim_copy_file_range(int in, off64_t* in_at, int out, off64_t* out_at, size_t length,
                                    unsigned int flags) {
    if (no_kernel_copy) {
        errno = EXDEV;
        return -1;
    }
    if (out >= 0 && out < MAX_FD) {
        long long at = in_at ? (long long)*in_at : fd_position(in);
        switch (transfer_fate(K_COPY, out, fd_path(out), length, at)) {
            case 1: return real_copy_file_range(in, in_at, out, out_at, length / 2, flags);
            case -1: errno = EIO; return -1;
        }
    }
    return real_copy_file_range(in, in_at, out, out_at, length, flags);
}

/* --- Directory search --- */

static DIR* shim_opendir(const char* path) {
    if (fails(K_DIR)) {
        log_fault(K_DIR, path, "listing");
        errno = EIO;
        return NULL;
    }
    DIR* dir = real_opendir(path);
    track(dirs, dir, path);
    return dir;
}

static struct dirent* shim_readdir(DIR* dir) {
    if (fails(K_DIR)) {
        log_fault(K_DIR, tracked_path(dirs, dir), "listing");
        errno = EIO;
        return NULL;
    }
    return real_readdir(dir);
}

static int shim_closedir(DIR* dir) {
    untrack(dirs, dir);
    return real_closedir(dir);
}

/* --- Examining files and names --- */

static int stat_fails(const char* file, const char* via) {
    if (!fails(K_STAT)) return 0;
    log_fault(K_STAT, file, via);
    errno = EIO;
    return 1;
}

static int shim_fstat(int fd, struct stat* info) {
    if (own_fd(fd) && stat_fails(fd_path(fd), "file")) return -1;
    return real_fstat(fd, info);
}

/* A name looked up by its path; through a descriptor's link, the open file. */
static int name_fails(const char* path) {
    int linked = descriptor_link(path);
    return linked >= 0 ? stat_fails(fd_path(linked), "file") : stat_fails(path, "name");
}

static int shim_stat(const char* path, struct stat* info) {
    if (name_fails(path)) return -1;
    return real_stat(path, info);
}

static int shim_lstat(const char* path, struct stat* info) {
    if (name_fails(path)) return -1;
    return real_lstat(path, info);
}

static ssize_t shim_readlink(const char* path, char* buffer, size_t size) {
    if (name_fails(path)) return -1;
    return real_readlink(path, buffer, size);
}

static int shim_fstatat(int dir, const char* path, struct stat* info, int flags) {
    char shown[PATH_ROOM];
    at_path(shown, dir, path, 0);
    if (stat_fails(shown, via_of(dir, path))) return -1;
    return real_fstatat(dir, path, info, flags);
}

static int shim_faccessat(int dir, const char* path, int how, int flags) {
    char shown[PATH_ROOM];
    at_path(shown, dir, path, 0);
    if (stat_fails(shown, via_of(dir, path))) return -1;
    return real_faccessat(dir, path, how, flags);
}

/* --- Start and end --- */

typedef void (*host_call)(void);
static int (*set_call)(const char*, host_call);
static host_call (*get_call)(const char*);

static void no_table(const char* what) {
    static const char text[] = "faultshim: the program has no host call named ";
    (void)syscall(SYS_write, STDERR_FILENO, text, sizeof text - 1);
    (void)syscall(SYS_write, STDERR_FILENO, what, strlen(what));
    (void)syscall(SYS_write, STDERR_FILENO, "\n", 1);
    _exit(125);
}

/* Puts STAND_IN in the program's entry NAME; returns what the entry called. */
static host_call stand_in(const char* name, host_call stand_in) {
    host_call earlier = get_call(name);
    if (!earlier || set_call(name, stand_in) != 0) no_table(name);
    return earlier;
}

#define STAND_IN(name) real_##name = (__typeof__(real_##name))stand_in(#name, (host_call)shim_##name)

/* For an entry the host has only on some builds (the kernel's copy, on
 * Linux): stood in for where the program has it. */
#define STAND_IN_WHERE_LISTED(name)                                                              \
    do {                                                                                         \
        host_call earlier = get_call(#name);                                                     \
        if (earlier && set_call(#name, (host_call)shim_##name) == 0) real_##name = (__typeof__(real_##name))earlier; \
    } while (0)

static int setting(const char* name) {
    const char* value = getenv(name);
    return value && strcmp(value, "1") == 0;
}

__attribute__((constructor)) static void shim_start(void) {
    const char* kind = getenv("LUMPFORGE_FAULT_KIND");
    const char* nth = getenv("LUMPFORGE_FAULT_NTH");
    while (kind && *kind && nth) {
        size_t length = strcspn(kind, ",");
        char* end;
        long n = strtol(nth, &end, 10);
        for (int k = 0; k < K_COUNT; ++k)
            if (strlen(kind_names[k]) == length && strncmp(kind, kind_names[k], length) == 0) fault_nth[k] = n;
        kind += length;
        if (*kind == ',') ++kind;
        nth = *end == ',' ? end + 1 : end;
    }
    const char* mode = getenv("LUMPFORGE_FAULT_MODE");
    fault_persist = mode && strcmp(mode, "persist") == 0;
    no_kernel_copy = setting("LUMPFORGE_FAULT_NO_KERNEL_COPY");
    no_tmpfile = setting("LUMPFORGE_FAULT_NO_TMPFILE");
    no_hidden = setting("LUMPFORGE_FAULT_NO_HIDDEN");
    short_transfers = setting("LUMPFORGE_FAULT_SHORT");
    const char* raise_signal = getenv("LUMPFORGE_FAULT_RAISE_AT_RENAME");
    raise_at_rename = raise_signal ? atoi(raise_signal) : 0;
    copy_path(fifo_at_open, getenv("LUMPFORGE_FAULT_FIFO_AT_OPEN"));
    copy_path(log_path, getenv("LUMPFORGE_FAULT_LOG"));
    copy_path(count_path, getenv("LUMPFORGE_FAULT_COUNT_FILE"));
    dl_iterate_phdr(find_executable, NULL);

    set_call = (int (*)(const char*, host_call))dlsym(RTLD_DEFAULT, "host_set_call");
    get_call = (host_call(*)(const char*))dlsym(RTLD_DEFAULT, "host_get_call");
    if (!set_call || !get_call) no_table("host_set_call (the table is not exported)");
    STAND_IN(open);
    STAND_IN(openat);
    STAND_IN(fcntl);
    STAND_IN(fchmod);
    STAND_IN(read);
    STAND_IN(pread);
    STAND_IN(write);
    STAND_IN(writev);
    STAND_IN(lseek);
    STAND_IN(close);
    STAND_IN_WHERE_LISTED(copy_file_range);
    STAND_IN(linkat);
    STAND_IN(renameat);
    STAND_IN(opendir);
    STAND_IN(readdir);
    STAND_IN(closedir);
    STAND_IN(fstat);
    STAND_IN(stat);
    STAND_IN(lstat);
    STAND_IN(fstatat);
    STAND_IN(faccessat);
    STAND_IN(readlink);
}

__attribute__((destructor)) static void shim_end(void) {
    if (!count_path[0]) return;
    struct Line line = {.used = 0};
    for (int k = 0; k < K_COUNT; ++k) {
        put_text(&line, kind_names[k]);
        put_text(&line, " ");
        put_long(&line, counts[k]);
        put_text(&line, "\n");
    }
    append_to_file(count_path, line.text, line.used);
}
