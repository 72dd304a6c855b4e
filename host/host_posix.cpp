// Host layer for POSIX hosts (Linux, macOS).
#include "host/host.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <vector>

namespace {

constexpr char CTRL_Z = 0x1a;
constexpr char CARRIAGE_RETURN = 0x0d;
constexpr mode_t PLAIN_CREATE_MODE = 0666;
constexpr int MAX_LINK_DEPTH = 40;  // as the kernel's own limit on link chains
// The hidden file's name keeps this much of the output's, so that it stays
// within the host's limit on a name whatever the output is called.
constexpr size_t HIDDEN_STEM_MAX = 64;

// Output is gathered into large writes: every write to a file costs the
// host a fixed amount (times, journal), whatever its size.  Copies of at
// least this size may go through the kernel instead (host_copy_items).
constexpr size_t OUTPUT_BUFFER_SIZE = size_t{1} << 20;
constexpr unsigned long long KERNEL_COPY_MIN = OUTPUT_BUFFER_SIZE;

// Inputs keep one window of the file.  Reads of records (headers, directory
// entries) are served from it; a larger read that misses it is data and goes
// straight to the caller, so the window over a directory survives the
// copying of the entries between its records.
constexpr size_t INPUT_BUFFER_SIZE = size_t{64} << 10;
constexpr size_t RECORD_READ_MAX = 64;

// The kernel's copy between the page cache and a program runs at a fifth of
// its speed on some CPUs (AMD's string moves) when the destination lies 1 to
// 31 bytes past the source, counted within a span of 4 KiB; a WAD's data
// begin at byte 12, so copying a file into place meets that case.  An
// output's buffer therefore starts on a cache line and is written in whole
// pages, so that the two ends of its writes differ by whole lines; a read
// into the buffer that would meet the case reads SHORT_COPY_DISTANCE (a
// line, more than the distances measured) further on, into spare room after
// the buffer, and its bytes then move down into place, which costs far less.
constexpr size_t CACHE_LINE_SIZE = 64;
constexpr uintptr_t COPY_ALIAS_SPAN = 4096;
constexpr uintptr_t SHORT_COPY_DISTANCE = 64;

long long host_page_size() {
    static const long long page = sysconf(_SC_PAGESIZE) > 0 ? sysconf(_SC_PAGESIZE) : 4096;
    return page;
}

// DOS programs and response files write "\" between directories.
std::string host_path(const char* name) {
    std::string path(name);
    std::replace(path.begin(), path.end(), '\\', '/');
    return path;
}

}  // namespace

struct HostFile {
    int fd;
    bool writing;
    bool text;        // carriage returns dropped, data ended at the first Ctrl-Z
    bool positional;  // reads at `position` with pread; false for pipes
    bool no_kernel_copy;  // the kernel refused to copy from it to an output
    bool eof;
    int failure;      // errno of the first failed transfer, 0 if none
    bool text_ended;  // the Ctrl-Z has been seen
    long long position;  // of the next byte the caller reads or writes
    // Reading: bytes [window_start, window_start + length) of the file.
    // Writing: bytes that belong before `position`, not yet written.
    char* buffer;
    size_t buffer_size;  // an output's buffer has room after it for a shifted read
    char* storage;       // the allocation that holds the buffer
    long long window_start;
    size_t length;
    unsigned long long id;  // tells streams apart after one is closed
    // Writing: a copy read more of its source than it took; those bytes
    // stand after `length` in the buffer, or in the file after `position`,
    // and are taken by a copy that goes on from there.
    unsigned long long ahead_source;  // id of that source, 0 for none
    long long ahead_offset;           // their place in the source
    size_t ahead_length;
    bool ahead_in_file;
    // Writing: where the last copy into it ended, to tell a sequential run.
    unsigned long long last_source;
    long long last_end;
    // Writing: the descriptor's own position lags after a copy in the kernel;
    // the end of what the caller wrote, and of what stands in the file.
    bool fd_behind;
    long long high_water;
    long long written_end;
};

