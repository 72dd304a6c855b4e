/* Fault injection for the unchanged lumpforge binary, loaded with LD_PRELOAD.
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
 *   LUMPFORGE_FAULT_NO_KERNEL_COPY=1  copy_file_range always fails with EXDEV, as
 *                               on a host that cannot copy between these files
 *   LUMPFORGE_FAULT_NO_TMPFILE=1  a nameless file (O_TMPFILE) cannot be made
 *                               (EOPNOTSUPP), as on a file system without them
 *   LUMPFORGE_FAULT_NO_HIDDEN=1  neither a nameless nor a new hidden file can be
 *                               made beside the output (EACCES), as in a
 *                               directory the user may not write
 *   LUMPFORGE_FAULT_RAISE_AT_RENAME=N  the first linkat or renameat raises
 *                               signal N just before it does its work
 *   LUMPFORGE_FAULT_FIFO_AT_OPEN=PATH  the first open of PATH for reading
 *                               finds a FIFO in its place (made just before)
 *
 * Paths relative to a directory descriptor are logged joined to the
 * directory's path; a nameless file is logged as "DIR/(unnamed)".  Lines of
 * the rename and print kinds say whether the output was already put in place
 * ("committed" 1 or 0).
 *
 * Only calls made by the program's own code from main on are counted: the
 * return address must lie in the main executable, so the C library's and the
 * C++ runtime's own use of the heap and of streams (stdio buffers,
 * opendir's buffer) is never disturbed.  The C++ runtime may be linked into
 * the executable; what it sets up before main (its exception pool) is left
 * alone too.  The program's files are descriptors of its own host layer, so
 * the descriptor calls are wrapped; the C library's own stdio (the program's
 * reports on standard error) reaches the kernel through hidden aliases,
 * never through these wrappers, so a failure here is always one call that
 * the program itself made.  Descriptor calls count only on descriptors the
 * program opened by name.
 *
 * A failing read, write or kernel copy returns -1 (EIO; ENOSPC for writes).
 * With LUMPFORGE_FAULT_SHORT=1 it fails as a disk going bad does: the call
 * transfers half of what it was asked for, and the next call of the same
 * kind on that file fails.  Log lines of the "short" transfer and of the
 * "fail" that follows are both written.
 *
 * Log line: kind TAB function TAB fields..., see each wrapper.
 */
#define _GNU_SOURCE
#include <dirent.h>
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <link.h>
#include <signal.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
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
static int committed = 0; /* a rename put the output in place */
static int short_transfers = 0;
static char log_path[1024];
static char count_path[1024];
static long counts[K_COUNT];
static uintptr_t exe_lo, exe_hi;
/* Set once the output has been created: a stat before it examines the
 * output name, after it a directory entry. */
static int output_created = 0;

/* --- Bookkeeping without the heap. --- */

#define MAX_TRACKED 64
#define PATH_ROOM 512

struct Tracked {
    const void* handle;
    char path[PATH_ROOM];
};
static struct Tracked dirs[MAX_TRACKED];
static char fd_paths[1024][PATH_ROOM];
static char fd_owned[1024];       /* opened by name by the program */
static char fd_doomed[K_COUNT][1024]; /* the next transfer of that kind fails */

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
    if (fd >= 0 && fd < 1024) copy_path(fd_paths[fd], path);
}

static void fd_own(int fd, const char* path) {
    if (fd < 0 || fd >= 1024) return;
    fd_track(fd, path);
    fd_owned[fd] = 1;
    for (int k = 0; k < K_COUNT; ++k) fd_doomed[k][fd] = 0;
}

static void fd_forget(int fd) {
    if (fd < 0 || fd >= 1024) return;
    fd_paths[fd][0] = '\0';
    fd_owned[fd] = 0;
}

static int own_fd(int fd) { return fd > 2 && fd < 1024 && fd_owned[fd]; }

static const char* fd_path(int fd) { return (fd >= 0 && fd < 1024 && fd_paths[fd][0]) ? fd_paths[fd] : "?"; }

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

