// mylib: failure reports, memory and tracked files.
#include "mylib/mylib.h"

#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "host/host.h"

TrackedFile* my_file_slots[MY_MAX_FILES];
int my_files_need_init = 1;

// --- Standard output ---

namespace {

constexpr size_t PRINT_BUFFER_SIZE = 512;  // most lines fit; a longer one is formatted twice
const char* const STANDARD_OUTPUT_FAILURE = "error writing to standard output";

// Set once a failure report is ending the run: its status stands, whatever
// standard output does at exit.
bool ending_with_report = false;

// The host's standard output, once made.
HostFile* output_stream = nullptr;

// A run that reaches its end without a report must still have written its
// last lines; if it could not, it ends as the failed write does.  This runs
// after the host's own writing out at exit, and ends the process itself.
void check_standard_output_at_exit() {
    if (ending_with_report || output_stream == nullptr || host_flush(output_stream) == 0) return;
    fprintf(stderr, "system error: %s -- %s\n", strerror(errno), STANDARD_OUTPUT_FAILURE);
    _Exit(2);
}

HostFile* standard_output() {
    if (output_stream == nullptr) {
        // Registered before the stream exists, so that it runs after the
        // host's writing out of its streams at exit.
        static bool registered = false;
        if (!registered) {
            registered = true;
            atexit(check_standard_output_at_exit);
        }
        output_stream = host_standard_output();
    }
    return output_stream;
}

// Before anything goes to standard error: a combined log then shows each
// report after the progress that led to it.  A failure here is not reported
// over the report that follows, and a stream not yet made (the heap may
// have refused it) has nothing to write.
void begin_report() {
    ending_with_report = true;
    int reason = errno;
    if (output_stream != nullptr) host_flush(output_stream);
    errno = reason;
}

}  // namespace

void my_print(const char* text, size_t length) {
    if (host_write(standard_output(), text, length) != length) system_error("%s", STANDARD_OUTPUT_FAILURE);
}

namespace {

bool quiet_progress = false;

void print_formatted(const char* format, va_list values) {
    char buffer[PRINT_BUFFER_SIZE];
    va_list again;
    va_copy(again, values);
    int length = vsnprintf(buffer, sizeof buffer, format, values);
    if (length < 0) {
        va_end(again);
        system_error("%s", STANDARD_OUTPUT_FAILURE);
    }
    if (static_cast<size_t>(length) < sizeof buffer) {
        va_end(again);
        my_print(buffer, static_cast<size_t>(length));
        return;
    }
    std::string text(static_cast<size_t>(length) + 1, '\0');
    vsnprintf(text.data(), text.size(), format, again);
    va_end(again);
    my_print(text.data(), static_cast<size_t>(length));
}

}  // namespace

void my_printf(const char* format, ...) {
    va_list values;
    va_start(values, format);
    print_formatted(format, values);
    va_end(values);
}

void my_set_quiet(bool quiet) { quiet_progress = quiet; }

void my_progress(const char* format, ...) {
    if (quiet_progress) return;
    va_list values;
    va_start(values, format);
    print_formatted(format, values);
    va_end(values);
}

void my_progress_text(const char* text, size_t length) {
    if (!quiet_progress) my_print(text, length);
}

// --- Failure reports ---

void program_error(const char* source, long line) {
    begin_report();
    fprintf(stderr, "\a*** PROGRAM ERROR *** in file %s line %ld\n", source, line);
    exit(3);
}

void system_error(const char* format, ...) {
    begin_report();
    fprintf(stderr, "system error: %s -- ", strerror(errno));
    va_list values;
    va_start(values, format);
    vfprintf(stderr, format, values);
    va_end(values);
    fputs("\n", stderr);
    exit(2);
}

void fatal_error(const char* format, ...) {
    begin_report();
    if (format != nullptr) {
        va_list values;
        va_start(values, format);
        vfprintf(stderr, format, values);
        va_end(values);
        fputs(" !\n\n", stderr);
    }
    exit(1);
}

void fatal_message(const char* format, ...) {
    begin_report();
    va_list values;
    va_start(values, format);
    vfprintf(stderr, format, values);
    va_end(values);
    exit(1);
}

// --- Memory ---