namespace {

int flush(HostFile* file);

// Streams open for writing.  Every way out through exit() writes out what
// they hold, as the standard streams' exit processing does.
std::vector<HostFile*> open_writers;

void flush_open_writers() {
    for (HostFile* file : open_writers) flush(file);
}

// Allocations here go through the program's own heap report: an exhausted
// heap ends the run with its message instead of passing for a failed open.
HostFile* new_host_file(int fd, bool writing, bool text) {
    size_t size = writing ? OUTPUT_BUFFER_SIZE : INPUT_BUFFER_SIZE;
    size_t spare = writing ? CACHE_LINE_SIZE + SHORT_COPY_DISTANCE : 0;
    char* storage = new char[size + spare];
    char* buffer = storage;
    if (writing) buffer += (CACHE_LINE_SIZE - reinterpret_cast<uintptr_t>(storage) % CACHE_LINE_SIZE) % CACHE_LINE_SIZE;
    static unsigned long long next_id = 0;
    HostFile* file = new HostFile{fd, writing, text, !text, false, false, 0, false, 0, buffer, size, storage, 0, 0,
                                  ++next_id, 0, 0, 0, false, 0, 0, false, 0, 0};
    if (writing) {
        static bool registered = false;
        if (!registered) {
            registered = true;
            atexit(flush_open_writers);
        }
        open_writers.push_back(file);
    }
    return file;
}

// A stream that failed once fails every later transfer (and an output its
// close) with the first reason: output that could not be written is lost,
// and a read that failed is reported, never quietly tried again.
void fail_stream(HostFile* file) {
    if (file->failure == 0) file->failure = errno != 0 ? errno : EIO;
}

bool stream_failed(const HostFile* file) {
    if (file->failure == 0) return false;
    errno = file->failure;
    return true;
}

// False, with errno, when FILE cannot transfer in that direction now: it was
// opened for the other one, or it failed before.
bool ready_for(HostFile* file, bool writing) {
    if (file->writing != writing) {
        errno = EBADF;
        fail_stream(file);
        return false;
    }
    return !stream_failed(file);
}

// Writes all of DATA at the descriptor's position; the bytes written.
size_t write_all(int fd, const char* data, size_t n) {
    size_t done = 0;
    while (done < n) {
        ssize_t wrote = write(fd, data + done, n - done);
        if (wrote < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (wrote == 0) {
            errno = EIO;
            break;
        }
        done += static_cast<size_t>(wrote);
    }
    return done;
}

// Writes the first COUNT buffered bytes and keeps the rest at the buffer's
// start; 0, or -1 with the stream failed.
int write_buffered(HostFile* file, size_t count) {
    if (!file->writing) return 0;
    if (!file->ahead_in_file) file->ahead_length = 0;
    if (stream_failed(file)) return -1;
    if (count == 0) return 0;
    size_t kept = file->length - count;
    long long at = file->position - static_cast<long long>(file->length);
    file->length = kept;
    if (file->fd_behind && lseek(file->fd, at, SEEK_SET) < 0) {
        fail_stream(file);
        return -1;
    }
    file->fd_behind = false;
    file->written_end = std::max(file->written_end, at + static_cast<long long>(count));
    if (write_all(file->fd, file->buffer, count) != count) {
        fail_stream(file);
        return -1;
    }
    memmove(file->buffer, file->buffer + count, kept);
    return 0;
}

int flush(HostFile* file) { return write_buffered(file, file->length); }

// Makes room in a full buffer: writes it up to the last page boundary of
// the file that it reaches, so that every later write starts on a page and
// from the start of a line.
int flush_whole_pages(HostFile* file) {
    long long end = file->position;
    long long boundary = end - end % host_page_size();
    long long start = end - static_cast<long long>(file->length);
    if (boundary <= start) return flush(file);
    return write_buffered(file, static_cast<size_t>(boundary - start));
}

// Reads raw bytes at the stream's position (or the descriptor's, for a pipe).
ssize_t raw_read(HostFile* file, char* data, size_t n, long long at) {
    for (;;) {
        ssize_t got = file->positional ? pread(file->fd, data, n, at) : read(file->fd, data, n);
        if (got >= 0) return got;
        if (errno == EINTR) continue;
        if (errno == ESPIPE && file->positional) {
            file->positional = false;
            continue;
        }
        return -1;
    }
}

// Fills the window from the stream's position.  The bytes now in it, 0 at
// the end of the data, -1 on failure.
ssize_t fill(HostFile* file) {
    file->window_start = file->position;
    file->length = 0;
    for (;;) {
        if (file->text_ended) return 0;
        ssize_t got = raw_read(file, file->buffer, file->buffer_size, file->position);
        if (got <= 0) return got;
        if (!file->text) {
            file->length = static_cast<size_t>(got);
            return got;
        }
        size_t kept = 0;
        for (ssize_t i = 0; i < got; ++i) {
            if (file->buffer[i] == CTRL_Z) {
                file->text_ended = true;
                break;
            }
            if (file->buffer[i] != CARRIAGE_RETURN) file->buffer[kept++] = file->buffer[i];
        }
        // A piece of nothing but carriage returns is not the end of the data.
        if (kept > 0 || file->text_ended) {
            file->length = kept;
            return static_cast<ssize_t>(kept);
        }
    }
}

// Bytes of the window from the stream's position on.
size_t in_window(const HostFile* file) {
    if (file->writing || file->position < file->window_start) return 0;
    long long offset = file->position - file->window_start;
    return offset < static_cast<long long>(file->length) ? file->length - static_cast<size_t>(offset) : 0;
}

const char* window_at_position(const HostFile* file) {
    return file->buffer + (file->position - file->window_start);
}

}  // namespace

HostFile* host_open(const char* name, const char* mode) {
    std::string path = host_path(name);
    int fd;
    bool writing = false, text = false;
    if (strcmp(mode, "rb") == 0) {
        fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    } else if (strcmp(mode, "rt") == 0) {
        fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        text = true;
    } else if (strcmp(mode, "wb") == 0) {
        fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, PLAIN_CREATE_MODE);
        writing = true;
    } else {
        errno = EINVAL;
        return nullptr;
    }
    if (fd < 0) return nullptr;
    return new_host_file(fd, writing, text);
}

int host_close(HostFile* file) {
    if (file->writing)
        open_writers.erase(std::remove(open_writers.begin(), open_writers.end(), file), open_writers.end());
    int status = flush(file);
    int reason = errno;
    // Bytes a copy read ahead past what the caller finally wrote go.
    long long end = std::max(file->high_water, file->position);
    if (status == 0 && file->writing && file->written_end > end && ftruncate(file->fd, end) != 0) {
        status = -1;
        reason = errno;
    }
    if (close(file->fd) != 0 && status == 0) {
        status = -1;
        reason = errno;
    }
    delete[] file->storage;
    delete file;
    errno = reason;
    return status;
}

size_t host_read(HostFile* file, void* data, size_t n) {
    char* out = static_cast<char*>(data);
    if (!ready_for(file, false)) return 0;
    size_t done = 0;
    while (done < n) {
        if (size_t ready = in_window(file)) {
            size_t take = std::min(ready, n - done);
            memcpy(out + done, window_at_position(file), take);
            file->position += static_cast<long long>(take);
            done += take;
            continue;
        }
        ssize_t got;
        if (!file->text && n - done > RECORD_READ_MAX) {
            got = raw_read(file, out + done, n - done, file->position);
            if (got > 0) {
                file->position += got;
                done += static_cast<size_t>(got);
                continue;
            }
        } else {
            got = fill(file);
            if (got > 0) continue;
        }
        if (got < 0)
            fail_stream(file);
        else
            file->eof = true;
        break;
    }
    return done;
}