/* Writes "kind\tfunction\tfield\t...\n"; the fields are texts, or numbers
 * given as "#" followed by the value in the argument list. */
static void log_fault(int kind, const char* function, const char* format, ...) {
    struct Line line = {.used = 0};
    put_text(&line, kind_names[kind]);
    put_text(&line, "\t");
    put_text(&line, function);
    va_list values;
    va_start(values, format);
    for (const char* f = format; *f; ++f) {
        put_text(&line, "\t");
        if (*f == 's')
            put_text(&line, va_arg(values, const char*));
        else
            put_long(&line, va_arg(values, long long));
    }
    va_end(values);
    line.text[line.used++] = '\n';
    append_to_file(log_path, line.text, line.used);
}

/* --- Which calls count. --- */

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

static int main_started;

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

/* Counts one call of KIND; non-zero when it is to fail. */
static int fails(int kind) {
    long n = ++counts[kind];
    if (fault_nth[kind] <= 0) return 0;
    return fault_persist ? n >= fault_nth[kind] : n == fault_nth[kind];
}

#define CALLER __builtin_return_address(0)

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
    const char* copy = getenv("LUMPFORGE_FAULT_NO_KERNEL_COPY");
    no_kernel_copy = copy && strcmp(copy, "1") == 0;
    const char* tmpfile = getenv("LUMPFORGE_FAULT_NO_TMPFILE");
    no_tmpfile = tmpfile && strcmp(tmpfile, "1") == 0;
    const char* hidden = getenv("LUMPFORGE_FAULT_NO_HIDDEN");
    no_hidden = hidden && strcmp(hidden, "1") == 0;
    const char* raise_signal = getenv("LUMPFORGE_FAULT_RAISE_AT_RENAME");
    raise_at_rename = raise_signal ? atoi(raise_signal) : 0;
    copy_path(fifo_at_open, getenv("LUMPFORGE_FAULT_FIFO_AT_OPEN"));
    const char* partial = getenv("LUMPFORGE_FAULT_SHORT");
    short_transfers = partial && strcmp(partial, "1") == 0;
    copy_path(log_path, getenv("LUMPFORGE_FAULT_LOG"));
    copy_path(count_path, getenv("LUMPFORGE_FAULT_COUNT_FILE"));
    dl_iterate_phdr(find_executable, NULL);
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

