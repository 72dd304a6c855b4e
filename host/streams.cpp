// The buffered streams of host/host.h, over what each host provides for a
// handle (host/host_core.h): reads at a position, writes of several pieces
// at once, seeks, and a copy inside the kernel where there is one.
// Portable.  Calls report failure by their result, with errno; a stream that
// failed once fails every later transfer with the first reason.
//
//   Streams     the record, failure, where bytes stand for the kernel's copy
//   Writing     pending pieces, the gather buffer, writing out
//   Reading     the record buffer
//   Calls       close, read, write, seek, lines, standard output
//   Copies      the copy window, a copy step by step, the kernel's copy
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

// Inputs keep one buffer of the file for the caller's reads of records
// (headers, directory entries) and lines; a larger read that misses it is
// data and goes straight to the caller, so the buffer over a directory
// survives the copying of the entries between its records.
constexpr size_t INPUT_BUFFER_SIZE = size_t{64} << 10;
constexpr size_t RECORD_READ_MAX = 64;

// Standard output carries a few lines per entry; this holds thousands of them.
constexpr size_t STANDARD_OUTPUT_BUFFER_SIZE = size_t{64} << 10;

// An output gathers what its caller writes, and small copies, into writes of
// up to this much: every write to a file costs the host a fixed amount
// (times, journal), whatever its size.
constexpr size_t GATHER_BUFFER_SIZE = size_t{256} << 10;

// The copy window takes this much of a source at a time: reads of this size
// cost within noise of a plain copy's 1 MiB ones, and with the gather buffer
// it keeps the output's memory at the megabyte it was.
constexpr size_t COPY_WINDOW_SIZE = size_t{768} << 10;

// Pieces handed to one write of several pieces: the least IOV_MAX of the
// POSIX hosts.
constexpr size_t PIECES_MAX = 1024;

// A copy of at most this many bytes that goes on from no earlier one (a
// whole lump, say) is read straight into the gather buffer: the window
// would have to be written out before the next such copy could read.
constexpr size_t STRAY_READ_MAX = size_t{128} << 10;

// A slice of the window shorter than this is copied into the gather buffer
// instead of being a piece of its own: the kernel spends about 35 ns on each
// piece of a write, more than copying a few hundred bytes here costs.
constexpr size_t SLICE_MIN = 512;

// The kernel's copy between the page cache and a program runs at a fifth to
// a half of its speed on some CPUs (AMD's string moves) when the destination
// lies 1 to 31 bytes past the source, counted within a span of 4 KiB; at 0,
// and from 32 on, it runs at full speed (bench/copy_distance.cpp measures
// it).  Copied bytes are therefore placed so that both their read and their
// write keep clear of that case.
constexpr uintptr_t COPY_ALIAS_SPAN = 4096;
constexpr uintptr_t SHORT_COPY_DISTANCE = 32;

int flush(HostFile* file);

// Streams open for writing.  Every way out through exit() writes out what
// they hold, as the standard streams' exit processing does.
std::vector<HostFile*> open_writers;

// Streams open for reading, for an output to be told from them.
std::vector<HostFile*> open_readers;

void flush_open_writers() {
    for (HostFile* file : open_writers) flush(file);
}

// Whether the kernel's copy of a byte from FROM to TO (addresses in memory,
// or offsets in a file, which the page cache lays out page by page) meets
// the slow case.
bool short_distance(uintptr_t from, uintptr_t to) {
    uintptr_t distance = (to - from) % COPY_ALIAS_SPAN;
    return distance != 0 && distance < SHORT_COPY_DISTANCE;
}

// ADDRESS, or the place SHORT_COPY_DISTANCE on, so that a read of the
// source's byte at OFFSET into it keeps clear of the slow case.  The write
// of those bytes then lies 0 or a whole multiple of SHORT_COPY_DISTANCE
// from its place in the output, clear of it too.
char* place_for_read(char* address, long long offset) {
    bool slow = short_distance(static_cast<uintptr_t>(offset), reinterpret_cast<uintptr_t>(address));
    return slow ? address + SHORT_COPY_DISTANCE : address;
}

