// Host layer for POSIX hosts (Linux, macOS).
#include "host/host.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <unordered_map>

namespace {

constexpr char CTRL_Z = 0x1a;
constexpr char CARRIAGE_RETURN = 0x0d;
constexpr mode_t PLAIN_CREATE_MODE = 0666;
constexpr int MAX_LINK_DEPTH = 40;  // as the kernel's own limit on link chains

// DOS programs and response files write "\" between directories.
std::string host_path(const char* name) {
    std::string path(name);
    std::replace(path.begin(), path.end(), '\\', '/');
    return path;
}

// --- Text mode: a stream over the raw descriptor that drops carriage
// returns and ends at the first Ctrl-Z. ---

struct TextSource {
    int fd;
    bool ended;
};

ssize_t text_read(void* cookie, char* buffer, size_t size) {
    TextSource* source = static_cast<TextSource*>(cookie);
    while (!source->ended) {
        ssize_t got = read(source->fd, buffer, size);
        if (got < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        if (got == 0) return 0;
        size_t kept = 0;
        for (ssize_t i = 0; i < got; ++i) {
            if (buffer[i] == CTRL_Z) {
                source->ended = true;
                break;
            }
            if (buffer[i] != CARRIAGE_RETURN) buffer[kept++] = buffer[i];
        }
        // A piece of nothing but carriage returns is not the end of the data.
        if (kept > 0) return static_cast<ssize_t>(kept);
    }
    return 0;
}

int text_close(void* cookie) {
    TextSource* source = static_cast<TextSource*>(cookie);
    int status = close(source->fd);
    delete source;
    return status;
}

#ifdef __APPLE__
int text_read_bsd(void* cookie, char* buffer, int size) {
    return static_cast<int>(text_read(cookie, buffer, static_cast<size_t>(size)));
}
#endif

FILE* open_text(const std::string& path) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return nullptr;
    TextSource* source = new TextSource{fd, false};
#ifdef __APPLE__
    FILE* stream = funopen(source, text_read_bsd, nullptr, nullptr, text_close);
#else
    cookie_io_functions_t functions{text_read, nullptr, nullptr, text_close};
    FILE* stream = fopencookie(source, "r", functions);
#endif
    if (stream == nullptr) {
        int reason = errno;
        close(fd);
        delete source;
        errno = reason;
    }
    return stream;
}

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

void remove_unfinished_outputs() {
    for (char* path : unfinished_outputs) unlink(path);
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
    atexit(remove_unfinished_outputs);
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

FILE* host_fopen(const char* name, const char* mode) {
    std::string path = host_path(name);
    if (strcmp(mode, "rt") == 0) return open_text(path);
    return fopen(path.c_str(), mode);
}

size_t host_copy_items(FILE* source, FILE* dest, size_t size, size_t count) {
#ifdef __linux__
    int in = fileno(source), out = fileno(dest);
    if (in < 0 || out < 0 || fflush(dest) != 0) return 0;
    off_t in_start = ftello(source), out_start = ftello(dest);
    if (in_start < 0 || out_start < 0) return 0;

    // Explicit offsets leave the descriptors' own positions alone; the
    // streams are moved to the end of what was copied afterwards.
    off_t in_at = in_start, out_at = out_start;
    unsigned long long total = static_cast<unsigned long long>(size) * count, copied = 0;
    while (copied < total) {
        ssize_t moved = copy_file_range(in, &in_at, out, &out_at, static_cast<size_t>(total - copied), 0);
        if (moved <= 0) break;
        copied += static_cast<unsigned long long>(moved);
    }
    size_t items = static_cast<size_t>(copied / size);
    off_t length = static_cast<off_t>(items * size);
    if (fseeko(source, in_start + length, SEEK_SET) != 0 || fseeko(dest, out_start + length, SEEK_SET) != 0) {
        // Positions unknown: put both back and let the caller copy it all.
        fseeko(source, in_start, SEEK_SET);
        fseeko(dest, out_start, SEEK_SET);
        return 0;
    }
    return items;
#else
    (void)source, (void)dest, (void)size, (void)count;
    return 0;
#endif
}

struct HostReplace {
    char* hidden_path;  // in unfinished_outputs until committed or abandoned
    std::string final_path;
};

FILE* host_replace_open(const char* name, HostReplace** pending) {
    *pending = nullptr;
    std::string path = host_path(name);
    if (!resolve_links(path)) return nullptr;

    struct stat info;
    bool exists = stat(path.c_str(), &info) == 0;
    if (!exists && errno != ENOENT) return nullptr;
    if (exists && !S_ISREG(info.st_mode)) return fopen(path.c_str(), "wb");
    if (exists && access(path.c_str(), W_OK) != 0) return nullptr;

    install_cleanup();
    size_t slash = path.rfind('/');
    std::string dir = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
    std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
    std::string hidden = dir + "." + base + ".XXXXXX";
    char* hidden_path = strdup(hidden.c_str());
    if (hidden_path == nullptr) return nullptr;
    int fd;
    {
        EndingSignalsBlocked blocked;
        fd = mkstemp(hidden_path);
        if (fd >= 0) unfinished_outputs.push_back(hidden_path);
    }
    if (fd < 0) {
        int reason = errno;
        free(hidden_path);
        errno = reason;
        return nullptr;
    }
    mode_t mode = exists ? (info.st_mode & 07777) : (PLAIN_CREATE_MODE & ~current_umask());
    FILE* stream = nullptr;
    if (fchmod(fd, mode) == 0) stream = fdopen(fd, "wb");
    if (stream == nullptr) {
        int reason = errno;
        close(fd);
        unlink(hidden_path);
        forget_unfinished(hidden_path);
        free(hidden_path);
        errno = reason;
        return nullptr;
    }
    if (exists) replaced_files.push_back({info.st_dev, info.st_ino});
    *pending = new HostReplace{hidden_path, path};
    return stream;
}

int host_replace_commit(HostReplace* pending) {
    if (rename(pending->hidden_path, pending->final_path.c_str()) != 0) return -1;
    forget_unfinished(pending->hidden_path);
    free(pending->hidden_path);
    delete pending;
    return 0;
}

void host_replace_abandon(HostReplace* pending) {
    unlink(pending->hidden_path);
    forget_unfinished(pending->hidden_path);
    free(pending->hidden_path);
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

bool has_wildcard(const std::string& text) { return text.find_first_of("*?") != std::string::npos; }

// The key under which a name without wildcards matches: both fields folded.
std::string match_key(const std::string& name) {
    size_t dot = field_split(name.data(), name.size());
    std::string key;
    for (size_t i = 0; i < dot; ++i) key += fold(name[i]);
    key += '/';  // never part of a name
    for (size_t i = dot + 1; i < name.size(); ++i) key += fold(name[i]);
    return key;
}

}  // namespace

bool host_dos_match(const char* pattern, const char* name) {
    size_t pattern_length = strlen(pattern), name_length = strlen(name);
    size_t pattern_dot = field_split(pattern, pattern_length);
    size_t name_dot = field_split(name, name_length);
    auto extension = [](const char* text, size_t length, size_t dot) {
        return dot < length ? std::pair(text + dot + 1, length - dot - 1) : std::pair(text + length, size_t{0});
    };
    auto [pattern_ext, pattern_ext_length] = extension(pattern, pattern_length, pattern_dot);
    auto [name_ext, name_ext_length] = extension(name, name_length, name_dot);
    return match_field(pattern, pattern_dot, name, name_dot) &&
           match_field(pattern_ext, pattern_ext_length, name_ext, name_ext_length);
}

// One directory's names, listed once per run and sorted in byte order.
struct HostDirListing {
    std::string path;  // with a trailing "/", or empty for the current directory
    bool readable = false;
    std::vector<std::string> names;  // hidden names already left out
    std::unordered_map<std::string, std::vector<size_t>> by_key;  // built on first use
    bool keyed = false;
};

namespace {

std::map<std::string, std::unique_ptr<HostDirListing>> listings;

// Lists DIR once.  False with errno when the listing failed part way.
bool list_directory(HostDirListing& listing) {
    DIR* dir = opendir(listing.path.empty() ? "." : listing.path.c_str());
    if (dir == nullptr) {
        // Missing, not a directory or not ours to read: nothing matches.
        if (errno == ENOENT || errno == ENOTDIR || errno == EACCES || errno == EPERM ||
            errno == ENAMETOOLONG || errno == ELOOP)
            return true;
        return false;
    }
    for (;;) {
        errno = 0;
        struct dirent* entry = readdir(dir);
        if (entry == nullptr) break;
        if (entry->d_name[0] == '.') continue;
        listing.names.emplace_back(entry->d_name);
    }
    int reason = errno;
    closedir(dir);
    if (reason != 0) {
        errno = reason;
        return false;
    }
    std::sort(listing.names.begin(), listing.names.end());
    listing.readable = true;
    return true;
}

// Decides whether NAME of the search's listing is admitted.  HOST_FIND_NONE
// for an entry that is not a regular file or that is no longer there.
HostFindStatus examine(HostFind* find, const std::string& name) {
    std::string path = find->listing->path + name;
    struct stat info;
    if (stat(path.c_str(), &info) != 0) {
        // Vanished since the listing, or a dangling or looping link.
        if (errno == ENOENT || errno == ELOOP || errno == ENOTDIR) return HOST_FIND_NONE;
        return HOST_FIND_ERROR;
    }
    if (!S_ISREG(info.st_mode)) return HOST_FIND_NONE;
    find->name = name;
    find->size = static_cast<long long>(info.st_size);
    find->is_output = std::any_of(replaced_files.begin(), replaced_files.end(), [&](const FileIdentity& id) {
        return id.dev == info.st_dev && id.ino == info.st_ino;
    });
    return HOST_FIND_OK;
}

}  // namespace

HostFindStatus host_findnext(HostFind* find) {
    HostDirListing* listing = find->listing;
    if (listing == nullptr) return HOST_FIND_NONE;
    for (;;) {
        size_t index;
        if (find->candidates != nullptr) {
            if (find->next >= find->candidates->size()) return HOST_FIND_NONE;
            index = (*find->candidates)[find->next++];
        } else {
            if (find->next >= listing->names.size()) return HOST_FIND_NONE;
            index = find->next++;
            if (!host_dos_match(find->name_pattern.c_str(), listing->names[index].c_str())) continue;
        }
        HostFindStatus status = examine(find, listing->names[index]);
        if (status != HOST_FIND_NONE) return status;
    }
}

HostFindStatus host_findfirst(const char* pattern, HostFind* find) {
    std::string path = host_path(pattern);
    size_t slash = path.rfind('/');
    std::string dir = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
    find->name_pattern = slash == std::string::npos ? path : path.substr(slash + 1);
    find->listing = nullptr;
    find->candidates = nullptr;
    find->next = 0;

    std::unique_ptr<HostDirListing>& cached = listings[dir];
    if (!cached) {
        auto listing = std::make_unique<HostDirListing>();
        listing->path = dir;
        if (!list_directory(*listing)) return HOST_FIND_ERROR;
        cached = std::move(listing);
    }
    HostDirListing* listing = cached.get();
    if (!listing->readable) return HOST_FIND_NONE;
    find->listing = listing;

    // A plain name is looked up, not matched against every name: long lists
    // of plain names over one large directory stay linear.
    if (!has_wildcard(find->name_pattern)) {
        if (!listing->keyed) {
            for (size_t i = 0; i < listing->names.size(); ++i)
                listing->by_key[match_key(listing->names[i])].push_back(i);
            listing->keyed = true;
        }
        static const std::vector<size_t> none;
        auto hit = listing->by_key.find(match_key(find->name_pattern));
        find->candidates = hit == listing->by_key.end() ? &none : &hit->second;
    }
    return host_findnext(find);
}