// The host's heap may answer a request for 0 bytes with null; a 1-byte block
// keeps "never null" true without a special case for callers.
static size_t heap_request(size_t n) { return n == 0 ? 1 : n; }

void* my_malloc(size_t n) {
    void* block = malloc(heap_request(n));
    if (block == nullptr) system_error("error allocating %zu bytes", n);
    return block;
}

void* my_realloc(void* block, size_t n) {
    void* moved = realloc(block, heap_request(n));
    if (moved == nullptr) system_error("error reallocating to %zu bytes", n);
    return moved;
}

void my_free(void* block) { free(block); }

char* my_strdup(const char* text) {
    size_t size = strlen(text) + 1;
    char* copy = static_cast<char*>(my_malloc(size));
    memcpy(copy, text, size);
    return copy;
}

// Strings and containers allocate through the same report, so an exhausted
// heap ends the run with its message and status, never with an abort.
void* operator new(size_t n) {
    void* block = malloc(heap_request(n));
    if (block == nullptr) system_error("error allocating %zu bytes", n);
    return block;
}
void* operator new[](size_t n) { return operator new(n); }
void operator delete(void* block) noexcept { free(block); }
void operator delete[](void* block) noexcept { free(block); }
void operator delete(void* block, size_t) noexcept { free(block); }
void operator delete[](void* block, size_t) noexcept { free(block); }
// The forms that may answer null keep that contract; they only need to
// pair with the deletes above.
void* operator new(size_t n, const std::nothrow_t&) noexcept { return malloc(heap_request(n)); }
void* operator new[](size_t n, const std::nothrow_t&) noexcept { return malloc(heap_request(n)); }
void operator delete(void* block, const std::nothrow_t&) noexcept { free(block); }
void operator delete[](void* block, const std::nothrow_t&) noexcept { free(block); }

// --- Tracked files ---

void my_init_files() {
    my_files_need_init = 0;
    for (TrackedFile*& slot : my_file_slots) slot = nullptr;
}

static void lazy_init() {
    if (my_files_need_init) my_init_files();
}

// Takes the lowest free slot for a record whose stream OPEN_STREAM provides;
// a failed open gives the slot back and returns null with errno kept.
template <typename Open>
static TrackedFile* track_open(const char* name, Open open_stream) {
    lazy_init();
    int slot = 0;
    while (slot < MY_MAX_FILES && my_file_slots[slot] != nullptr) ++slot;
    if (slot == MY_MAX_FILES) system_error("no available FILE slots to open %s", name);

    TrackedFile* file = static_cast<TrackedFile*>(my_malloc(sizeof(TrackedFile)));
    my_file_slots[slot] = file;
    file->pending = nullptr;
    file->file_name = nullptr;
    file->last_size = file->last_count = 0;
    file->last_position = 0;
    file->stream = open_stream(file);
    if (file->stream == nullptr) {
        int reason = errno;
        my_free(file);
        my_file_slots[slot] = nullptr;
        errno = reason;
        return nullptr;
    }
    file->file_name = my_strdup(name);
    return file;
}

TrackedFile* my_fopen(const char* name, const char* mode) {
    return track_open(name, [&](TrackedFile*) { return host_open(name, mode); });
}

TrackedFile* my_fopen_found(const HostFind* find, const char* path) {
    return track_open(path, [&](TrackedFile*) { return host_open_found(find); });
}

TrackedFile* my_fcreate(const char* name) {
    return track_open(name, [&](TrackedFile* file) { return host_replace_open(name, &file->pending); });
}

// A seek or close of FILE failed: when what failed was the writing out of
// bytes held back, it ends the run as the last write, whose bytes were
// among them; otherwise it returns, for the caller's own report.
static void report_held_write(TrackedFile* file, bool write_failed) {
    if (write_failed && file->last_count > 0)
        system_error("error writing %zu %zu-byte entries at %lld to file %s", file->last_count, file->last_size,
                     file->last_position, file->file_name);
}