// The place within a page of the file offset AT.
size_t within_page(long long at) {
    long long span = static_cast<long long>(COPY_ALIAS_SPAN);
    return static_cast<size_t>((at % span + span) % span);
}

char* page_aligned(char* storage) {
    uintptr_t address = reinterpret_cast<uintptr_t>(storage);
    return storage + (COPY_ALIAS_SPAN - address % COPY_ALIAS_SPAN) % COPY_ALIAS_SPAN;
}

// Room for SIZE bytes that start anywhere within the first page past an
// aligned place, and SHORT_COPY_DISTANCE further on.
constexpr size_t placed_room(size_t size) { return size + 2 * COPY_ALIAS_SPAN + SHORT_COPY_DISTANCE; }

}  // namespace

// Allocations here go through the program's own heap report: an exhausted
// heap ends the run with its message instead of passing for a failed open.
HostFile* host_new_stream(HostHandle fd, bool writing, bool text, size_t size) {
    static unsigned long long next_id = 0;
    if (size == 0) size = writing ? GATHER_BUFFER_SIZE : INPUT_BUFFER_SIZE;
    HostFile* file = new HostFile;
    file->fd = fd;
    file->writing = writing;
    file->text = text;
    file->positional = !text;
    file->buffer_size = size;
    file->id = ++next_id;
    if (writing) {
        file->storage = new char[placed_room(size)];
        file->gather_base = page_aligned(file->storage);
        file->gather_end = file->gather_base;
        file->gather_limit = file->storage + placed_room(size);
        static bool registered = false;
        if (!registered) {
            registered = true;
            atexit(flush_open_writers);
        }
        open_writers.push_back(file);
    } else {
        file->storage = new char[placed_room(size)];
        file->buffer = page_aligned(file->storage);
        open_readers.push_back(file);
    }
    return file;
}

