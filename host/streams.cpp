// The buffered streams of host/host.h, over what each host provides for a
// handle (host/host_core.h): reads at a position, writes, seeks, and a copy
// inside the kernel where there is one.  Portable.  Calls report failure by
// their result, with errno; a stream that failed once fails every later
// transfer with the first reason.
//
//   Streams     the record, failure, writing out in whole pages, reading a window
//   Calls       close, read, write, seek, lines, standard output
//   Copies      read straight into the output's buffer, or the host's own copy
#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "host/host.h"
#include "host/host_core.h"

namespace {

constexpr char CTRL_Z = 0x1a;
constexpr char CARRIAGE_RETURN = 0x0d;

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

// A read ahead leaves this part of the output's free room (an eighth)
// before the bytes it reads ahead: copies from elsewhere in the source,
// such as a WAD's entries out of order, land there without covering them.
constexpr size_t AHEAD_RESERVE_PART = 8;
// A new read ahead keeps this part of the room (a third) of the window it
// follows, its last bytes: entries out of order come back to what the
// copies in order passed over.
constexpr size_t AHEAD_KEPT_PART = 3;

int flush(HostFile* file);

// Streams open for writing.  Every way out through exit() writes out what
// they hold, as the standard streams' exit processing does.
std::vector<HostFile*> open_writers;

void flush_open_writers() {
    for (HostFile* file : open_writers) flush(file);
}

}  // namespace