// Closes the stream and frees the record; returns the output still waiting
// to be put in place, if the file has one.  With KEEP_NAME the name copy is
// handed to the caller instead of being freed.
static HostReplace* close_record(TrackedFile* file, char** keep_name) {
    int slot = 0;
    while (slot < MY_MAX_FILES && my_file_slots[slot] != file) ++slot;
    if (slot == MY_MAX_FILES) program_error(MYLIB_SOURCE_NAME, CHECK_FCLOSE_UNTRACKED);
    if (file->stream == nullptr) program_error(MYLIB_SOURCE_NAME, CHECK_FCLOSE_NO_STREAM);

    bool write_failed = false;
    if (host_close(file->stream, &write_failed) != 0) {
        report_held_write(file, write_failed);
        system_error("error closing file %s", file->file_name);
    }
    HostReplace* pending = file->pending;
    if (keep_name != nullptr)
        *keep_name = file->file_name;
    else
        my_free(file->file_name);
    my_free(file);
    my_file_slots[slot] = nullptr;
    return pending;
}

void my_fclose(TrackedFile* file) {
    lazy_init();
    if (file == nullptr) return;
    if (HostReplace* pending = close_record(file, nullptr)) host_replace_abandon(pending);
}

void my_fcommit(TrackedFile* file) {
    lazy_init();
    if (file == nullptr) return;
    char* name = nullptr;
    HostReplace* pending = close_record(file, &name);
    // Only what follows the output's completion may still be lost after it
    // is in place; a reader of the progress that has gone away ends the run
    // here, with the earlier output kept.
    if (host_flush(standard_output()) != 0) system_error("%s", STANDARD_OUTPUT_FAILURE);
    if (pending != nullptr && host_replace_commit(pending) != 0)
        system_error("error renaming the finished output to %s", name);
    my_free(name);
}

void my_closeall() {
    for (TrackedFile* file : my_file_slots)
        if (file != nullptr) my_fclose(file);
}

size_t my_fread(void* buffer, size_t size, size_t count, TrackedFile* file) {
    lazy_init();
    if (file == nullptr) program_error(MYLIB_SOURCE_NAME, CHECK_FREAD_NO_FILE);
    if (file->stream == nullptr) program_error(MYLIB_SOURCE_NAME, CHECK_FREAD_NO_STREAM);
    if (size == 0 || count == 0) return count;

    long long position = my_ftell(file);
    if (host_read(file->stream, buffer, size * count) / size != count)
        system_error("error reading %zu %zu-byte entries at %lld from file %s", count, size, position,
                     file->file_name);
    return count;
}

unsigned long long my_file_id(const TrackedFile* file) { return host_stream_id(file->stream); }

bool try_touch(const char* path) { return host_touch(path) == 0; }

size_t my_fread_upto(void* buffer, size_t n, TrackedFile* file) {
    lazy_init();
    if (file == nullptr) program_error(MYLIB_SOURCE_NAME, CHECK_FREAD_NO_FILE);
    if (file->stream == nullptr) program_error(MYLIB_SOURCE_NAME, CHECK_FREAD_NO_STREAM);
    long long position = my_ftell(file);
    size_t got = host_read(file->stream, buffer, n);
    if (got != n && !host_eof(file->stream))
        system_error("error reading %zu 1-byte entries at %lld from file %s", n, position, file->file_name);
    return got;
}

bool try_fread_back(TrackedFile* output, long long at, void* buffer, size_t n) {
    lazy_init();
    if (output == nullptr) program_error(MYLIB_SOURCE_NAME, CHECK_FREAD_NO_FILE);
    if (output->stream == nullptr) program_error(MYLIB_SOURCE_NAME, CHECK_FREAD_NO_STREAM);
    return n == 0 || host_read_back(output->stream, at, buffer, n);
}

size_t my_fwrite(const void* buffer, size_t size, size_t count, TrackedFile* file) {
    lazy_init();
    if (file == nullptr) program_error(MYLIB_SOURCE_NAME, CHECK_FWRITE_NO_FILE);
    if (file->stream == nullptr) program_error(MYLIB_SOURCE_NAME, CHECK_FWRITE_NO_STREAM);
    if (size == 0 || count == 0) return count;

    long long position = my_ftell(file);
    file->last_size = size;
    file->last_count = count;
    file->last_position = position;
    if (host_write(file->stream, buffer, size * count) / size != count)
        system_error("error writing %zu %zu-byte entries at %lld to file %s", count, size, position,
                     file->file_name);
    return count;
}