bool host_is_open_for_reading(const HostIdentity& identity) {
    for (const HostFile* file : open_readers)
        if (host_same_identity(file->identity, identity)) return true;
    return false;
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

// --- Writing ---
//
// An output's bytes wait as pieces, in file order, until they are written
// out together: runs of the gather buffer, which holds what the caller
// wrote and small copies, and slices of the copy window.  `pending` counts
// them; they belong just before `position`.

// Writes all of DATA at the handle's position; the bytes written.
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

// Bytes the kernel copied ahead into the file past the position are no
// longer the next copy's once something else goes there.
void forget_kernel_ahead(HostFile* file) {
    file->kernel_ahead_source = 0;
    file->kernel_ahead_length = 0;
}

// Adds the N bytes at DATA as the next piece, joined to the last one when
// they follow it in memory.
void add_piece(HostFile* file, const char* data, size_t n) {
    if (!file->pieces.empty() && file->pieces.back().data + file->pieces.back().length == data)
        file->pieces.back().length += n;
    else
        file->pieces.push_back({data, n});
    file->pending += n;
    file->position += static_cast<long long>(n);
}

// The gather buffer starts afresh once nothing points into it, its next byte
// on the place within a page of that byte's offset in the file: the kernel
// then copies it out in whole pages.
void restart_gather(HostFile* file) {
    if (file->pieces.empty()) file->gather_end = file->gather_base + within_page(file->position);
}

// Writes out every pending piece, after moving the handle to their place
// when it is elsewhere.  0, or -1 with the stream failed.
int flush(HostFile* file) {
    if (!file->writing) return 0;
    if (stream_failed(file)) return -1;
    if (file->pending == 0) return 0;
    long long start = file->position - static_cast<long long>(file->pending);
    if (file->fd_behind && host_os_seek(file->fd, start, SEEK_SET) < 0) {
        fail_stream(file);
        file->write_failed = true;
        return -1;
    }
    file->fd_behind = false;
    std::vector<HostPiece>& pieces = file->pieces;
    size_t first = 0;
    long long written = 0;
    int status = 0;
    while (first < pieces.size()) {
        long long wrote = host_os_write_pieces(file->fd, &pieces[first], std::min(PIECES_MAX, pieces.size() - first));
        if (wrote < 0 && errno == EINTR) continue;
        if (wrote <= 0) {
            if (wrote == 0) errno = EIO;
            fail_stream(file);
            file->write_failed = true;
            status = -1;
            break;
        }
        written += wrote;
        // What a write took of the pieces: the whole ones, and the start of the next.
        for (size_t left = static_cast<size_t>(wrote); left > 0;) {
            size_t take = std::min(left, pieces[first].length);
            pieces[first].data += take;
            pieces[first].length -= take;
            left -= take;
            if (pieces[first].length == 0) ++first;
        }
    }
    file->written_end = std::max(file->written_end, start + written);
    pieces.clear();
    file->pending = 0;
    file->window_pinned = false;
    restart_gather(file);
    return status;
}

// A place for N bytes (at most the buffer's size) at the end of the gather
// buffer, after writing out what is pending when they do not fit or the
// pieces are as many as one write takes.  For bytes that a read puts there
// from a source's OFFSET (-1 for none), the place keeps the read clear of
// the slow case.  Null when the writing out failed.
char* gather_room(HostFile* file, size_t n, long long offset) {
    restart_gather(file);
    char* at = offset >= 0 ? place_for_read(file->gather_end, offset) : file->gather_end;
    if (at + n <= file->gather_limit && file->pieces.size() < PIECES_MAX) return at;
    if (flush(file) != 0) return nullptr;
    return offset >= 0 ? place_for_read(file->gather_end, offset) : file->gather_end;
}

// The N bytes now at AT, a place gather_room gave, are the output's next.
void gathered(HostFile* file, char* at, size_t n) {
    if (n == 0) return;
    forget_kernel_ahead(file);
    add_piece(file, at, n);
    file->gather_end = at + n;
}

// Takes back the last N bytes given to the output: from the pending pieces,
// or, where they were written out already, by writing over them later (the
// close cuts off what is left past the end).
void drop_last(HostFile* file, size_t n) {
    if (n == 0) return;
    forget_kernel_ahead(file);
    file->position -= static_cast<long long>(n);
    if (n >= file->pending) {
        bool written = n > file->pending;
        file->pieces.clear();
        file->pending = 0;
        file->window_pinned = false;
        if (written) file->fd_behind = true;
        return;
    }
    file->pending -= n;
    while (n > 0) {
        HostPiece& last = file->pieces.back();
        size_t cut = std::min(n, last.length);
        last.length -= cut;
        n -= cut;
        if (last.length == 0) file->pieces.pop_back();
    }
}

// --- Reading ---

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

// UTF-8 of the code point C at OUT; the bytes.
size_t put_utf8(char* out, uint32_t c) {
    if (c < 0x80) {
        out[0] = static_cast<char>(c);
        return 1;
    }
    if (c < 0x800) {
        out[0] = static_cast<char>(0xc0 | (c >> 6));
        out[1] = static_cast<char>(0x80 | (c & 0x3f));
        return 2;
    }
    if (c < 0x10000) {
        out[0] = static_cast<char>(0xe0 | (c >> 12));
        out[1] = static_cast<char>(0x80 | ((c >> 6) & 0x3f));
        out[2] = static_cast<char>(0x80 | (c & 0x3f));
        return 3;
    }
    out[0] = static_cast<char>(0xf0 | (c >> 18));
    out[1] = static_cast<char>(0x80 | ((c >> 12) & 0x3f));
    out[2] = static_cast<char>(0x80 | ((c >> 6) & 0x3f));
    out[3] = static_cast<char>(0x80 | (c & 0x3f));
    return 4;
}

constexpr uint32_t REPLACEMENT_CHARACTER = 0xfffd;

// Reads a UTF-16 text on and puts its characters into the record buffer as
// UTF-8: at most half the buffer's bytes of it at a time, as a character
// takes at most half again as many bytes in UTF-8.  The bytes put there, 0
// at the end of the data, -1 on failure.  A code unit split between reads,
// or a surrogate pair, waits in text_raw for the rest.
long long read_utf16(HostFile* file) {
    std::string& raw = file->text_raw;
    for (;;) {
        if (!file->text_raw_ended) {
            size_t have = raw.size();
            raw.resize(have + file->buffer_size / 2);
            long long got = raw_read(file, raw.data() + have, file->buffer_size / 2, -1);
            if (got < 0) {
                raw.resize(have);
                return -1;
            }
            raw.resize(have + static_cast<size_t>(got));
            file->text_raw_ended = got == 0;
        }
        auto unit = [&](size_t at) {
            unsigned char a = static_cast<unsigned char>(raw[at]), b = static_cast<unsigned char>(raw[at + 1]);
            return file->text_utf16 == 1 ? static_cast<uint32_t>(a | (b << 8)) : static_cast<uint32_t>((a << 8) | b);
        };
        size_t at = 0, out = 0;
        while (at + 2 <= raw.size()) {
            uint32_t c = unit(at);
            size_t used = 2;
            if (c >= 0xd800 && c < 0xdc00) {
                if (at + 4 > raw.size() && !file->text_raw_ended) break;  // the pair's rest comes later
                uint32_t low = at + 4 <= raw.size() ? unit(at + 2) : 0;
                if (low >= 0xdc00 && low < 0xe000) {
                    c = 0x10000 + ((c - 0xd800) << 10) + (low - 0xdc00);
                    used = 4;
                } else {
                    c = REPLACEMENT_CHARACTER;
                }
            } else if (c >= 0xdc00 && c < 0xe000) {
                c = REPLACEMENT_CHARACTER;
            }
            out += put_utf8(file->buffer + out, c);
            at += used;
        }
        raw.erase(0, at);
        if (out > 0) return static_cast<long long>(out);
        if (file->text_raw_ended) return 0;
    }
}

// Fills the record buffer from the stream's position, placed clear of the
// slow case.  The bytes now in it, 0 at the end of the data, -1 on failure.
// A text's start may be a byte-order mark: UTF-8's is skipped, and UTF-16's
// makes the rest be read as UTF-16.
long long fill(HostFile* file) {
    file->window_start = file->position;
    file->length = 0;
    file->buffer = place_for_read(page_aligned(file->storage), file->position);
    for (;;) {
        if (file->text_ended) return 0;
        long long got = file->text_utf16 != 0 ? read_utf16(file)
                                               : raw_read(file, file->buffer, file->buffer_size, file->position);
        if (got <= 0) return got;
        if (!file->text) {
            file->length = static_cast<size_t>(got);
            return got;
        }
        size_t from = 0;
        if (!file->text_started) {
            file->text_started = true;
            const unsigned char* b = reinterpret_cast<const unsigned char*>(file->buffer);
            if (got >= 2 && ((b[0] == 0xff && b[1] == 0xfe) || (b[0] == 0xfe && b[1] == 0xff))) {
                file->text_utf16 = b[0] == 0xff ? 1 : 2;
                file->text_raw.assign(file->buffer + 2, static_cast<size_t>(got) - 2);
                continue;
            }
            if (got >= 3 && b[0] == 0xef && b[1] == 0xbb && b[2] == 0xbf) from = 3;
        }
        size_t kept = 0;
        for (long long i = static_cast<long long>(from); i < got; ++i) {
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

// Bytes of the record buffer from AT on.
size_t in_record_buffer(const HostFile* file, long long at) {
    if (file->writing || at < file->window_start) return 0;
    long long offset = at - file->window_start;
    return offset < static_cast<long long>(file->length) ? file->length - static_cast<size_t>(offset) : 0;
}

const char* record_at_position(const HostFile* file) {
    return file->buffer + (file->position - file->window_start);
}

}  // namespace

// --- Calls ---

int host_flush(HostFile* file) { return flush(file); }

bool host_read_back(HostFile* file, long long at, void* data, size_t n) {
    if (!file->writing || flush(file) != 0) return false;
    char* out = static_cast<char*>(data);
    bool whole = true;
    for (size_t done = 0; done < n && whole;) {
        long long got = host_os_read(file->fd, out + done, n - done, at + static_cast<long long>(done));
        if (got == 0) errno = EIO;  // the bytes asked for lie past the end written
        whole = got > 0;
        if (whole) done += static_cast<size_t>(got);
    }
    // A positional read may move a host's file pointer (Windows' does): the
    // next write goes where the stream stands.
    int reason = errno;
    if (host_os_seek(file->fd, file->position, SEEK_SET) < 0) return false;
    errno = reason;
    return whole;
}

bool host_write_failed(const HostFile* file) { return file->write_failed; }

namespace {

HostFile* standard_output_stream = nullptr;

}  // namespace

void host_drop_standard_output() {
    HostFile* out = standard_output_stream;
    if (out == nullptr) return;
    out->position -= static_cast<long long>(out->pending);
    out->pieces.clear();
    out->pending = 0;
    restart_gather(out);
}

HostFile* host_standard_output() {
    HostFile*& out = standard_output_stream;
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

int host_close(HostFile* file, bool* write_failed) {
    if (file->writing) {
        open_writers.erase(std::remove(open_writers.begin(), open_writers.end(), file), open_writers.end());
        host_forget_output(file);
    } else {
        open_readers.erase(std::remove(open_readers.begin(), open_readers.end(), file), open_readers.end());
    }
    int status = flush(file);
    int reason = errno;
    // Bytes copied ahead, or taken back, past what the caller finally wrote go.
    long long end = std::max(file->high_water, file->position);
    if (status == 0 && file->writing && file->written_end > end && host_os_truncate(file->fd, end) != 0) {
        status = -1;
        reason = errno;
    }
    if (host_os_close(file->fd) != 0 && status == 0) {
        status = -1;
        reason = errno;
    }
    if (write_failed != nullptr) *write_failed = file->write_failed;
    delete[] file->storage;
    delete[] file->window_storage;
    delete file;
    errno = reason;
    return status;
}

size_t host_read(HostFile* file, void* data, size_t n) {
    char* out = static_cast<char*>(data);
    if (!ready_for(file, false)) return 0;
    size_t done = 0;
    while (done < n) {
        if (size_t ready = in_record_buffer(file, file->position)) {
            size_t take = std::min(ready, n - done);
            memcpy(out + done, record_at_position(file), take);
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
    if (n == 0) return 0;
    const bool slow = file->positional && short_distance(reinterpret_cast<uintptr_t>(in), static_cast<uintptr_t>(file->position));
    if (n >= file->buffer_size && !slow) {
        // Written straight from the caller's memory, after what is pending.
        if (flush(file) != 0) return 0;
        forget_kernel_ahead(file);
        if (file->fd_behind && host_os_seek(file->fd, file->position, SEEK_SET) < 0) {
            fail_stream(file);
            return 0;
        }
        file->fd_behind = false;
        size_t wrote = write_all(file->fd, in, n);
        file->written_end = std::max(file->written_end, file->position + static_cast<long long>(wrote));
        file->position += static_cast<long long>(wrote);
        if (wrote < n) fail_stream(file);
        restart_gather(file);
        return wrote;
    }
    // Gathered, a buffer's worth at a time: small writes, and a large one
    // whose bytes stand where the kernel's copy of them would meet the slow case.
    for (size_t done = 0; done < n;) {
        size_t take = std::min(n - done, file->buffer_size);
        char* at = gather_room(file, take, -1);
        if (at == nullptr) return done;
        memcpy(at, in + done, take);
        gathered(file, at, take);
        done += take;
    }
    if (file->line_buffered && memchr(in, '\n', n) != nullptr && flush(file) != 0) return 0;
    return n;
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
        forget_kernel_ahead(file);
    }
    if (file->writing || !file->positional) {
        if (flush(file) != 0 || host_os_seek(file->fd, target, SEEK_SET) < 0) return -1;
        if (!file->writing) file->length = 0;
        file->fd_behind = false;
    }
    file->position = target;
    file->eof = false;
    if (file->writing) restart_gather(file);
    return 0;
}

long long host_tell(HostFile* file) { return file->position; }

unsigned long long host_stream_id(const HostFile* file) { return file->id; }

int host_eof(HostFile* file) { return file->eof ? 1 : 0; }

char* host_gets(char* line, int size, HostFile* file, size_t* stored_bytes) {
    if (stored_bytes != nullptr) *stored_bytes = 0;
    if (!ready_for(file, false)) return nullptr;
    int stored = 0;
    while (stored < size - 1) {
        size_t ready = in_record_buffer(file, file->position);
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
        const char* at = record_at_position(file);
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

// --- Copies ---
//
// The copy window.  An output keeps one window, the bytes of the source it
// copies from: `window_length` bytes from `window` on are the bytes of the
// source `window_source` from `window_offset` on, exactly as one read
// returned them, and nothing else is ever put there.  A copy takes from the
// window only bytes inside that range, as slices written out where they
// stand; any other byte is read.  The window is read again only after every
// piece that points into it has been written out.  So a byte that goes out
// as a slice is copied twice in all: into the program by one read, out of
// it by one write.  Only short slices, and the rare one whose write would
// meet the slow case, are copied into the gather buffer on their way.

namespace {

bool window_holds(const HostFile* dest, const HostFile* source, long long at) {
    return dest->window_source == source->id && at >= dest->window_offset &&
           at < dest->window_offset + static_cast<long long>(dest->window_length);
}

long long window_end(const HostFile* dest) {
    return dest->window_offset + static_cast<long long>(dest->window_length);
}

// Reads the window from SOURCE's FROM on, for the copy of its byte at AT
// (FROM or after) to DEST's position: that byte lands on the place within a
// page of its offset in the output, so that the kernel copies it out in
// whole pages, and the read keeps clear of the slow case.  Whether the
// window now holds AT; false at the end of the source's data, or when a
// transfer failed (the stream that met it failed).
bool fill_window(HostFile* source, HostFile* dest, long long from, long long at) {
    if (dest->window_pinned && flush(dest) != 0) return false;
    if (dest->window_storage == nullptr) dest->window_storage = new char[placed_room(COPY_WINDOW_SIZE)];
    dest->window_source = 0;
    dest->window_length = 0;
    char* first = page_aligned(dest->window_storage) + within_page(dest->position - (at - from));
    first = place_for_read(first, from);
    long long got = raw_read(source, first, COPY_WINDOW_SIZE, from);
    if (got < 0) {
        fail_stream(source);
        return false;
    }
    if (got == 0) return false;
    dest->window = first;
    dest->window_source = source->id;
    dest->window_offset = from;
    dest->window_length = static_cast<size_t>(got);
    return window_holds(dest, source, at);
}

// Copies up to WANT bytes of the window from AT on to the output: a slice
// of it, or a copy in the gather buffer for a short one, and for one that
// stands where the kernel's copy of it to its place would meet the slow case
// (an entry that comes back to bytes before the one the window was read
// for, say).
size_t take_from_window(HostFile* dest, long long at, size_t want) {
    size_t n = std::min(want, static_cast<size_t>(window_end(dest) - at));
    const char* from = dest->window + (at - dest->window_offset);
    const bool slow = short_distance(reinterpret_cast<uintptr_t>(from), static_cast<uintptr_t>(dest->position));
    if (n < SLICE_MIN || slow) {
        n = std::min(n, dest->buffer_size);
        char* place = gather_room(dest, n, -1);
        if (place == nullptr) return 0;
        memcpy(place, from, n);
        gathered(dest, place, n);
        return n;
    }
    if (dest->pieces.size() >= PIECES_MAX && flush(dest) != 0) return 0;
    forget_kernel_ahead(dest);
    add_piece(dest, from, n);
    dest->window_pinned = true;
    return n;
}

// Whether the WANT bytes at AT of SOURCE go to DEST's position best inside
// the kernel: whole pages move there only when source and output stand at
// the same offset within a page (otherwise every page would be written
// across two, which costs more than copying it through here), and a small
// copy gains only when it goes on from the last one, which copied its bytes
// ahead.
bool kernel_copy_fits(const HostFile* source, const HostFile* dest, long long at, size_t want) {
    if (source->text || !source->positional || source->no_kernel_copy) return false;
    if ((at - dest->position) % host_os_page_size() != 0) return false;
    bool sequential = dest->last_source == source->id && dest->last_end == at;
    return sequential || want >= KERNEL_COPY_MIN;
}

// Copies the first of the WANT bytes at AT of SOURCE to DEST's position:
// from the window, from the source's record buffer, or read now.  A copy
// from bytes past the window, as a WAD's entries come one after another,
// moves the window on: from its end, when the copy starts near enough for
// the bytes between (gaps, entries out of order) to be kept too.  A copy
// from before the window, as an entry out of order or one that names
// another's data, and a small one that goes on from nothing (a whole lump,
// a WAD's first entry), reads its own bytes straight into the gather buffer
// and leaves the window where it is.  The bytes copied; 0 at the end of
// the source's data or when a transfer failed (the stream that met it
// failed).
size_t copy_step(HostFile* source, HostFile* dest, long long at, size_t want) {
    if (window_holds(dest, source, at)) return take_from_window(dest, at, want);
    size_t ready = in_record_buffer(source, at);
    if (ready > 0 || source->text || !source->positional) {
        // Through the stream's own reads, which serve its record buffer first.
        size_t n = std::min(want, ready > 0 ? ready : dest->buffer_size);
        char* place = gather_room(dest, n, -1);
        if (place == nullptr) return 0;
        source->position = at;
        size_t got = host_read(source, place, n);
        gathered(dest, place, got);
        return got;
    }
    // Where the bytes read last from this source end: the window's end, or
    // the last copy's.  A copy that starts there or a little after goes on.
    const bool own_window = dest->window_source == source->id;
    const long long end = own_window ? window_end(dest) : dest->last_source == source->id ? dest->last_end : -1;
    const bool goes_on = end >= 0 && at >= end && at - end < static_cast<long long>(COPY_WINDOW_SIZE / 2);
    if (goes_on || (own_window && at >= end) || (!own_window && want > STRAY_READ_MAX)) {
        // A run that goes on at the output's own offsets within a page
        // moves on inside the kernel.
        if (kernel_copy_fits(source, dest, at, want)) {
            if (flush(dest) != 0) return 0;
            source->position = at;
            size_t got = host_os_kernel_copy(source, dest, 1, want, true);
            if (got > 0 || stream_failed(dest)) return got;
        }
        if (!fill_window(source, dest, goes_on ? end : at, at)) return 0;
        return take_from_window(dest, at, want);
    }
    // Before the window, or a small copy that does not go on from an
    // earlier one (a whole lump, the first entry of a WAD).
    size_t n = std::min(want, dest->buffer_size);
    char* place = gather_room(dest, n, at);
    if (place == nullptr) return 0;
    long long got = raw_read(source, place, n, at);
    if (got < 0) {
        fail_stream(source);
        return 0;
    }
    gathered(dest, place, static_cast<size_t>(got));
    return static_cast<size_t>(got);
}

// Copies COUNT items of SIZE bytes from SOURCE's position step by step; stops
// at the first item it cannot copy whole, and takes back what it gave of it.
size_t buffered_copy(HostFile* source, HostFile* dest, size_t size, size_t count) {
    const long long start = source->position;
    const size_t total = size * count;
    size_t done = 0;
    while (done < total) {
        size_t got = copy_step(source, dest, start + static_cast<long long>(done), total - done);
        if (got == 0) break;
        done += got;
        dest->last_source = source->id;
        dest->last_end = start + static_cast<long long>(done);
    }
    size_t whole = done / size * size;
    drop_last(dest, done - whole);
    source->position = start + static_cast<long long>(whole);
    return whole / size;
}

size_t copy_items(HostFile* source, HostFile* dest, size_t size, size_t count) {
    if (source->writing || !dest->writing || stream_failed(dest)) return 0;
    const long long at = source->position;
    if (!window_holds(dest, source, at) && kernel_copy_fits(source, dest, at, size * count)) {
        if (flush(dest) != 0) return 0;
        bool sequential = dest->last_source == source->id && dest->last_end == at;
        size_t done = host_os_kernel_copy(source, dest, size, count, sequential);
        if (done > 0 || stream_failed(dest)) return done;
    }
    forget_kernel_ahead(dest);
    return buffered_copy(source, dest, size, count);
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