// Allocations here go through the program's own heap report: an exhausted
// heap ends the run with its message instead of passing for a failed open.
// An output's buffer starts on a cache line and has spare room after it for
// a shifted read.
HostFile* host_new_stream(HostHandle fd, bool writing, bool text, size_t size) {
    if (size == 0) size = writing ? OUTPUT_BUFFER_SIZE : INPUT_BUFFER_SIZE;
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

namespace {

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
size_t write_all(HostHandle fd, const char* data, size_t n) {
    size_t done = 0;
    while (done < n) {
        long long wrote = host_os_write(fd, data + done, n - done);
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
    if (stream_failed(file)) return -1;
    if (count == 0) return 0;
    size_t kept = file->length - count;
    long long at = file->position - static_cast<long long>(file->length);
    file->length = kept;
    if (file->fd_behind && host_os_seek(file->fd, at, SEEK_SET) < 0) {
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
    long long boundary = end - end % host_os_page_size();
    long long start = end - static_cast<long long>(file->length);
    if (boundary <= start) return flush(file);
    return write_buffered(file, static_cast<size_t>(boundary - start));
}

// Reads raw bytes at the stream's position (or the descriptor's, for a pipe).
long long raw_read(HostFile* file, char* data, size_t n, long long at) {
    for (;;) {
        long long got = host_os_read(file->fd, data, n, file->positional ? at : -1);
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
long long fill(HostFile* file) {
    file->window_start = file->position;
    file->length = 0;
    for (;;) {
        if (file->text_ended) return 0;
        long long got = raw_read(file, file->buffer, file->buffer_size, file->position);
        if (got <= 0) return got;
        if (!file->text) {
            file->length = static_cast<size_t>(got);
            return got;
        }
        size_t kept = 0;
        for (long long i = 0; i < got; ++i) {
            if (file->buffer[i] == CTRL_Z) {
                file->text_ended = true;
                break;
            }
            if (file->buffer[i] != CARRIAGE_RETURN) file->buffer[kept++] = file->buffer[i];
        }
        // A piece of nothing but carriage returns is not the end of the data.
        if (kept > 0 || file->text_ended) {
            file->length = kept;
            return static_cast<long long>(kept);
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

int host_flush(HostFile* file) { return flush(file); }

HostFile* host_standard_output() {
    static HostFile* out = nullptr;
    if (out == nullptr) {
        int saved = errno;
        out = host_new_stream(host_os_standard_output(), true, false, STANDARD_OUTPUT_BUFFER_SIZE);
        out->positional = false;
        // Someone watching a terminal sees each line as it is made.
        out->line_buffered = host_os_is_terminal(out->fd);
        errno = saved;
    }
    return out;
}

int host_close(HostFile* file) {
    if (file->writing) {
        open_writers.erase(std::remove(open_writers.begin(), open_writers.end(), file), open_writers.end());
        host_forget_output(file);
    }
    int status = flush(file);
    int reason = errno;
    // Bytes a copy read ahead past what the caller finally wrote go.
    long long end = std::max(file->high_water, file->position);
    if (status == 0 && file->writing && file->written_end > end && host_os_truncate(file->fd, end) != 0) {
        status = -1;
        reason = errno;
    }
    if (host_os_close(file->fd) != 0 && status == 0) {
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
        long long got;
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
            if (file->fd_behind && host_os_seek(file->fd, file->position, SEEK_SET) < 0) {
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
            long long end = host_os_seek(file->fd, 0, SEEK_END);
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
        if (flush(file) != 0 || host_os_seek(file->fd, target, SEEK_SET) < 0) return -1;
        if (!file->writing) file->length = 0;
        file->fd_behind = false;
    }
    file->position = target;
    file->eof = false;
    return 0;
}

long long host_tell(HostFile* file) { return file->position; }

int host_eof(HostFile* file) { return file->eof ? 1 : 0; }

char* host_gets(char* line, int size, HostFile* file, size_t* stored_bytes) {
    if (stored_bytes != nullptr) *stored_bytes = 0;
    if (!ready_for(file, false)) return nullptr;
    int stored = 0;
    while (stored < size - 1) {
        size_t ready = in_window(file);
        if (ready == 0) {
            long long got = fill(file);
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
    if (stored_bytes != nullptr) *stored_bytes = static_cast<size_t>(stored);
    return line;
}

namespace {

// Whether DEST's buffer holds bytes read ahead from SOURCE: the window.
bool has_window(const HostFile* source, const HostFile* dest) {
    return !dest->ahead_in_file && dest->ahead_source == source->id && dest->ahead_length > 0;
}

// The end of the window in the source.
long long window_end(const HostFile* dest) { return dest->ahead_offset + static_cast<long long>(dest->ahead_length); }

// Whether the window holds SOURCE's byte at START.
bool window_holds(const HostFile* source, const HostFile* dest, long long start) {
    return has_window(source, dest) && start >= dest->ahead_offset && start < window_end(dest);
}

// The bytes read ahead into DEST's buffer that a copy from SOURCE's START
// finds there: at most WANT of them, moved to AT.  What the move covers is
// gone from the window.
size_t take_ahead(HostFile* source, HostFile* dest, long long start, size_t want, char* at) {
    if (!window_holds(source, dest, start)) return 0;
    long long end = window_end(dest);
    size_t take = std::min(want, static_cast<size_t>(end - start));
    const char* from = dest->buffer + dest->ahead_at + static_cast<size_t>(start - dest->ahead_offset);
    if (from != at) memmove(at, from, take);
    return take;
}

// Forgets the bytes of the window that stand before UPTO in the buffer:
// something else has been put there.
void cover_ahead(HostFile* dest, size_t upto) {
    if (dest->ahead_in_file || dest->ahead_length == 0 || upto <= dest->ahead_at) return;
    size_t cut = std::min(upto - dest->ahead_at, dest->ahead_length);
    dest->ahead_at += cut;
    dest->ahead_offset += static_cast<long long>(cut);
    dest->ahead_length -= cut;
}

// Reads the WANTED bytes of a copy from the source's FROM into AT, with
// BUDGET bytes of the output's buffer free from AT on; the bytes read.
//
// A copy that goes on past the window (or, with none, past the last copy
// from this source) reads ahead as far as the budget allows.  The new
// window starts at the old one's end, so that the bytes between (skipped
// entries, gaps) are there too, and keeps the old window's last bytes (a
// third of the budget), for the entries out of order that come back to
// what the copies in order passed over.  It stands an eighth of the budget
// past AT, so that copies from elsewhere in the source meanwhile fit before
// it; the copy's own bytes move down into place.  A copy behind the window, or far beyond it, reads its own bytes
// and leaves the window as it is but for what those cover.
size_t read_for_copy(HostFile* source, HostFile* dest, char* at, long long from, size_t wanted, size_t budget) {
    bool window = has_window(source, dest);
    long long end = window_end(dest);
    long long behind = window ? end : dest->last_end;
    bool forward = (window || dest->last_source == source->id) && from >= behind &&
                   from - behind < static_cast<long long>(budget);
    long long read_from = from;
    size_t reserve = 0, tail = 0;
    long long keep_from = from;
    if (forward) {
        reserve = std::min(budget / AHEAD_RESERVE_PART, budget - wanted);
        if (window) {
            // The window's last third of the budget stays: entries out
            // of order come back to what the copies in order passed over.
            keep_from = std::max(dest->ahead_offset, end - static_cast<long long>(budget / AHEAD_KEPT_PART));
            size_t span = static_cast<size_t>(from - end) + wanted;
            size_t kept = static_cast<size_t>(end - std::min(keep_from, end));
            if (reserve + kept + span <= budget) {
                read_from = end;
                tail = kept;
            } else {
                keep_from = from;
            }
        }
    }
    size_t ask = forward ? budget - reserve - tail : wanted;
    char* place = at + reserve;
    // The spare room after the buffer takes the shift.
    uintptr_t past = (reinterpret_cast<uintptr_t>(place + tail) - static_cast<uintptr_t>(read_from)) % COPY_ALIAS_SPAN;
    size_t shift = past != 0 && past < SHORT_COPY_DISTANCE ? SHORT_COPY_DISTANCE : 0;
    if (tail != 0)
        memmove(place + shift, dest->buffer + dest->ahead_at + static_cast<size_t>(keep_from - dest->ahead_offset), tail);
    if (forward)
        dest->ahead_length = 0;  // what stays of it is now the tail
    else
        cover_ahead(dest, static_cast<size_t>(place - dest->buffer) + shift + ask);
    long long read = raw_read(source, place + shift + tail, ask, read_from);
    if (read < 0) {
        fail_stream(source);
        return 0;
    }
    size_t lead = static_cast<size_t>(from - read_from);
    size_t own = static_cast<size_t>(read) > lead ? std::min(static_cast<size_t>(read) - lead, wanted) : 0;
    char* own_bytes = place + shift + tail + lead;
    if (own != 0 && own_bytes != at) memmove(at, own_bytes, own);
    if (forward && tail + static_cast<size_t>(read) > 0) {
        dest->ahead_source = source->id;
        dest->ahead_offset = keep_from;
        dest->ahead_length = tail + static_cast<size_t>(read);
        dest->ahead_at = static_cast<size_t>(place + shift - dest->buffer);
    }
    return own;
}

// Reads whole items straight into the output's buffer, so that each byte is
// copied once on its way.  A copy that goes on forward from the last one
// from the same source (past a gap, as a WAD aligns its entries) reads
// ahead as far as the buffer has room, and any later copy of bytes among
// those finds them there, whatever its order: the entries of a WAD cost a
// read per buffer and not one each.  A copy elsewhere reads what it needs,
// beside the bytes read ahead, which stay for the copies that come back to
// them.  Stops at the first item it cannot read whole, with the source at
// that item's start; a failed read is the source's failure, for the
// caller's read of that item to report.
size_t buffered_copy_items(HostFile* source, HostFile* dest, size_t size, size_t count) {
    if (size > dest->buffer_size) return 0;
    if (dest->ahead_in_file) {
        // Bytes the kernel copied ahead lie in the file, not here.
        dest->ahead_source = 0;
        dest->ahead_length = 0;
        dest->ahead_in_file = false;
    }
    size_t done = 0;
    while (done < count) {
        long long start = source->position;
        // A copy that must read writes out what is gathered first, once it
        // fills half the buffer, so that it can read ahead far.
        bool in_ahead = window_holds(source, dest, start);
        if ((dest->buffer_size - dest->length < size || (!in_ahead && dest->length > dest->buffer_size / 2)) &&
            flush_whole_pages(dest) != 0)
            break;
        size_t room = dest->buffer_size - dest->length;
        size_t need = std::min(room / size, count - done) * size;
        char* at = dest->buffer + dest->length;

        size_t got = take_ahead(source, dest, start, need, at);
        cover_ahead(dest, dest->length + got);
        if (got < need) {
            long long from = start + static_cast<long long>(got);
            if (source->positional && !source->text && in_window(source) == 0) {
                got += read_for_copy(source, dest, at + got, from, need - got, room - got);
            } else {
                dest->ahead_length = 0;
                source->position = from;
                got += host_read(source, at + got, need - got);
            }
        }

        size_t length = got / size * size;
        source->position = start + static_cast<long long>(length);
        dest->length += length;
        dest->position += static_cast<long long>(length);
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
    const long long page = host_os_page_size();
    unsigned long long total = static_cast<unsigned long long>(size) * count;
    bool sequential = dest->last_source == source->id && dest->last_end == source->position;
    // Bytes already read ahead into the buffer are served from there.
    bool read_ahead = window_holds(source, dest, source->position);
    if (!read_ahead && !source->text && source->positional && !source->no_kernel_copy &&
        (source->position - dest->position) % page == 0 &&
        (total >= KERNEL_COPY_MIN || sequential)) {
        size_t done = host_os_kernel_copy(source, dest, size, count, sequential);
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