void my_fcopy(void* buffer, size_t size, size_t count, TrackedFile* source, TrackedFile* dest) {
    lazy_init();
    if (source == nullptr) program_error(MYLIB_SOURCE_NAME, CHECK_FREAD_NO_FILE);
    if (source->stream == nullptr) program_error(MYLIB_SOURCE_NAME, CHECK_FREAD_NO_STREAM);
    if (dest == nullptr) program_error(MYLIB_SOURCE_NAME, CHECK_FWRITE_NO_FILE);
    if (dest->stream == nullptr) program_error(MYLIB_SOURCE_NAME, CHECK_FWRITE_NO_STREAM);
    if (size == 0 || count == 0) return;

    dest->last_size = size;
    dest->last_count = count;
    dest->last_position = my_ftell(dest);
    // Whatever the host could not move, from the first item it did not
    // finish, goes through the buffer: a failure is then reported exactly
    // as the read or write of that item meets it.
    for (size_t done = host_copy_items(source->stream, dest->stream, size, count); done < count; ++done) {
        my_fread(buffer, size, 1, source);
        my_fwrite(buffer, size, 1, dest);
    }
}

int my_fseek(TrackedFile* file, long long offset, int origin) {
    lazy_init();
    if (file == nullptr) program_error(MYLIB_SOURCE_NAME, CHECK_FSEEK_NO_FILE);
    if (file->stream == nullptr) program_error(MYLIB_SOURCE_NAME, CHECK_FSEEK_NO_STREAM);

    if (origin == SEEK_CUR) {
        if (offset == 0) return 0;
        long long before = host_tell(file->stream);
        if (before < 0) program_error(MYLIB_SOURCE_NAME, CHECK_FSEEK_BEFORE_NEGATIVE);
        if (host_seek(file->stream, offset, SEEK_CUR) != 0) {
            report_held_write(file, host_write_failed(file->stream));
            system_error("error incrementing current position %lld by %lld in file %s", before, offset,
                         file->file_name);
        }
        long long after = host_tell(file->stream);
        if (after < 0) program_error(MYLIB_SOURCE_NAME, CHECK_FSEEK_AFTER_NEGATIVE);
        if (after - before != offset)
            system_error("fseek failed to set the pointer to %lld in file %s", before + offset,
                         file->file_name);
        return 0;
    }
    if (origin == SEEK_SET) {
        // Already there: no seek, so buffered data and the end-of-file
        // indicator stay as they are.
        if (my_ftell(file) == offset) return 0;
        if (host_seek(file->stream, offset, SEEK_SET) != 0) {
            report_held_write(file, host_write_failed(file->stream));
            system_error("error fseeking to %lld in file %s", offset, file->file_name);
        }
        if (my_ftell(file) != offset)
            system_error("fseek failed to set the pointer to %lld in file %s", offset, file->file_name);
        return 0;
    }
    if (origin == SEEK_END) {
        if (host_seek(file->stream, offset, SEEK_END) != 0) {
            report_held_write(file, host_write_failed(file->stream));
            system_error("error fseeking %lld from end of file %s", offset, file->file_name);
        }
        return 0;
    }
    program_error(MYLIB_SOURCE_NAME, CHECK_FSEEK_BAD_ORIGIN);
}

long long my_ftell(TrackedFile* file) {
    lazy_init();
    if (file == nullptr) program_error(MYLIB_SOURCE_NAME, CHECK_FTELL_NO_FILE);
    if (file->stream == nullptr) program_error(MYLIB_SOURCE_NAME, CHECK_FTELL_NO_STREAM);
    long long position = host_tell(file->stream);
    if (position < 0) program_error(MYLIB_SOURCE_NAME, CHECK_FTELL_NEGATIVE);
    return position;
}

int my_feof(TrackedFile* file) {
    lazy_init();
    if (file == nullptr) program_error(MYLIB_SOURCE_NAME, CHECK_FEOF_NO_FILE);
    if (file->stream == nullptr) program_error(MYLIB_SOURCE_NAME, CHECK_FEOF_NO_STREAM);
    return host_eof(file->stream);
}

char* my_fgets(char* buffer, int size, TrackedFile* file, size_t* stored) {
    // A negative size would be handed to the stream as a huge one.
    if (size <= 0 || buffer == nullptr || file == nullptr)
        program_error(MYLIB_SOURCE_NAME, CHECK_FGETS_BAD_ARGS);
    return host_gets(buffer, size, file->stream, stored);
}