/* The next definition of NAME, with the type its header declares. */
#define REAL(name)                                \
    static __typeof__(&name) real_##name;         \
    if (!real_##name) real_##name = (__typeof__(&name))dlsym(RTLD_NEXT, #name)

/* --- Heap --- */

void* malloc(size_t n) {
    if (from_program(CALLER) && fails(K_ALLOC)) {
        log_fault(K_ALLOC, "malloc", "#", (long long)n);
        errno = ENOMEM;
        return NULL;
    }
    return __libc_malloc(n);
}

void* realloc(void* block, size_t n) {
    if (from_program(CALLER) && fails(K_ALLOC)) {
        log_fault(K_ALLOC, "realloc", "#", (long long)n);
        errno = ENOMEM;
        return NULL;
    }
    return __libc_realloc(block, n);
}


/* --- Opening --- */

static void replace_with_fifo(const char* path, int flags) {
    if (!fifo_at_open[0] || (flags & O_ACCMODE) != O_RDONLY || strcmp(path, fifo_at_open) != 0) return;
    fifo_at_open[0] = '\0';
    unlink(path);
    mkfifo(path, 0644);
}

static int open_fd(const char* function, int (*real)(const char*, int, ...), const char* path, int flags,
                   mode_t mode, const void* caller) {
    if (!from_program(caller)) return real(path, flags, mode);
    replace_with_fifo(path, flags);
    if (fails(K_OPEN)) {
        log_fault(K_OPEN, function, "s#", path, (long long)flags);
        errno = EMFILE;
        return -1;
    }
    int fd = real(path, flags, mode);
    if (fd >= 0) {
        fd_own(fd, path);
        if (flags & (O_WRONLY | O_RDWR)) output_created = 1;
    }
    return fd;
}

int open(const char* path, int flags, ...) {
    REAL(open);
    mode_t mode = 0;
    if (flags & (O_CREAT | O_TMPFILE)) {
        va_list values;
        va_start(values, flags);
        mode = (mode_t)va_arg(values, int);
        va_end(values);
    }
    return open_fd("open", real_open, path, flags, mode, CALLER);
}

int open64(const char* path, int flags, ...) {
    REAL(open64);
    mode_t mode = 0;
    if (flags & (O_CREAT | O_TMPFILE)) {
        va_list values;
        va_start(values, flags);
        mode = (mode_t)va_arg(values, int);
        va_end(values);
    }
    return open_fd("open64", real_open64, path, flags, mode, CALLER);
}

int fchmod(int fd, mode_t mode) {
    REAL(fchmod);
    if (from_program(CALLER) && fails(K_OPEN)) {
        log_fault(K_OPEN, "fchmod", "s#", fd_path(fd), (long long)mode);
        errno = EPERM;
        return -1;
    }
    return real_fchmod(fd, mode);
}

/* --- Descriptors --- */

/* PATH as the program reached it: joined to the path of DIR when relative
 * to a descriptor; a nameless file in a directory is DIR/(unnamed). */
static void at_path(char* dest, int dir, const char* path, int flags) {
    const char* name = (flags & O_TMPFILE) == O_TMPFILE ? "(unnamed)" : path;
    if (dir == AT_FDCWD || path[0] == '/') {
        if ((flags & O_TMPFILE) == O_TMPFILE) {
            char joined[PATH_ROOM * 2];
            snprintf(joined, sizeof joined, "%s/%s", path, name);
            copy_path(dest, joined);
        } else {
            copy_path(dest, path);
        }
        return;
    }
    char joined[PATH_ROOM * 2];
    snprintf(joined, sizeof joined, "%s/%s", fd_path(dir), name);
    copy_path(dest, joined);
}

int openat(int dir, const char* path, int flags, ...) {
    REAL(openat);
    mode_t mode = 0;
    if (flags & (O_CREAT | O_TMPFILE)) {
        va_list values;
        va_start(values, flags);
        mode = (mode_t)va_arg(values, int);
        va_end(values);
    }
    if (!from_program(CALLER)) return real_openat(dir, path, flags, mode);
    int nameless = (flags & O_TMPFILE) == O_TMPFILE;
    int hidden = nameless || (flags & (O_CREAT | O_EXCL)) == (O_CREAT | O_EXCL);
    if (nameless && no_tmpfile) {
        errno = EOPNOTSUPP;
        return -1;
    }
    if (hidden && no_hidden) {
        errno = EACCES;
        return -1;
    }
    char shown[PATH_ROOM];
    at_path(shown, dir, path, flags);
    if (fails(K_OPEN)) {
        log_fault(K_OPEN, "openat", "s#", shown, (long long)flags);
        errno = EMFILE;
        return -1;
    }
    int fd = real_openat(dir, path, flags, mode);
    if (fd >= 0) {
        fd_own(fd, shown);
        if (flags & (O_WRONLY | O_RDWR)) output_created = 1;
    }
    return fd;
}

/* --- Putting the output in place under its name --- */

static int rename_fails(const char* function, const char* from, const char* to, const void* caller) {
    if (!from_program(caller)) return 0;
    if (raise_at_rename) {
        int signal_number = raise_at_rename;
        raise_at_rename = 0;
        raise(signal_number);
    }
    if (!fails(K_RENAME)) return 0;
    log_fault(K_RENAME, function, "ss#", from, to, (long long)committed);
    errno = EXDEV;
    return 1;
}

int linkat(int from_dir, const char* from, int to_dir, const char* to, int flags) {
    REAL(linkat);
    char shown_from[PATH_ROOM], shown_to[PATH_ROOM];
    at_path(shown_from, from_dir, from, 0);
    at_path(shown_to, to_dir, to, 0);
    if (rename_fails("linkat", shown_from, shown_to, CALLER)) return -1;
    return real_linkat(from_dir, from, to_dir, to, flags);
}

int renameat(int from_dir, const char* from, int to_dir, const char* to) {
    REAL(renameat);
    char shown_from[PATH_ROOM], shown_to[PATH_ROOM];
    at_path(shown_from, from_dir, from, 0);
    at_path(shown_to, to_dir, to, 0);
    int from_program_call = from_program(CALLER);
    if (rename_fails("renameat", shown_from, shown_to, CALLER)) return -1;
    int result = real_renameat(from_dir, from, to_dir, to);
    if (result == 0 && from_program_call) committed = 1;
    return result;
}

int rename(const char* from, const char* to) {
    REAL(rename);
    int from_program_call = from_program(CALLER);
    if (rename_fails("rename", from, to, CALLER)) return -1;
    int result = real_rename(from, to);
    if (result == 0 && from_program_call) committed = 1;
    return result;
}

static long long fd_position(int fd) {
    REAL(lseek);
    return (long long)real_lseek(fd, 0, SEEK_CUR);
}

/* Decides the fate of one transfer of KIND on FD that asks for N bytes:
 * 0 to pass it on, 1 to transfer half of it (and doom the next), -1 to fail. */
static int transfer_fate(int kind, int fd, size_t n, const char* function, long long at) {
    if (fd_doomed[kind][fd]) {
        counts[kind]++;
        fd_doomed[kind][fd] = fault_persist;
        log_fault(kind, function, "ss##", "fail", fd_path(fd), at, (long long)n);
        return -1;
    }
    if (!fails(kind)) return 0;
    if (short_transfers && n > 1) {
        fd_doomed[kind][fd] = 1;
        log_fault(kind, function, "ss##", "short", fd_path(fd), at, (long long)n);
        return 1;
    }
    log_fault(kind, function, "ss##", "fail", fd_path(fd), at, (long long)n);
    return -1;
}

ssize_t read(int fd, void* data, size_t n) {
    REAL(read);
    if (!(from_program(CALLER) && own_fd(fd))) return real_read(fd, data, n);
    switch (transfer_fate(K_READ, fd, n, "read", fd_position(fd))) {
        case 1: return real_read(fd, data, n / 2);
        case -1: errno = EIO; return -1;
    }
    return real_read(fd, data, n);
}

static ssize_t read_at(const char* function, ssize_t (*real)(int, void*, size_t, off_t), int fd, void* data,
                       size_t n, off_t at, const void* caller) {
    if (!(from_program(caller) && own_fd(fd))) return real(fd, data, n, at);
    switch (transfer_fate(K_READ, fd, n, function, at)) {
        case 1: return real(fd, data, n / 2, at);
        case -1: errno = EIO; return -1;
    }
    return real(fd, data, n, at);
}

ssize_t pread(int fd, void* data, size_t n, off_t at) {
    REAL(pread);
    return read_at("pread", real_pread, fd, data, n, at, CALLER);
}

ssize_t pread64(int fd, void* data, size_t n, off64_t at) {
    REAL(pread64);
    return read_at("pread64", real_pread64, fd, data, n, at, CALLER);
}

/* A write to standard output: its fate, logged with whether the output was
 * already in place. */
static int print_fate(size_t n) {
    if (fd_doomed[K_PRINT][STDOUT_FILENO]) {
        counts[K_PRINT]++;
        fd_doomed[K_PRINT][STDOUT_FILENO] = fault_persist;
        log_fault(K_PRINT, "write", "s##", "fail", (long long)n, (long long)committed);
        return -1;
    }
    if (!fails(K_PRINT)) return 0;
    if (short_transfers && n > 1) {
        fd_doomed[K_PRINT][STDOUT_FILENO] = 1;
        log_fault(K_PRINT, "write", "s##", "short", (long long)n, (long long)committed);
        return 1;
    }
    log_fault(K_PRINT, "write", "s##", "fail", (long long)n, (long long)committed);
    return -1;
}

ssize_t write(int fd, const void* data, size_t n) {
    REAL(write);
    if (fd == STDOUT_FILENO && from_program(CALLER)) {
        switch (print_fate(n)) {
            case 1: return real_write(fd, data, n / 2);
            case -1: errno = ENOSPC; return -1;
        }
        return real_write(fd, data, n);
    }
    if (!(from_program(CALLER) && own_fd(fd))) return real_write(fd, data, n);
    switch (transfer_fate(K_WRITE, fd, n, "write", fd_position(fd))) {
        case 1: return real_write(fd, data, n / 2);
        case -1: errno = ENOSPC; return -1;
    }
    return real_write(fd, data, n);
}

static ssize_t write_at(const char* function, ssize_t (*real)(int, const void*, size_t, off_t), int fd,
                        const void* data, size_t n, off_t at, const void* caller) {
    if (!(from_program(caller) && own_fd(fd))) return real(fd, data, n, at);
    switch (transfer_fate(K_WRITE, fd, n, function, at)) {
        case 1: return real(fd, data, n / 2, at);
        case -1: errno = ENOSPC; return -1;
    }
    return real(fd, data, n, at);
}

ssize_t pwrite(int fd, const void* data, size_t n, off_t at) {
    REAL(pwrite);
    return write_at("pwrite", real_pwrite, fd, data, n, at, CALLER);
}

ssize_t pwrite64(int fd, const void* data, size_t n, off64_t at) {
    REAL(pwrite64);
    return write_at("pwrite64", real_pwrite64, fd, data, n, at, CALLER);
}

static int lseek_fails(const char* function, int fd, long long offset, int whence, const void* caller) {
    if (!(from_program(caller) && own_fd(fd) && fails(K_SEEK))) return 0;
    log_fault(K_SEEK, function, "s##", fd_path(fd), offset, (long long)whence);
    errno = EIO;
    return 1;
}

off_t lseek(int fd, off_t offset, int whence) {
    REAL(lseek);
    if (lseek_fails("lseek", fd, offset, whence, CALLER)) return -1;
    return real_lseek(fd, offset, whence);
}

off64_t lseek64(int fd, off64_t offset, int whence) {
    REAL(lseek64);
    if (lseek_fails("lseek64", fd, offset, whence, CALLER)) return -1;
    return real_lseek64(fd, offset, whence);
}

static int fstat_fails(const char* function, int fd, const void* caller) {
    if (!(from_program(caller) && own_fd(fd) && fails(K_STAT))) return 0;
    log_fault(K_STAT, function, "s#", fd_path(fd), (long long)output_created);
    errno = EIO;
    return 1;
}

int fstat(int fd, struct stat* info) {
    REAL(fstat);
    if (fstat_fails("fstat", fd, CALLER)) return -1;
    return real_fstat(fd, info);
}

int fstat64(int fd, struct stat64* info) {
    REAL(fstat64);
    if (fstat_fails("fstat64", fd, CALLER)) return -1;
    return real_fstat64(fd, info);
}

/* The descriptor is closed; the report says the close failed. */
int close(int fd) {
    REAL(close);
    if (!(from_program(CALLER) && own_fd(fd))) return real_close(fd);
    char path[PATH_ROOM];
    copy_path(path, fd_path(fd));
    fd_forget(fd);
    if (fails(K_CLOSE)) {
        real_close(fd);
        log_fault(K_CLOSE, "close", "s", path);
        errno = EIO;
        return -1;
    }
    return real_close(fd);
}

/* --- Copies inside the kernel --- */

ssize_t copy_file_range(int in, off64_t* in_at, int out, off64_t* out_at, size_t length, unsigned int flags) {
    REAL(copy_file_range);
    if (!from_program(CALLER)) return real_copy_file_range(in, in_at, out, out_at, length, flags);
    if (no_kernel_copy) {
        errno = EXDEV;
        return -1;
    }
    if (out >= 0 && out < 1024) {
        long long at = in_at ? (long long)*in_at : fd_position(in);
        switch (transfer_fate(K_COPY, out, length, "copy_file_range", at)) {
            case 1: return real_copy_file_range(in, in_at, out, out_at, length / 2, flags);
            case -1: errno = EIO; return -1;
        }
    }
    return real_copy_file_range(in, in_at, out, out_at, length, flags);
}

/* --- Directory search --- */

DIR* opendir(const char* path) {
    REAL(opendir);
    if (from_program(CALLER) && fails(K_DIR)) {
        log_fault(K_DIR, "opendir", "s", path);
        errno = EIO;
        return NULL;
    }
    DIR* dir = real_opendir(path);
    if (dir && from_program(CALLER)) track(dirs, dir, path);
    return dir;
}

struct dirent* readdir(DIR* dir) {
    REAL(readdir);
    if (from_program(CALLER) && fails(K_DIR)) {
        log_fault(K_DIR, "readdir", "s", tracked_path(dirs, dir));
        errno = EIO;
        return NULL;
    }
    return real_readdir(dir);
}

struct dirent64* readdir64(DIR* dir) {
    REAL(readdir64);
    if (from_program(CALLER) && fails(K_DIR)) {
        log_fault(K_DIR, "readdir64", "s", tracked_path(dirs, dir));
        errno = EIO;
        return NULL;
    }
    return real_readdir64(dir);
}

int closedir(DIR* dir) {
    REAL(closedir);
    untrack(dirs, dir);
    return real_closedir(dir);
}

/* --- Examining names --- */

static int stat_fails(const char* function, const char* path, const void* caller) {
    if (!(from_program(caller) && fails(K_STAT))) return 0;
    log_fault(K_STAT, function, "s#", path, (long long)output_created);
    errno = EIO;
    return 1;
}

int stat(const char* path, struct stat* info) {
    REAL(stat);
    if (stat_fails("stat", path, CALLER)) return -1;
    return real_stat(path, info);
}

int stat64(const char* path, struct stat64* info) {
    REAL(stat64);
    if (stat_fails("stat64", path, CALLER)) return -1;
    return real_stat64(path, info);
}

int lstat(const char* path, struct stat* info) {
    REAL(lstat);
    if (stat_fails("lstat", path, CALLER)) return -1;
    return real_lstat(path, info);
}

int lstat64(const char* path, struct stat64* info) {
    REAL(lstat64);
    if (stat_fails("lstat64", path, CALLER)) return -1;
    return real_lstat64(path, info);
}

int fstatat(int dir, const char* path, struct stat* info, int flags) {
    REAL(fstatat);
    char shown[PATH_ROOM];
    at_path(shown, dir, path, 0);
    if (stat_fails("fstatat", shown, CALLER)) return -1;
    return real_fstatat(dir, path, info, flags);
}

int fstatat64(int dir, const char* path, struct stat64* info, int flags) {
    REAL(fstatat64);
    char shown[PATH_ROOM];
    at_path(shown, dir, path, 0);
    if (stat_fails("fstatat64", shown, CALLER)) return -1;
    return real_fstatat64(dir, path, info, flags);
}

int faccessat(int dir, const char* path, int how, int flags) {
    REAL(faccessat);
    char shown[PATH_ROOM];
    at_path(shown, dir, path, 0);
    if (stat_fails("faccessat", shown, CALLER)) return -1;
    return real_faccessat(dir, path, how, flags);
}

int access(const char* path, int how) {
    REAL(access);
    if (stat_fails("access", path, CALLER)) return -1;
    return real_access(path, how);
}

ssize_t readlink(const char* path, char* buffer, size_t size) {
    REAL(readlink);
    if (stat_fails("readlink", path, CALLER)) return -1;
    return real_readlink(path, buffer, size);
}