size_t host_write(HostFile* file, const void* data, size_t n) {
    const char* in = static_cast<const char*>(data);
    if (!ready_for(file, true)) return 0;
    file->ahead_length = 0;
    file->ahead_in_file = false;
    size_t done = 0;
    while (done < n) {
        if (file->length == file->buffer_size && flush_whole_pages(file) != 0) break;
        if (file->length == 0 && n - done >= file->buffer_size) {
            if (file->fd_behind && lseek(file->fd, file->position, SEEK_SET) < 0) {
                fail_stream(file);
                break;
            }
            file->fd_behind = false;
            size_t wrote = write_all(file->fd, in + done, n - done);
            file->written_end = std::max(file->written_end, file->position + static_cast<long long>(wrote));
            file->position += static_cast<long long>(wrote);
            done += wrote;
            if (done < n) fail_stream(file);
            break;
        }
        size_t take = std::min(file->buffer_size - file->length, n - done);
        memcpy(file->buffer + file->length, in + done, take);
        file->length += take;
        file->position += static_cast<long long>(take);
        done += take;
    }
    return done;
}

int host_seek(HostFile* file, long long offset, int origin) {
    long long base;
    if (origin == SEEK_SET) {
        base = 0;
    } else if (origin == SEEK_CUR) {
        base = file->position;
    } else if (origin == SEEK_END) {
        struct stat info;
        if (flush(file) != 0 || fstat(file->fd, &info) != 0) return -1;
        base = static_cast<long long>(info.st_size);
    } else {
        errno = EINVAL;
        return -1;
    }
    long long target = base + offset;
    if (target < 0) {
        errno = EINVAL;
        return -1;
    }
    if (file->text && target != file->position) {
        errno = ESPIPE;
        return -1;
    }
    if (file->writing) {
        file->high_water = std::max(file->high_water, file->position);
        file->ahead_length = 0;
        file->ahead_in_file = false;
    }
    if (file->writing || !file->positional) {
        if (flush(file) != 0 || lseek(file->fd, target, SEEK_SET) < 0) return -1;
        if (!file->writing) file->length = 0;
        file->fd_behind = false;
    }
    file->position = target;
    file->eof = false;
    return 0;
}

long long host_tell(HostFile* file) { return file->position; }

int host_eof(HostFile* file) { return file->eof ? 1 : 0; }

char* host_gets(char* line, int size, HostFile* file) {
    if (!ready_for(file, false)) return nullptr;
    int stored = 0;
    while (stored < size - 1) {
        size_t ready = in_window(file);
        if (ready == 0) {
            ssize_t got = fill(file);
            if (got < 0) {
                fail_stream(file);
                return nullptr;
            }
            if (got == 0) {
                file->eof = true;
                break;
            }
            continue;
        }
        const char* at = window_at_position(file);
        size_t take = std::min(ready, static_cast<size_t>(size - 1 - stored));
        const void* newline = memchr(at, '\n', take);
        if (newline != nullptr) take = static_cast<size_t>(static_cast<const char*>(newline) - at) + 1;
        memcpy(line + stored, at, take);
        stored += static_cast<int>(take);
        file->position += static_cast<long long>(take);
        if (newline != nullptr) break;
    }
    if (stored == 0) return nullptr;
    line[stored] = '\0';
    return line;
}

