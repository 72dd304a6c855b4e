// Host layer for POSIX hosts (Linux, macOS): the calls of host/host.h over
// descriptors, the kernel's copies, signals and directory listings.  Nothing
// here ends the program; memory comes from the program's operator new.
//
//   The process's start        standard descriptors, errno
//   Streams                    buffered reads and writes, seeks, lines,
//                              standard output
//   Copies                     inside the kernel, or read into the output's buffer
//   Outputs in progress        identities for the search, the ending signals,
//                              named and nameless unfinished files, links,
//                              writing in place, putting in place
//   Directory search           DOS matching, listings, plain-name look-ups,
//                              opening what was found
#include "host/host.h"
#include "host/host_core.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>
#ifdef __linux__
#include <linux/magic.h>
#include <sys/vfs.h>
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

constexpr char CTRL_Z = 0x1a;
constexpr char CARRIAGE_RETURN = 0x0d;
constexpr mode_t PLAIN_CREATE_MODE = 0666;
constexpr int MAX_LINK_DEPTH = 40;  // as the kernel's own limit on link chains
// The hidden file's name keeps this much of the output's, so that it stays
// within the host's limit on a name whatever the output is called; random
// letters after it make it the run's own.
constexpr size_t HIDDEN_STEM_MAX = 64;
constexpr int HIDDEN_SUFFIX_LENGTH = 6;
constexpr int HIDDEN_NAME_ATTEMPTS = 100;
constexpr mode_t HIDDEN_CREATE_MODE = 0600;  // the output's own mode is set once it exists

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

// Standard output carries a few lines per entry; this holds thousands of them.
constexpr size_t STANDARD_OUTPUT_BUFFER_SIZE = size_t{64} << 10;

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
    int fd = -1;
    bool writing = false;
    bool text = false;        // carriage returns dropped, data ended at the first Ctrl-Z
    bool positional = false;  // reads at `position` with pread; false for pipes
    bool line_buffered = false;   // written out at every line feed (a terminal)
    bool no_kernel_copy = false;  // the kernel refused to copy from it to an output
    bool eof = false;
    int failure = 0;          // errno of the first failed transfer, 0 if none
    bool text_ended = false;  // the Ctrl-Z has been seen
    long long position = 0;   // of the next byte the caller reads or writes
    long long known_size = -1;  // a found input's length as examined when it was opened
    // Reading: bytes [window_start, window_start + length) of the file.
    // Writing: bytes that belong before `position`, not yet written.
    char* buffer = nullptr;
    size_t buffer_size = 0;    // an output's buffer has room after it for a shifted read
    char* storage = nullptr;   // the allocation that holds the buffer
    long long window_start = 0;
    size_t length = 0;
    unsigned long long id = 0;  // tells streams apart after one is closed
    // Writing: a copy read more of its source than it took; those bytes
    // stand after `length` in the buffer, or in the file after `position`,
    // and are taken by a copy that goes on from there.
    unsigned long long ahead_source = 0;  // id of that source, 0 for none
    long long ahead_offset = 0;           // their place in the source
    size_t ahead_length = 0;
    bool ahead_in_file = false;
    // Writing: where the last copy into it ended, to tell a sequential run.
    unsigned long long last_source = 0;
    long long last_end = 0;
    // Writing: the descriptor's own position lags after a copy in the kernel;
    // the end of what the caller wrote, and of what stands in the file.
    bool fd_behind = false;
    long long high_water = 0;
    long long written_end = 0;
};

namespace {

int flush(HostFile* file);
void forget_output_in_progress(const HostFile* file);

// Streams open for writing.  Every way out through exit() writes out what
// they hold, as the standard streams' exit processing does.
std::vector<HostFile*> open_writers;

void flush_open_writers() {
    for (HostFile* file : open_writers) flush(file);
}

// Allocations here go through the program's own heap report: an exhausted
// heap ends the run with its message instead of passing for a failed open.
// SIZE is the buffer's; an output's buffer starts on a cache line and has
// spare room after it for a shifted read.
HostFile* new_host_file(int fd, bool writing, bool text, size_t size) {
    size_t spare = writing ? CACHE_LINE_SIZE + SHORT_COPY_DISTANCE : 0;
    char* storage = new char[size + spare];
    char* buffer = storage;
    if (writing) buffer += (CACHE_LINE_SIZE - reinterpret_cast<uintptr_t>(storage) % CACHE_LINE_SIZE) % CACHE_LINE_SIZE;
    static unsigned long long next_id = 0;
    HostFile* file = new HostFile;
    file->fd = fd;
    file->writing = writing;
    file->text = text;
    file->positional = !text;
    file->buffer = buffer;
    file->buffer_size = size;
    file->storage = storage;
    file->id = ++next_id;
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

HostFile* new_host_file(int fd, bool writing, bool text) {
    return new_host_file(fd, writing, text, writing ? OUTPUT_BUFFER_SIZE : INPUT_BUFFER_SIZE);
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

void host_start(int*, char***) {
    // Opened lowest first, the null device takes each missing number in turn.
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        int opened = open("/dev/null", O_RDWR);
        if (opened >= 0 && opened != fd) {
            dup2(opened, fd);
            close(opened);
        }
    }
    // What the loader's own look-ups left is no failure of the program's.
    errno = 0;
}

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

int host_flush(HostFile* file) { return flush(file); }

HostFile* host_standard_output() {
    static HostFile* out = nullptr;
    if (out == nullptr) {
        int saved = errno;
        out = new_host_file(STDOUT_FILENO, true, false, STANDARD_OUTPUT_BUFFER_SIZE);
        out->positional = false;
        // Someone watching a terminal sees each line as it is made.
        out->line_buffered = isatty(STDOUT_FILENO) == 1;
        errno = saved;
    }
    return out;
}

int host_close(HostFile* file) {
    if (file->writing) {
        open_writers.erase(std::remove(open_writers.begin(), open_writers.end(), file), open_writers.end());
        forget_output_in_progress(file);
    }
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
    if (file->line_buffered && done == n && memchr(in, '\n', n) != nullptr && flush(file) != 0) return 0;
    return done;
}

int host_seek(HostFile* file, long long offset, int origin) {
    long long base;
    if (origin == SEEK_SET) {
        base = 0;
    } else if (origin == SEEK_CUR) {
        base = file->position;
    } else if (origin == SEEK_END) {
        // A text stream's positions count the bytes it hands out, not the file's.
        if (file->text) {
            errno = ESPIPE;
            return -1;
        }
        if (!file->writing && file->known_size >= 0) {
            base = file->known_size;
        } else {
            if (flush(file) != 0) return -1;
            off_t end = lseek(file->fd, 0, SEEK_END);
            if (end < 0) return -1;
            // A writer's descriptor is put back in place below; a reader's is not used.
            base = static_cast<long long>(end);
        }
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

namespace {

size_t copy_items(HostFile* source, HostFile* dest, size_t size, size_t count) {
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

}  // namespace

size_t host_copy_items(HostFile* source, HostFile* dest, size_t size, size_t count) {
    // A failure is kept in the stream that met it, for the caller's transfer
    // of the item to report; a kernel copy refused and done otherwise, or an
    // item cut short by the end of the data, leaves errno as it was.
    int saved = errno;
    size_t done = copy_items(source, dest, size, count);
    errno = saved;
    return done;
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

void forget_output_in_progress(const HostFile* file) {
    outputs_in_progress.erase(std::remove_if(outputs_in_progress.begin(), outputs_in_progress.end(),
                                             [file](const OutputInProgress& o) { return o.stream == file; }),
                              outputs_in_progress.end());
}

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
        if (fstatat(output.dir_fd, output.base.c_str(), &now, 0) == 0 && same_file(file.identity, now)) return true;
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
    for (const UnfinishedName& u : unfinished_outputs) unlinkat(u.dir_fd, u.name, 0);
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
#ifdef __linux__
    struct statfs info;
    return statfs(dir.empty() ? "." : dir.c_str(), &info) == 0 && info.f_type == PROC_SUPER_MAGIC;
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
        if (lstat(path.c_str(), info) != 0) {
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
        while ((length = readlink(path.c_str(), target.data(), target.size())) >= 0 &&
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
    return S_ISREG(info.st_mode) && fstat(STDOUT_FILENO, &out) == 0 && same_file(identity_of(out), info);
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
    return open(dir.empty() ? "." : dir.c_str(), how | O_DIRECTORY | O_CLOEXEC);
}

HostFile* new_output_stream(int fd, const struct stat& info, const HostIdentity& earlier, int dir_fd,
                            const HostIdentity& directory, const std::string& base) {
    HostFile* stream = new_host_file(fd, true, false);
    outputs_in_progress.push_back({stream, identity_of(info), earlier, dir_fd, directory, base});
    return stream;
}

// Opens PATH for writing where it stands, as a plain create does, through
// the host's own following of its links.
HostFile* open_in_place(const std::string& path) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOCTTY | O_CLOEXEC, PLAIN_CREATE_MODE);
    if (fd < 0) return nullptr;
    struct stat info;
    if (fstat(fd, &info) != 0 || is_standard_output(info)) {
        int reason = S_ISREG(info.st_mode) ? EINVAL : errno;
        close(fd);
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
    if (u.fd >= 0) close(u.fd);
    if (u.link_fd >= 0) close(u.link_fd);
    if (u.name != nullptr) {
        unlinkat(dir_fd, u.name, 0);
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
#if defined(__linux__) && defined(O_TMPFILE)
    u.fd = openat(dir_fd, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, mode);
    if (u.fd < 0) {
        // Unknown to the kernel (EISDIR) or the file system (EOPNOTSUPP).
        if (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL) return Made::NO_NAMELESS;
        return refusal(errno);
    }
    // The link at the end goes through the descriptor's entry in /proc; a
    // host without it gets a named file, decided now.
    u.link_fd = fcntl(u.fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    struct stat linked;
    char link_path[64];
    snprintf(link_path, sizeof link_path, "/proc/self/fd/%d", u.link_fd);
    if (u.link_fd < 0 || fstat(u.fd, &u.own) != 0 || stat(link_path, &linked) != 0 ||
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
            fd = openat(dir_fd, name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, HIDDEN_CREATE_MODE);
            if (fd < 0) forget_unfinished(name);
        }
        if (fd >= 0) {
            u.fd = fd;
            u.name = name;
            if (fstat(fd, &u.own) == 0) return Made::YES;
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

// Links the finished nameless file under a hidden name, then renames that
// over the final one.  0, or -1 with errno.
int link_into_place(HostReplace* pending);

}  // namespace

struct HostReplace {
    int dir_fd;        // the final name's directory, as opened at the start
    std::string base;  // the final name in it
    Unfinished unfinished;
};

namespace {

int link_into_place(HostReplace* pending) {
    char link_path[64];
    snprintf(link_path, sizeof link_path, "/proc/self/fd/%d", pending->unfinished.link_fd);
    for (int attempt = 0; attempt < HIDDEN_NAME_ATTEMPTS; ++attempt) {
        char* name = hidden_name(pending->base);
        list_unfinished(pending->dir_fd, name);
        if (linkat(AT_FDCWD, link_path, pending->dir_fd, name, AT_SYMLINK_FOLLOW) == 0) {
            pending->unfinished.name = name;
            if (renameat(pending->dir_fd, name, pending->dir_fd, pending->base.c_str()) != 0) return -1;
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
    if (u.link_fd >= 0) close(u.link_fd);
    if (u.name != nullptr) {
        forget_unfinished(u.name);
        delete[] u.name;
    }
    close(pending->dir_fd);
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
    bool exists = stat(path.c_str(), &designated) == 0;
    if (!exists && errno != ENOENT) return nullptr;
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
    if (exists && is_standard_output(designated)) {
        errno = EINVAL;
        return nullptr;
    }
    if (exists && faccessat(AT_FDCWD, final_path.c_str(), W_OK, AT_EACCESS) != 0) return nullptr;

    std::string dir = directory_part(final_path), base = final_path.substr(dir.size());
    int dir_fd = open_directory(dir);
    if (dir_fd < 0) return nullptr;
    // Unknown, the directory's status only costs the search a look-up of the
    // output's name for every match, and a sticky directory a failed rename.
    struct stat dir_info;
    HostIdentity directory;
    if (fstat(dir_fd, &dir_info) == 0)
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
    if (made == Made::YES && fchmod(u.fd, mode) != 0) {
        int reason = errno;
        discard(u, dir_fd);
        errno = reason;
        made = Made::FAILED;
    }
    if (made != Made::YES) {
        int reason = errno;
        close(dir_fd);
        errno = reason;
        // Written where it stands, as a rename could not put it there.
        return made == Made::NOT_HERE ? open_in_place(path) : nullptr;
    }
    HostFile* stream =
        new_output_stream(u.fd, u.own, exists ? identity_of(designated) : HostIdentity{}, dir_fd, directory, base);
    u.fd = -1;  // the stream's now
    *pending = new HostReplace{dir_fd, base, u};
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
            if (u.name != nullptr) unlinkat(pending->dir_fd, u.name, 0);
            discarded = true;
            errno = EINTR;
            status = -1;
        } else if (u.link_fd >= 0) {
            status = link_into_place(pending);
        } else if ((status = renameat(pending->dir_fd, u.name, pending->dir_fd, pending->base.c_str())) == 0) {
            forget_unfinished(u.name);  // before any signal held back can look for it
        }
        // A hidden name that could not be renamed stays listed, in its
        // directory, for the exit that follows to remove.
        left_for_exit = status != 0 && u.name != nullptr && !discarded;
    }  // a signal held back arrives here
    int reason = errno;
    if (left_for_exit) {
        if (pending->unfinished.link_fd >= 0) close(pending->unfinished.link_fd);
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
    if (u.name != nullptr) unlinkat(pending->dir_fd, u.name, 0);
    free_pending(pending);
    errno = saved;
}

// --- Listing and examining names, for the search ---

std::string host_native_path(const char* typed) { return host_path(typed); }

HostListStatus host_list_directory(const std::string& dir, HostIdentity* identity,
                                   void (*visit)(void* context, const char* name), void* context) {
    DIR* listing = opendir(dir.empty() ? "." : dir.c_str());
    if (listing == nullptr) {
        return errno == ENOENT || errno == ENOTDIR || errno == EACCES || errno == EPERM || errno == ENAMETOOLONG ||
                       errno == ELOOP
                   ? HOST_LIST_MISSING
                   : HOST_LIST_FAILED;
    }
    struct stat info;
    *identity = fstat(dirfd(listing), &info) == 0 ? identity_of(info) : HostIdentity{};
    int reason = 0;
    for (;;) {
        errno = 0;
        struct dirent* entry = readdir(listing);
        if (entry == nullptr) {
            reason = errno;
            break;
        }
        // Hidden, on POSIX hosts: a name that begins with ".".
        if (entry->d_name[0] != '.') visit(context, entry->d_name);
    }
    closedir(listing);
    errno = reason;
    return reason == 0 ? HOST_LIST_OK : HOST_LIST_FAILED;
}

HostFindStatus host_examine(const std::string& path, HostExamined* file) {
    struct stat info;
    if (stat(path.c_str(), &info) != 0) {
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

HostFile* host_open_examined(const std::string& path, const HostIdentity& identity) {
    // Without waiting: a FIFO put in the file's place would hold the open
    // until a writer came.  A regular file reads the same either way.
    int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return nullptr;
    struct stat info;
    int reason = 0;
    if (fstat(fd, &info) != 0)
        reason = errno;
    else if (!S_ISREG(info.st_mode) || !same_file(identity, info))
        reason = S_ISDIR(info.st_mode) ? EISDIR : ENOENT;  // no longer the file the search found
    if (reason != 0) {
        close(fd);
        errno = reason;
        return nullptr;
    }
    HostFile* file = new_host_file(fd, false, false);
    file->known_size = static_cast<long long>(info.st_size);
    return file;
}