namespace {

// Copies whole items inside the kernel, from the source's position to the
// output's, after what the output's buffer holds.  Like the buffered copy,
// a copy that goes on where the last one ended copies ahead, into the file;
// the next copy from there takes those bytes without moving them again.
size_t kernel_copy_items(HostFile* source, HostFile* dest, size_t size, size_t count, bool sequential) {
#ifdef __linux__
    size_t need = size * count;
    long long start = source->position;
    size_t got = 0;
    if (dest->ahead_in_file && dest->ahead_source == source->id && dest->ahead_offset == start)
        got = dest->ahead_length;
    dest->ahead_source = 0;
    dest->ahead_length = 0;
    dest->ahead_in_file = false;
    if (got < need) {
        if (flush(dest) != 0) return 0;
        size_t ask = sequential ? std::max(need - got, static_cast<size_t>(KERNEL_COPY_MIN)) : need - got;
        loff_t in_at = start + static_cast<loff_t>(got);
        loff_t out_at = dest->position + static_cast<loff_t>(got);
        for (size_t copied = 0; copied < ask;) {
            ssize_t moved = copy_file_range(source->fd, &in_at, dest->fd, &out_at, ask - copied, 0);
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
        dest->ahead_source = source->id;
        dest->ahead_offset = source->position;
        dest->ahead_length = got - length;
        dest->ahead_in_file = true;
    }
    dest->last_source = source->id;
    dest->last_end = source->position;
    return length / size;
#else
    (void)source, (void)dest, (void)size, (void)count, (void)sequential;
    return 0;
#endif
}

// Reads whole items straight into the output's buffer, so that each byte is
// copied once on its way.  A copy that goes on where the last one into this
// output ended reads ahead as far as the buffer has room, so that a WAD's
// entries, which lie one after another, cost a read per buffer and not one
// each.  Stops at the first item it cannot read whole, with the source at
// that item's start; a failed read is the source's failure, for the caller's
// read of that item to report.
size_t buffered_copy_items(HostFile* source, HostFile* dest, size_t size, size_t count) {
    if (size > dest->buffer_size) return 0;
    size_t done = 0;
    while (done < count) {
        if (dest->buffer_size - dest->length < size && flush_whole_pages(dest) != 0) break;
        size_t room = dest->buffer_size - dest->length;
        size_t need = std::min(room / size, count - done) * size;
        char* at = dest->buffer + dest->length;
        long long start = source->position;

        size_t got = 0;
        bool ahead = !dest->ahead_in_file && dest->ahead_source == source->id && dest->ahead_offset == start;
        if (ahead) got = std::min(dest->ahead_length, room);
        dest->ahead_source = 0;
        dest->ahead_length = 0;
        if (got < need) {
            if (source->positional && !source->text && in_window(source) == 0) {
                bool sequential = ahead || (dest->last_source == source->id && dest->last_end == start);
                size_t ask = (sequential ? room : need) - got;
                long long from = start + static_cast<long long>(got);
                char* into = at + got;
                // The spare room after the buffer takes the shift.
                uintptr_t past = (reinterpret_cast<uintptr_t>(into) - static_cast<uintptr_t>(from)) % COPY_ALIAS_SPAN;
                size_t shift = past != 0 && past < SHORT_COPY_DISTANCE ? SHORT_COPY_DISTANCE : 0;
                ssize_t read = raw_read(source, into + shift, ask, from);
                if (read < 0) {
                    fail_stream(source);
                } else {
                    if (shift != 0) memmove(into, into + shift, static_cast<size_t>(read));
                    got += static_cast<size_t>(read);
                }
            } else {
                source->position = start + static_cast<long long>(got);
                got += host_read(source, at + got, need - got);
            }
        }

        size_t length = std::min(got, need) / size * size;
        source->position = start + static_cast<long long>(length);
        dest->length += length;
        dest->position += static_cast<long long>(length);
        dest->ahead_in_file = false;
        if (got > length) {
            dest->ahead_source = source->id;
            dest->ahead_offset = source->position;
            dest->ahead_length = got - length;
        }
        dest->last_source = source->id;
        dest->last_end = source->position;
        done += length / size;
        if (length < need) break;
    }
    return done;
}

}  // namespace

size_t host_copy_items(HostFile* source, HostFile* dest, size_t size, size_t count) {
    if (source->writing || !dest->writing || stream_failed(dest)) return 0;
    // Whole pages move inside the kernel only when source and output stand
    // at the same offset within a page; otherwise every page would be
    // written across two, which costs more than copying it once here.  A
    // small copy gains only when it goes on from the last one, which copied
    // its bytes ahead.
    const long long page = host_page_size();
    unsigned long long total = static_cast<unsigned long long>(size) * count;
    bool sequential = dest->last_source == source->id && dest->last_end == source->position;
    if (!source->text && source->positional && !source->no_kernel_copy &&
        (source->position - dest->position) % page == 0 &&
        (total >= KERNEL_COPY_MIN || sequential)) {
        size_t done = kernel_copy_items(source, dest, size, count, sequential);
        if (done > 0 || stream_failed(dest)) return done;
    }
    return buffered_copy_items(source, dest, size, count);
}

namespace {

// --- Outputs in progress, and their removal on every way out. ---

// Hidden files not yet put in place.  A signal handler walks this list, so
// it is changed only with the ending signals blocked.
std::vector<char*> unfinished_outputs;
const int ENDING_SIGNALS[] = {SIGINT, SIGTERM, SIGHUP, SIGPIPE};

// Identities of the files that outputs of this run will replace; the search
// reports them so that an output is never read as an input.
struct FileIdentity {
    dev_t dev;
    ino_t ino;
};
std::vector<FileIdentity> replaced_files;

class EndingSignalsBlocked {
public:
    EndingSignalsBlocked() {
        sigset_t set;
        sigemptyset(&set);
        for (int s : ENDING_SIGNALS) sigaddset(&set, s);
        sigprocmask(SIG_BLOCK, &set, &saved_);
    }
    ~EndingSignalsBlocked() { sigprocmask(SIG_SETMASK, &saved_, nullptr); }

private:
    sigset_t saved_;
};

void remove_unfinished_outputs() {
    for (char* path : unfinished_outputs) unlink(path);
}

// At exit the list is also given back, as nothing runs after it.
void remove_unfinished_outputs_at_exit() {
    EndingSignalsBlocked blocked;
    remove_unfinished_outputs();
    for (char* path : unfinished_outputs) delete[] path;
    unfinished_outputs.clear();
}

void on_ending_signal(int signal_number) {
    remove_unfinished_outputs();
    signal(signal_number, SIG_DFL);
    raise(signal_number);
}

void install_cleanup() {
    static bool installed = false;
    if (installed) return;
    installed = true;
    atexit(remove_unfinished_outputs_at_exit);
    struct sigaction action {};
    action.sa_handler = on_ending_signal;
    sigemptyset(&action.sa_mask);
    for (int s : ENDING_SIGNALS) sigaddset(&action.sa_mask, s);
    for (int s : ENDING_SIGNALS) {
        struct sigaction previous {};
        // A signal the caller chose to ignore stays ignored.
        if (sigaction(s, nullptr, &previous) == 0 && previous.sa_handler == SIG_IGN) continue;
        sigaction(s, &action, nullptr);
    }
    // A write past the file-size limit must fail with an error to report,
    // not end the process.
    signal(SIGXFSZ, SIG_IGN);
}


void forget_unfinished(char* path) {
    EndingSignalsBlocked blocked;
    unfinished_outputs.erase(std::remove(unfinished_outputs.begin(), unfinished_outputs.end(), path),
                             unfinished_outputs.end());
}

// Follows symbolic links from PATH to the name that is finally written.
// Returns false with errno for a loop or a link that cannot be read.
bool resolve_links(std::string& path) {
    for (int depth = 0; depth < MAX_LINK_DEPTH; ++depth) {
        struct stat info;
        if (lstat(path.c_str(), &info) != 0 || !S_ISLNK(info.st_mode)) return true;
        std::string target(static_cast<size_t>(info.st_size) + 1, '\0');
        ssize_t length;
        while ((length = readlink(path.c_str(), target.data(), target.size())) >= 0 &&
               static_cast<size_t>(length) == target.size())
            target.resize(target.size() * 2);
        if (length < 0) return false;
        target.resize(static_cast<size_t>(length));
        if (target[0] == '/') {
            path = target;
        } else {
            size_t slash = path.rfind('/');
            path = (slash == std::string::npos ? std::string() : path.substr(0, slash + 1)) + target;
        }
    }
    errno = ELOOP;
    return false;
}

mode_t current_umask() {
    mode_t mask = umask(0);
    umask(mask);
    return mask;
}

}  // namespace

struct HostReplace {
    char* hidden_path;  // in unfinished_outputs until committed or abandoned
    std::string final_path;
};

HostFile* host_replace_open(const char* name, HostReplace** pending) {
    *pending = nullptr;
    std::string path = host_path(name);
    // An empty name designates nothing that could be created.
    if (path.empty()) {
        errno = ENOENT;
        return nullptr;
    }
    if (!resolve_links(path)) return nullptr;

    struct stat info;
    bool exists = stat(path.c_str(), &info) == 0;
    if (!exists && errno != ENOENT) return nullptr;
    if (exists && !S_ISREG(info.st_mode)) return host_open(name, "wb");
    if (exists && access(path.c_str(), W_OK) != 0) return nullptr;

    install_cleanup();
    size_t slash = path.rfind('/');
    std::string dir = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
    std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
    std::string hidden = dir + "." + base.substr(0, HIDDEN_STEM_MAX) + ".XXXXXX";
    char* hidden_path = new char[hidden.size() + 1];
    memcpy(hidden_path, hidden.c_str(), hidden.size() + 1);
    int fd;
    {
        // Listed before it exists, so that no way out can miss it.
        EndingSignalsBlocked blocked;
        unfinished_outputs.push_back(hidden_path);
        fd = mkstemp(hidden_path);
        if (fd < 0) unfinished_outputs.pop_back();
    }
    if (fd < 0) {
        int reason = errno;
        delete[] hidden_path;
        errno = reason;
        return nullptr;
    }
    mode_t mode = exists ? (info.st_mode & 07777) : (PLAIN_CREATE_MODE & ~current_umask());
    HostFile* stream = nullptr;
    if (fchmod(fd, mode) == 0) {
        stream = new_host_file(fd, true, false);
        fd = -1;  // closed by new_host_file when it fails
    }
    if (stream == nullptr) {
        int reason = errno;
        if (fd >= 0) close(fd);
        unlink(hidden_path);
        forget_unfinished(hidden_path);
        delete[] hidden_path;
        errno = reason;
        return nullptr;
    }
    if (exists) replaced_files.push_back({info.st_dev, info.st_ino});
    *pending = new HostReplace{hidden_path, path};
    return stream;
}

int host_replace_commit(HostReplace* pending) {
    if (rename(pending->hidden_path, pending->final_path.c_str()) != 0) {
        // The hidden file stays listed, for the exit that follows to remove.
        int reason = errno;
        delete pending;
        errno = reason;
        return -1;
    }
    forget_unfinished(pending->hidden_path);
    delete[] pending->hidden_path;
    delete pending;
    return 0;
}

void host_replace_abandon(HostReplace* pending) {
    unlink(pending->hidden_path);
    forget_unfinished(pending->hidden_path);
    delete[] pending->hidden_path;
    delete pending;
}

// --- Directory search ---

namespace {

char fold(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

bool match_field(const char* pattern, size_t pattern_length, const char* name, size_t name_length) {
    size_t n = 0;
    for (size_t p = 0; p < pattern_length; ++p) {
        if (pattern[p] == '*') return true;
        if (pattern[p] == '?') {
            if (n < name_length) ++n;
            continue;
        }
        if (n >= name_length || fold(pattern[p]) != fold(name[n])) return false;
        ++n;
    }
    return n == name_length;
}

// Splits at the last ".": [0, dot) is the base, (dot, end) the extension.
size_t field_split(const char* text, size_t length) {
    const void* dot = memrchr(text, '.', length);
    return dot ? static_cast<size_t>(static_cast<const char*>(dot) - text) : length;
}

// The extension field of TEXT, whose base ends at DOT: empty without a ".".
std::pair<const char*, size_t> extension_field(const char* text, size_t length, size_t dot) {
    return dot < length ? std::pair(text + dot + 1, length - dot - 1) : std::pair(text + length, size_t{0});
}

bool has_wildcard(const std::string& text) { return text.find_first_of("*?") != std::string::npos; }

// Orders names by their folded fields, base first: names that a pattern
// without wildcards matches are the ones equal to it in this order.
int key_compare(const char* a, const char* b) {
    size_t a_length = strlen(a), b_length = strlen(b);
    size_t a_dot = field_split(a, a_length), b_dot = field_split(b, b_length);
    auto field = [](const char* x, size_t x_length, const char* y, size_t y_length) {
        for (size_t i = 0; i < x_length && i < y_length; ++i) {
            unsigned char cx = static_cast<unsigned char>(fold(x[i])), cy = static_cast<unsigned char>(fold(y[i]));
            if (cx != cy) return cx < cy ? -1 : 1;
        }
        return x_length == y_length ? 0 : (x_length < y_length ? -1 : 1);
    };
    if (int order = field(a, a_dot, b, b_dot)) return order;
    auto [a_ext, a_ext_length] = extension_field(a, a_length, a_dot);
    auto [b_ext, b_ext_length] = extension_field(b, b_length, b_dot);
    return field(a_ext, a_ext_length, b_ext, b_ext_length);
}

}  // namespace

bool host_dos_match(const char* pattern, const char* name) {
    size_t pattern_length = strlen(pattern), name_length = strlen(name);
    size_t pattern_dot = field_split(pattern, pattern_length);
    size_t name_dot = field_split(name, name_length);
    auto [pattern_ext, pattern_ext_length] = extension_field(pattern, pattern_length, pattern_dot);
    auto [name_ext, name_ext_length] = extension_field(name, name_length, name_dot);
    return match_field(pattern, pattern_dot, name, name_dot) &&
           match_field(pattern_ext, pattern_ext_length, name_ext, name_ext_length);
}

// What the run knows of one directory.  A plain name is looked up in the
// directory itself where that gives the answer that the names would, so that
// a long list of plain names over a large directory holds no copy of it: the
// listing made at the first plain-name search leaves behind only what the
// direct lookup needs to know.  The first pattern over a directory lists only
// its own matches and lets each go once handed out.  A directory that needs
// its names again (a plain name spelled otherwise than stored, a second
// pattern) is listed whole and kept for the run.
struct HostDirListing {
    std::string path;  // with a trailing "/", or empty for the current directory
    bool readable = true;
    bool whole = false;  // names and their orders are held
    // The names, hidden ones already left out, in blocks that never move, so
    // that a listing grows without copying what it holds.  A name's offset
    // counts every block before its own as full.
    std::vector<std::unique_ptr<char[]>> name_blocks;
    size_t last_block_used = 0;
    // Offsets of the names as listed, until the first search sorts them into
    // one of the two orders.  Each order is built when a search first needs
    // it, so a directory searched one way only holds one.  Deques, as they
    // grow without copying too.
    std::deque<uint32_t> listed;
    std::deque<uint32_t> by_name;  // in byte order, for patterns
    std::deque<uint32_t> by_key;   // in key order, for plain names
    // Learned at the first plain-name search.  direct_lookup: the directory
    // keeps the case of its names, so that a plain name that opens names
    // exactly the file that the directory stores under it.
    bool learned = false;
    bool direct_lookup = false;
    // One name of each key that more than one name of the directory has;
    // such a plain name has more than one match.  In key order.
    std::vector<std::string> shared_keys;
    int patterns_searched = 0;
};

// One pattern's matches, in sorted runs that are merged as they are handed
// out.  A run's names stand end to end with their NULs; as a run empties it
// moves into a block of the size it has left, so that the names held shrink
// while the entries made of them grow.
struct MatchRun {
    std::unique_ptr<char[]> names;
    size_t size = 0;  // bytes of names held
    size_t room = 0;  // bytes the block holds
    size_t at = 0;    // the next name to hand out
};

struct HostMatches {
    std::vector<MatchRun> runs;
    std::vector<uint32_t> heap;  // the runs not yet empty, least next name on top
};

HostFind::HostFind() = default;
HostFind::~HostFind() = default;

namespace {

std::map<std::string, std::unique_ptr<HostDirListing>> listings;

// A block holds any name a directory can store many times over.
constexpr size_t NAME_BLOCK_SIZE = size_t{64} << 10;
// A pattern's matches are sorted in runs of this many bytes of names.
constexpr size_t MATCH_RUN_SIZE = size_t{64} << 10;

const char* name_at(const HostDirListing& listing, uint32_t offset) {
    return listing.name_blocks[offset / NAME_BLOCK_SIZE].get() + offset % NAME_BLOCK_SIZE;
}

void add_name(HostDirListing& listing, const char* name) {
    size_t size = strlen(name) + 1;
    if (listing.name_blocks.empty() || NAME_BLOCK_SIZE - listing.last_block_used < size) {
        listing.name_blocks.emplace_back(new char[NAME_BLOCK_SIZE]);
        listing.last_block_used = 0;
    }
    size_t offset = (listing.name_blocks.size() - 1) * NAME_BLOCK_SIZE + listing.last_block_used;
    listing.listed.push_back(static_cast<uint32_t>(offset));
    memcpy(listing.name_blocks.back().get() + listing.last_block_used, name, size);
    listing.last_block_used += size;
}

void forget_names(HostDirListing& listing) {
    std::vector<std::unique_ptr<char[]>>().swap(listing.name_blocks);
    listing.last_block_used = 0;
    std::deque<uint32_t>().swap(listing.listed);
    std::deque<uint32_t>().swap(listing.by_name);
    std::deque<uint32_t>().swap(listing.by_key);
    listing.whole = false;
}

// Opens the directory for listing.  Null with *MISSING set when it is
// missing, not a directory or not ours to read, where nothing matches; null
// with errno for any other failure.
DIR* open_listing(const HostDirListing& listing, bool* missing) {
    DIR* dir = opendir(listing.path.empty() ? "." : listing.path.c_str());
    *missing = dir == nullptr && (errno == ENOENT || errno == ENOTDIR || errno == EACCES || errno == EPERM ||
                                  errno == ENAMETOOLONG || errno == ELOOP);
    return dir;
}

// Hands VISIT each name of DIR that is not hidden, then closes DIR.  False
// with errno when the listing failed part way.
template <typename Visit>
bool read_listing(DIR* dir, Visit visit) {
    for (;;) {
        errno = 0;
        struct dirent* entry = readdir(dir);
        if (entry == nullptr) break;
        if (entry->d_name[0] != '.') visit(entry->d_name);
    }
    int reason = errno;
    closedir(dir);
    errno = reason;
    return reason == 0;
}

// Lists the directory's names, to keep.  False with errno when the listing
// failed part way, and then nothing of it is kept.
bool list_directory(HostDirListing& listing) {
    forget_names(listing);
    bool missing = false;
    DIR* dir = open_listing(listing, &missing);
    if (dir == nullptr) {
        if (!missing) return false;
        listing.readable = false;
        listing.whole = true;
        return true;
    }
    if (!read_listing(dir, [&listing](const char* name) { add_name(listing, name); })) {
        int reason = errno;
        forget_names(listing);
        errno = reason;
        return false;
    }
    // Kept, maybe for the whole run: the last block loses the room it has left.
    if (!listing.name_blocks.empty()) {
        std::unique_ptr<char[]> last(new char[listing.last_block_used]);
        memcpy(last.get(), listing.name_blocks.back().get(), listing.last_block_used);
        listing.name_blocks.back() = std::move(last);
    }
    listing.readable = true;
    listing.whole = true;
    return true;
}

// The listing's names in byte order, or in key order (equal keys in byte
// order) when KEYED.
const std::deque<uint32_t>& names_in_order(HostDirListing& listing, bool keyed) {
    std::deque<uint32_t>& order = keyed ? listing.by_key : listing.by_name;
    if (!order.empty()) return order;
    if (!listing.listed.empty())
        order.swap(listing.listed);
    else
        order = keyed ? listing.by_name : listing.by_key;
    if (keyed) {
        std::sort(order.begin(), order.end(), [&listing](uint32_t a, uint32_t b) {
            const char* x = name_at(listing, a);
            const char* y = name_at(listing, b);
            int by_key = key_compare(x, y);
            return by_key != 0 ? by_key < 0 : strcmp(x, y) < 0;
        });
    } else {
        std::sort(order.begin(), order.end(), [&listing](uint32_t a, uint32_t b) {
            return strcmp(name_at(listing, a), name_at(listing, b)) < 0;
        });
    }
    return order;
}

// Moves the names that RUN has left into a block of their own size.
void shrink_run(MatchRun& run) {
    size_t left = run.size - run.at;
    std::unique_ptr<char[]> kept(new char[left]);
    memcpy(kept.get(), run.names.get() + run.at, left);
    run.names = std::move(kept);
    run.size = run.room = left;
    run.at = 0;
}

// Sorts the names of RUN in byte order, in a block of their own size.
void sort_run(MatchRun& run) {
    std::vector<uint32_t> offsets;
    for (size_t at = 0; at < run.size; at += strlen(run.names.get() + at) + 1)
        offsets.push_back(static_cast<uint32_t>(at));
    const char* names = run.names.get();
    std::sort(offsets.begin(), offsets.end(),
              [names](uint32_t a, uint32_t b) { return strcmp(names + a, names + b) < 0; });
    std::unique_ptr<char[]> sorted(new char[run.size]);
    size_t to = 0;
    for (uint32_t offset : offsets) {
        size_t size = strlen(names + offset) + 1;
        memcpy(sorted.get() + to, names + offset, size);
        to += size;
    }
    run.names = std::move(sorted);
    run.room = run.size;
}

bool run_after(const HostMatches& matches, uint32_t a, uint32_t b) {
    const MatchRun& x = matches.runs[a];
    const MatchRun& y = matches.runs[b];
    return strcmp(x.names.get() + x.at, y.names.get() + y.at) > 0;
}

// Lists the names of the directory that PATTERN matches into MATCHES.
// False with errno when the listing failed part way, and then MATCHES holds
// nothing.
bool list_matches(HostDirListing& listing, const std::string& pattern, HostMatches& matches) {
    bool missing = false;
    DIR* dir = open_listing(listing, &missing);
    if (dir == nullptr) {
        if (!missing) return false;
        listing.readable = false;
        listing.whole = true;  // no names to keep
        return true;
    }
    MatchRun run;
    auto end_run = [&matches, &run]() {
        if (run.size == 0) return;
        sort_run(run);
        matches.runs.push_back(std::move(run));
        run = MatchRun();
    };
    bool whole = read_listing(dir, [&](const char* name) {
        if (!host_dos_match(pattern.c_str(), name)) return;
        size_t size = strlen(name) + 1;
        if (run.room - run.size < size) {
            end_run();
            run.room = std::max(MATCH_RUN_SIZE, size);
            run.names.reset(new char[run.room]);
        }
        memcpy(run.names.get() + run.size, name, size);
        run.size += size;
    });
    if (!whole) {
        int reason = errno;
        matches = HostMatches();
        errno = reason;
        return false;
    }
    end_run();
    for (uint32_t i = 0; i < matches.runs.size(); ++i) matches.heap.push_back(i);
    auto after = [&matches](uint32_t a, uint32_t b) { return run_after(matches, a, b); };
    std::make_heap(matches.heap.begin(), matches.heap.end(), after);
    return true;
}

// Fills in FIND for the file NAME whose status is INFO.  HOST_FIND_NONE when
// it is not a regular file.
HostFindStatus admit(HostFind* find, const char* name, const struct stat& info) {
    if (!S_ISREG(info.st_mode)) return HOST_FIND_NONE;
    find->name = name;
    find->size = static_cast<long long>(info.st_size);
    find->is_output = std::any_of(replaced_files.begin(), replaced_files.end(), [&](const FileIdentity& id) {
        return id.dev == info.st_dev && id.ino == info.st_ino;
    });
    return HOST_FIND_OK;
}

// Decides whether NAME of the search's directory is admitted.  HOST_FIND_NONE
// for an entry that is not a regular file or that is no longer there.
HostFindStatus examine(HostFind* find, const char* name) {
    std::string path = find->listing->path + name;
    struct stat info;
    if (stat(path.c_str(), &info) != 0) {
        // Vanished since the listing, or a dangling or looping link.
        if (errno == ENOENT || errno == ELOOP || errno == ENOTDIR) return HOST_FIND_NONE;
        return HOST_FIND_ERROR;
    }
    return admit(find, name, info);
}

// The next of a pattern's own matches.
HostFindStatus next_match(HostFind* find) {
    HostMatches& matches = *find->matches;
    auto after = [&matches](uint32_t a, uint32_t b) { return run_after(matches, a, b); };
    while (!matches.heap.empty()) {
        std::pop_heap(matches.heap.begin(), matches.heap.end(), after);
        MatchRun& run = matches.runs[matches.heap.back()];
        const char* name = run.names.get() + run.at;
        HostFindStatus status = examine(find, name);
        run.at += strlen(name) + 1;
        if (run.at == run.size) {
            run = MatchRun();
            matches.heap.pop_back();
        } else {
            if (run.size - run.at <= run.room / 4 * 3) shrink_run(run);
            std::push_heap(matches.heap.begin(), matches.heap.end(), after);
        }
        if (status != HOST_FIND_NONE) return status;
    }
    find->matches.reset();
    return HOST_FIND_NONE;
}

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Learns from the whole listing what a plain name's direct lookup needs: the
// keys that several names share, and whether the directory keeps case.  A
// directory that folds case itself (a FAT or case-folding file system) finds
// a name under any spelling of its letters, which would hand out the
// spelling asked for instead of the stored one; there every plain name goes
// through the names.
void learn_direct_lookup(HostDirListing& listing) {
    listing.learned = true;
    const std::deque<uint32_t>& order = names_in_order(listing, true);
    for (size_t i = 1; i < order.size(); ++i) {
        const char* name = name_at(listing, order[i]);
        if (key_compare(name_at(listing, order[i - 1]), name) != 0) continue;
        if (listing.shared_keys.empty() || key_compare(listing.shared_keys.back().c_str(), name) != 0)
            listing.shared_keys.emplace_back(name);
    }
    // Two names that differ only in case prove that case is kept.
    listing.direct_lookup = !listing.shared_keys.empty();
    if (listing.direct_lookup) return;
    // Otherwise one name is asked for with its letters turned: a directory
    // that keeps case does not have it.
    for (uint32_t offset : order) {
        std::string turned = name_at(listing, offset);
        if (std::none_of(turned.begin(), turned.end(), is_ascii_letter)) continue;
        for (char& c : turned)
            if (is_ascii_letter(c)) c ^= 'a' - 'A';
        struct stat info;
        listing.direct_lookup = lstat((listing.path + turned).c_str(), &info) != 0 && errno == ENOENT;
        return;
    }
    // No name with a letter to ask with: the names decide.
}

// Looks FIND's plain name up in the directory itself.  True with *STATUS set
// when that answer is the listing's: the name is there under exactly that
// spelling (a file, or something the search does not admit, or an entry that
// cannot be examined) and no other name of the directory has its key.  False
// when the search must go through the names.
bool look_up_directly(HostFind* find, const HostDirListing& listing, HostFindStatus* status) {
    const std::string& name = find->name_pattern;
    if (!listing.direct_lookup || name.empty() || name[0] == '.') return false;
    if (std::binary_search(listing.shared_keys.begin(), listing.shared_keys.end(), name,
                           [](const std::string& a, const std::string& b) {
                               return key_compare(a.c_str(), b.c_str()) < 0;
                           }))
        return false;
    struct stat info;
    if (stat((listing.path + name).c_str(), &info) != 0) {
        // Not there under this spelling: the names decide.
        if (errno == ENOENT || errno == ENOTDIR || errno == ELOOP || errno == ENAMETOOLONG) return false;
        // There, but it cannot be examined.
        *status = HOST_FIND_ERROR;
        return true;
    }
    *status = admit(find, name.c_str(), info);
    return true;
}

}  // namespace

HostFindStatus host_findnext(HostFind* find) {
    if (find->matches) return next_match(find);
    HostDirListing* listing = find->listing;
    if (listing == nullptr) return HOST_FIND_NONE;
    const std::deque<uint32_t>& order = find->keyed ? listing->by_key : listing->by_name;
    while (find->next < find->end) {
        const char* name = name_at(*listing, order[find->next++]);
        if (!find->keyed && !host_dos_match(find->name_pattern.c_str(), name)) continue;
        HostFindStatus status = examine(find, name);
        if (status != HOST_FIND_NONE) return status;
    }
    return HOST_FIND_NONE;
}

HostFindStatus host_findfirst(const char* pattern, HostFind* find) {
    std::string path = host_path(pattern);
    size_t slash = path.rfind('/');
    std::string dir = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
    find->name_pattern = slash == std::string::npos ? path : path.substr(slash + 1);
    find->listing = nullptr;
    find->matches.reset();
    find->keyed = false;
    find->next = find->end = 0;

    std::unique_ptr<HostDirListing>& known = listings[dir];
    if (!known) {
        known = std::make_unique<HostDirListing>();
        known->path = dir;
    }
    HostDirListing* listing = known.get();
    if (!listing->readable) return HOST_FIND_NONE;

    if (!has_wildcard(find->name_pattern)) {
        bool just_listed = false;
        if (!listing->learned) {
            if (!listing->whole) {
                if (!list_directory(*listing)) return HOST_FIND_ERROR;
                if (!listing->readable) return HOST_FIND_NONE;
                just_listed = true;
            }
            learn_direct_lookup(*listing);
        }
        // Names already kept for the run are searched as they are.
        if (just_listed || !listing->whole) {
            HostFindStatus status;
            if (look_up_directly(find, *listing, &status)) {
                if (just_listed) forget_names(*listing);
                return status;
            }
        }
        if (!listing->whole && !list_directory(*listing)) return HOST_FIND_ERROR;
        if (!listing->readable) return HOST_FIND_NONE;
        // The names that equal a plain name stand together in key order.
        find->listing = listing;
        const std::deque<uint32_t>& by_key = names_in_order(*listing, true);
        const char* wanted = find->name_pattern.c_str();
        auto first = std::lower_bound(by_key.begin(), by_key.end(), wanted, [listing](uint32_t a, const char* w) {
            return key_compare(name_at(*listing, a), w) < 0;
        });
        auto last = std::upper_bound(first, by_key.end(), wanted, [listing](const char* w, uint32_t a) {
            return key_compare(w, name_at(*listing, a)) < 0;
        });
        find->keyed = true;
        find->next = static_cast<size_t>(first - by_key.begin());
        find->end = static_cast<size_t>(last - by_key.begin());
        return host_findnext(find);
    }

    if (!listing->whole && listing->patterns_searched++ == 0) {
        auto matches = std::make_unique<HostMatches>();
        if (!list_matches(*listing, find->name_pattern, *matches)) {
            --listing->patterns_searched;  // nothing was searched
            return HOST_FIND_ERROR;
        }
        if (!listing->readable) return HOST_FIND_NONE;
        find->listing = listing;
        find->matches = std::move(matches);
        return host_findnext(find);
    }
    if (!listing->whole && !list_directory(*listing)) return HOST_FIND_ERROR;
    if (!listing->readable) return HOST_FIND_NONE;
    find->listing = listing;
    find->end = names_in_order(*listing, false).size();
    return host_findnext(find);
}
