// The Windows host (Windows 10 and later): what host/host_core.h asks of a
// back end, over the wide interfaces, and the parts of host/host.h that are
// the host's own.  Names are UTF-8 inside the program and UTF-16 at every
// call; files are binary; Windows errors become the nearest errno.  Calls
// report failure by their result, with errno; memory comes from the
// program's operator new.
//
//   System calls               the table of host/host_calls.h
//   Names and errors           UTF-8 and UTF-16, long paths, errno from GetLastError
//   Handles                    reads, writes, seeks (no kernel copy)
//   The process's start        wide arguments, the console, standard handles
//   Outputs in progress        hidden files beside the final name, Ctrl-C and
//                              closing the console, replacing with retries
//   Listing and examining      FindFirstFileExW, attributes, file identities
//
// The table: every call the host makes on handles, names and directories
// goes through its entry, named after the Windows call and of its type:
//
//   CreateFileW CloseHandle GetFileType GetConsoleMode      handles
//   ReadFile WriteFile SetFilePointerEx SetEndOfFile        transfers on them
//   GetFileInformationByHandle GetFileSizeEx                examining files and names
//   GetFileAttributesW GetFullPathNameW
//   SetFileAttributesW DeleteFileW MoveFileExW ReplaceFileW outputs hidden and put in place
//   FindFirstFileExW FindNextFileW FindClose                listing directories
//
// What no file is part of stays out: the process's arguments, standard
// handles and console, its errors (GetLastError), the clock, the memory of
// texts, and the conversion of names between UTF-8 and UTF-16.
#include "host/host.h"
#include "host/host_calls.h"
#include "host/host_core.h"

#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

// --- System calls ---

namespace {

// Each entry: its name and its default, Windows' own call.
#define SYSTEM_CALLS(ENTRY)                                                                                  \
    ENTRY(CreateFileW, ::CreateFileW) ENTRY(CloseHandle, ::CloseHandle) ENTRY(GetFileType, ::GetFileType) \
    ENTRY(GetConsoleMode, ::GetConsoleMode)                                                               \
    ENTRY(ReadFile, ::ReadFile) ENTRY(WriteFile, ::WriteFile) ENTRY(SetFilePointerEx, ::SetFilePointerEx) \
    ENTRY(SetEndOfFile, ::SetEndOfFile)                                                                   \
    ENTRY(GetFileInformationByHandle, ::GetFileInformationByHandle) ENTRY(GetFileSizeEx, ::GetFileSizeEx) \
    ENTRY(GetFileAttributesW, ::GetFileAttributesW) ENTRY(GetFullPathNameW, ::GetFullPathNameW)           \
    ENTRY(SetFileAttributesW, ::SetFileAttributesW) ENTRY(DeleteFileW, ::DeleteFileW)                     \
    ENTRY(MoveFileExW, ::MoveFileExW) ENTRY(ReplaceFileW, ::ReplaceFileW)                                 \
    ENTRY(FindFirstFileExW, ::FindFirstFileExW) ENTRY(FindNextFileW, ::FindNextFileW)                     \
    ENTRY(FindClose, ::FindClose)

HOST_CALL_TABLE(SYSTEM_CALLS)

}  // namespace

int host_set_call(const char* name, HostCall call) { return host_table_set(system_calls, name, call); }
HostCall host_get_call(const char* name) { return host_table_get(system_calls, name); }
const char* host_next_call(const char* name) { return host_table_next(system_calls, name); }

namespace {

// A replace that meets a file another program holds open (an engine, a
// virus scanner) is tried again for about this long.
constexpr DWORD REPLACE_RETRY_MS = 2000;
constexpr DWORD REPLACE_RETRY_STEP_MS = 50;
constexpr size_t HIDDEN_STEM_MAX = 64;
constexpr int HIDDEN_NAME_ATTEMPTS = 100;

// --- Names and errors ---

std::wstring wide(const std::string& utf8) {
    if (utf8.empty()) return std::wstring();
    int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
    std::wstring text(static_cast<size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), text.data(), n);
    return text;
}

std::string narrow(const wchar_t* text, size_t length) {
    if (length == 0) return std::string();
    int n = WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(length), nullptr, 0, nullptr, nullptr);
    std::string utf8(static_cast<size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(length), utf8.data(), n, nullptr, nullptr);
    return utf8;
}

// PATH for a wide call.  A path near the old limit of 260 characters is
// made absolute (which also resolves "." and "..", as the prefix turns that
// off) and given the prefix that lifts the limit: \\?\ for a drive,
// \\?\UNC\ for a server's share.
std::wstring wide_path(const std::string& path) {
    std::wstring w = wide(path);
    for (wchar_t& c : w)
        if (c == L'/') c = L'\\';
    if (w.size() < MAX_PATH - 12 || w.rfind(L"\\\\?\\", 0) == 0) return w;
    DWORD needed = os_GetFullPathNameW(w.c_str(), 0, nullptr, nullptr);
    if (needed == 0) return w;  // the call that uses it reports the fault
    std::wstring full(needed, L'\0');
    DWORD length = os_GetFullPathNameW(w.c_str(), needed, full.data(), nullptr);
    if (length == 0 || length >= needed) return w;
    full.resize(length);
    if (full.rfind(L"\\\\", 0) == 0) return L"\\\\?\\UNC\\" + full.substr(2);
    return L"\\\\?\\" + full;
}

// The nearest errno for a Windows error, so that the texts read as on
// other hosts.
int errno_of(DWORD error) {
    switch (error) {
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND:
        case ERROR_INVALID_NAME:
        case ERROR_BAD_NETPATH:
        case ERROR_BAD_NET_NAME:
        case ERROR_INVALID_DRIVE:
            return ENOENT;
        case ERROR_ACCESS_DENIED:
        case ERROR_SHARING_VIOLATION:
        case ERROR_LOCK_VIOLATION:
        case ERROR_WRITE_PROTECT:
            return EACCES;
        case ERROR_FILE_EXISTS:
        case ERROR_ALREADY_EXISTS:
            return EEXIST;
        case ERROR_DISK_FULL:
        case ERROR_HANDLE_DISK_FULL:
            return ENOSPC;
        case ERROR_NOT_ENOUGH_MEMORY:
        case ERROR_OUTOFMEMORY:
            return ENOMEM;
        case ERROR_BROKEN_PIPE:
        case ERROR_NO_DATA:
            return EPIPE;
        case ERROR_DIRECTORY:
            return ENOTDIR;
        case ERROR_FILENAME_EXCED_RANGE:
            return ENAMETOOLONG;
        case ERROR_NOT_SAME_DEVICE:
            return EXDEV;
        case ERROR_INVALID_HANDLE:
            return EBADF;
        case ERROR_NEGATIVE_SEEK:
        case ERROR_INVALID_PARAMETER:
            return EINVAL;
        default:
            return EIO;
    }
}

void set_errno_from_last_error() { errno = errno_of(GetLastError()); }

HANDLE handle_of(HostHandle fd) { return reinterpret_cast<HANDLE>(fd); }
HostHandle fd_of(HANDLE handle) { return reinterpret_cast<HostHandle>(handle); }

}  // namespace

// --- Handles, for the streams ---

long long host_os_page_size() {
    SYSTEM_INFO info;
    GetSystemInfo(&info);
    return info.dwPageSize > 0 ? info.dwPageSize : 4096;
}

long long host_os_read(HostHandle fd, void* data, size_t n, long long at) {
    DWORD ask = n > 0x40000000 ? 0x40000000 : static_cast<DWORD>(n);
    DWORD got = 0;
    OVERLAPPED where{};
    if (at >= 0) {
        if (os_GetFileType(handle_of(fd)) == FILE_TYPE_PIPE) {
            errno = ESPIPE;
            return -1;
        }
        where.Offset = static_cast<DWORD>(at);
        where.OffsetHigh = static_cast<DWORD>(static_cast<unsigned long long>(at) >> 32);
    }
    if (!os_ReadFile(handle_of(fd), data, ask, &got, at >= 0 ? &where : nullptr)) {
        DWORD error = GetLastError();
        if (error == ERROR_HANDLE_EOF || error == ERROR_BROKEN_PIPE) return 0;
        errno = errno_of(error);
        return -1;
    }
    return got;
}

long long host_os_write(HostHandle fd, const void* data, size_t n) {
    DWORD ask = n > 0x40000000 ? 0x40000000 : static_cast<DWORD>(n);
    DWORD wrote = 0;
    if (!os_WriteFile(handle_of(fd), data, ask, &wrote, nullptr)) {
        set_errno_from_last_error();
        return -1;
    }
    return wrote;
}

// Windows has no vectored write for buffered files (WriteFileGather wants
// whole pages of unbuffered ones): one write a piece, up to the first that
// falls short.
long long host_os_write_pieces(HostHandle fd, const HostPiece* pieces, size_t count) {
    long long total = 0;
    for (size_t i = 0; i < count; ++i) {
        long long wrote = host_os_write(fd, pieces[i].data, pieces[i].length);
        if (wrote < 0) return total > 0 ? total : -1;
        total += wrote;
        if (static_cast<size_t>(wrote) < pieces[i].length) break;
    }
    return total;
}

long long host_os_seek(HostHandle fd, long long offset, int origin) {
    LARGE_INTEGER distance, now;
    distance.QuadPart = offset;
    DWORD method = origin == SEEK_SET ? FILE_BEGIN : origin == SEEK_CUR ? FILE_CURRENT : FILE_END;
    if (os_GetFileType(handle_of(fd)) == FILE_TYPE_PIPE) {
        errno = ESPIPE;
        return -1;
    }
    if (!os_SetFilePointerEx(handle_of(fd), distance, &now, method)) {
        set_errno_from_last_error();
        return -1;
    }
    return now.QuadPart;
}

int host_os_truncate(HostHandle fd, long long length) {
    LARGE_INTEGER end;
    end.QuadPart = length;
    if (!os_SetFilePointerEx(handle_of(fd), end, nullptr, FILE_BEGIN) || !os_SetEndOfFile(handle_of(fd))) {
        set_errno_from_last_error();
        return -1;
    }
    return 0;
}

int host_os_close(HostHandle fd) {
    if (!os_CloseHandle(handle_of(fd))) {
        set_errno_from_last_error();
        return -1;
    }
    return 0;
}

bool host_os_is_terminal(HostHandle fd) {
    DWORD mode;
    return os_GetConsoleMode(handle_of(fd), &mode) != 0;
}

HostHandle host_os_standard_output() { return fd_of(GetStdHandle(STD_OUTPUT_HANDLE)); }

size_t host_os_kernel_copy(HostFile*, HostFile*, size_t, size_t, bool) { return 0; }

// --- The process's start ---

void host_start(int* argc, char*** argv) {
    // The arguments as typed, whatever the console's code page: UTF-8 from
    // the wide command line.  They live for the whole run.
    int count = 0;
    wchar_t** wide_args = CommandLineToArgvW(GetCommandLineW(), &count);
    if (wide_args != nullptr) {
        char** args = new char*[static_cast<size_t>(count) + 1];
        for (int i = 0; i < count; ++i) {
            std::string arg = narrow(wide_args[i], wcslen(wide_args[i]));
            args[i] = new char[arg.size() + 1];
            memcpy(args[i], arg.c_str(), arg.size() + 1);
        }
        args[count] = nullptr;
        LocalFree(wide_args);
        *argc = count;
        *argv = args;
    }
    // Messages are UTF-8; a console shows them as such.  Their lines end in
    // a line feed alone, as on every host, so a script reads the same text.
    SetConsoleOutputCP(CP_UTF8);
    _setmode(_fileno(stderr), _O_BINARY);
    // A missing standard handle is the null device, so that no file of the
    // run is taken for it.
    const DWORD STANDARD[] = {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE};
    for (DWORD which : STANDARD) {
        HANDLE h = GetStdHandle(which);
        if (h != nullptr && h != INVALID_HANDLE_VALUE) continue;
        HANDLE null_device = os_CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                         nullptr, OPEN_EXISTING, 0, nullptr);
        if (null_device != INVALID_HANDLE_VALUE) SetStdHandle(which, null_device);
    }
    errno = 0;
}

namespace {

HANDLE open_handle(const std::string& path, DWORD access, DWORD disposition, DWORD attributes) {
    return os_CreateFileW(wide_path(path).c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                       nullptr, disposition, attributes, nullptr);
}

}  // namespace

HostFile* host_open(const char* name, const char* mode) {
    bool writing = strcmp(mode, "wb") == 0;
    bool text = strcmp(mode, "rt") == 0;
    if (!writing && !text && strcmp(mode, "rb") != 0) {
        errno = EINVAL;
        return nullptr;
    }
    HANDLE h = writing ? open_handle(name, GENERIC_WRITE, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL)
                       : open_handle(name, GENERIC_READ, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL);
    if (h == INVALID_HANDLE_VALUE) {
        set_errno_from_last_error();
        return nullptr;
    }
    return host_new_stream(fd_of(h), writing, text);
}

// --- Outputs in progress ---

namespace {

HostIdentity identity_of(HANDLE h) {
    BY_HANDLE_FILE_INFORMATION info;
    if (!os_GetFileInformationByHandle(h, &info)) return HostIdentity{};
    return {true, info.dwVolumeSerialNumber,
            (static_cast<unsigned long long>(info.nFileIndexHigh) << 32) | info.nFileIndexLow};
}

// The identity of the file PATH designates now; unknown when nothing is there.
HostIdentity identity_of_path(const std::string& path) {
    HANDLE h = os_CreateFileW(wide_path(path).c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) return HostIdentity{};
    HostIdentity id = identity_of(h);
    os_CloseHandle(h);
    return id;
}

struct OutputInProgress {
    const HostFile* stream;
    HostIdentity open_file;
    HostIdentity earlier;
    std::string final_path;  // empty for an output written in place
    HostIdentity directory;
};
std::vector<OutputInProgress> outputs_in_progress;

// Hidden files not yet put in place.  The console's handler runs on a
// thread of its own, so the list is guarded.
CRITICAL_SECTION unfinished_lock;
std::vector<std::wstring> unfinished_outputs;

void remove_unfinished_outputs() {
    EnterCriticalSection(&unfinished_lock);
    for (const std::wstring& name : unfinished_outputs) {
        os_SetFileAttributesW(name.c_str(), FILE_ATTRIBUTE_NORMAL);
        os_DeleteFileW(name.c_str());
    }
    unfinished_outputs.clear();
    LeaveCriticalSection(&unfinished_lock);
}

// Ctrl-C, Ctrl-Break and closing the console end the process: the
// unfinished output goes first.
BOOL WINAPI on_console_event(DWORD) {
    remove_unfinished_outputs();
    return FALSE;  // the default handling ends the process
}

void install_cleanup() {
    static bool installed = false;
    if (installed) return;
    installed = true;
    InitializeCriticalSection(&unfinished_lock);
    atexit(remove_unfinished_outputs);
    SetConsoleCtrlHandler(on_console_event, TRUE);
}

void list_unfinished(const std::wstring& name) {
    EnterCriticalSection(&unfinished_lock);
    unfinished_outputs.push_back(name);
    LeaveCriticalSection(&unfinished_lock);
}

void forget_unfinished(const std::wstring& name) {
    EnterCriticalSection(&unfinished_lock);
    for (auto it = unfinished_outputs.begin(); it != unfinished_outputs.end(); ++it)
        if (*it == name) {
            unfinished_outputs.erase(it);
            break;
        }
    LeaveCriticalSection(&unfinished_lock);
}

std::string directory_part(const std::string& path) {
    size_t end = path.find_last_of("\\/:");
    return end == std::string::npos ? std::string() : path.substr(0, end + 1);
}

HostFile* new_output_stream(HANDLE h, const HostIdentity& earlier, const std::string& final_path) {
    HostFile* stream = host_new_stream(fd_of(h), true, false);
    std::string dir = directory_part(final_path);
    HostIdentity directory = final_path.empty() ? HostIdentity{} : identity_of_path(dir.empty() ? "." : dir);
    outputs_in_progress.push_back({stream, identity_of(h), earlier, final_path, directory});
    return stream;
}

// Whether the file behind H is the program's own standard output.
bool is_standard_output(HANDLE h) {
    HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
    return out != nullptr && out != INVALID_HANDLE_VALUE && os_GetFileType(out) == FILE_TYPE_DISK &&
           host_same_identity(identity_of(out), identity_of(h));
}

HostFile* open_in_place(const std::string& path) {
    HANDLE h = open_handle(path, GENERIC_WRITE, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL);
    if (h == INVALID_HANDLE_VALUE) {
        set_errno_from_last_error();
        return nullptr;
    }
    return new_output_stream(h, HostIdentity{}, std::string());
}

}  // namespace

struct HostReplace {
    std::wstring hidden;
    std::wstring final_name;
};

void host_forget_output(const HostFile* file) {
    for (auto it = outputs_in_progress.begin(); it != outputs_in_progress.end(); ++it)
        if (it->stream == file) {
            outputs_in_progress.erase(it);
            return;
        }
}

bool host_is_output_of_run(const HostExamined& file, const HostIdentity& directory) {
    for (const OutputInProgress& output : outputs_in_progress) {
        if (host_same_identity(output.open_file, file.identity) || host_same_identity(output.earlier, file.identity))
            return true;
        if (output.final_path.empty()) continue;
        // A file of one name found in another directory is not the file
        // under the output's name, and no look-up of the name is needed.
        if (file.links == 1 && directory.known && output.directory.known &&
            !host_same_identity(directory, output.directory))
            continue;
        if (host_same_identity(identity_of_path(output.final_path), file.identity)) return true;
    }
    return false;
}

HostFile* host_replace_open(const char* name, HostReplace** pending) {
    *pending = nullptr;
    int saved = errno;
    std::string path = name;
    if (path.empty()) {
        errno = ENOENT;
        return nullptr;
    }
    DWORD attributes = os_GetFileAttributesW(wide_path(path).c_str());
    bool exists = attributes != INVALID_FILE_ATTRIBUTES;
    HostFile* stream = nullptr;
    if (exists && (attributes & FILE_ATTRIBUTE_DIRECTORY)) {
        errno = EISDIR;
        return nullptr;
    }
    // A read-only output is refused as an unwritable one.
    if (exists && (attributes & FILE_ATTRIBUTE_READONLY)) {
        errno = EACCES;
        return nullptr;
    }
    if (!exists && GetLastError() != ERROR_FILE_NOT_FOUND) {
        // A device (NUL, CON) has no attributes of a file: written in place.
        stream = open_in_place(path);
        if (stream != nullptr) errno = saved;
        return stream;
    }
    HostIdentity earlier;
    if (exists) {
        HANDLE h = os_CreateFileW(wide_path(path).c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                               nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
        bool device = h != INVALID_HANDLE_VALUE && os_GetFileType(h) != FILE_TYPE_DISK;
        bool is_out = h != INVALID_HANDLE_VALUE && is_standard_output(h);
        if (h != INVALID_HANDLE_VALUE) {
            earlier = identity_of(h);
            os_CloseHandle(h);
        }
        // The progress lines would land in it.
        if (is_out) {
            errno = EINVAL;
            return nullptr;
        }
        if (device) {
            stream = open_in_place(path);
            if (stream != nullptr) errno = saved;
            return stream;
        }
    }
    install_cleanup();
    std::string dir = directory_part(path);
    std::string base = path.substr(dir.size());
    for (int attempt = 0; attempt < HIDDEN_NAME_ATTEMPTS; ++attempt) {
        char suffix[16];
        snprintf(suffix, sizeof suffix, ".%06lx", static_cast<unsigned long>(GetTickCount() * 2654435761u + attempt) & 0xffffff);
        std::string hidden = dir + "." + base.substr(0, HIDDEN_STEM_MAX) + suffix;
        std::wstring hidden_wide = wide_path(hidden);
        list_unfinished(hidden_wide);
        // Shared for deletion, so that the clean-up at exit can remove it
        // while the stream still holds it open.
        HANDLE h = os_CreateFileW(hidden_wide.c_str(), GENERIC_WRITE | DELETE, FILE_SHARE_READ | FILE_SHARE_DELETE,
                               nullptr, CREATE_NEW, FILE_ATTRIBUTE_HIDDEN, nullptr);
        if (h != INVALID_HANDLE_VALUE) {
            stream = new_output_stream(h, earlier, path);
            *pending = new HostReplace{hidden_wide, wide_path(path)};
            errno = saved;
            return stream;
        }
        DWORD error = GetLastError();
        forget_unfinished(hidden_wide);
        if (error != ERROR_FILE_EXISTS && error != ERROR_ALREADY_EXISTS) {
            errno = errno_of(error);
            return nullptr;
        }
    }
    errno = EEXIST;
    return nullptr;
}

int host_replace_commit(HostReplace* pending) {
    int saved = errno;
    // The finished output shows as the file it replaces does.
    os_SetFileAttributesW(pending->hidden.c_str(), FILE_ATTRIBUTE_NORMAL);
    DWORD waited = 0;
    BOOL moved;
    DWORD error = 0;
    for (;;) {
        // Over an earlier file, a replace that keeps its attributes and access
        // rights; where that is refused (a file system without it), a move
        // that replaces.
        moved = os_GetFileAttributesW(pending->final_name.c_str()) != INVALID_FILE_ATTRIBUTES &&
                os_ReplaceFileW(pending->final_name.c_str(), pending->hidden.c_str(), nullptr,
                             REPLACEFILE_IGNORE_MERGE_ERRORS, nullptr, nullptr);
        if (!moved) {
            error = GetLastError();
            if (error != ERROR_SHARING_VIOLATION && error != ERROR_LOCK_VIOLATION)
                moved = os_MoveFileExW(pending->hidden.c_str(), pending->final_name.c_str(),
                                    MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH);
        }
        if (moved) break;
        error = GetLastError();
        if ((error != ERROR_SHARING_VIOLATION && error != ERROR_ACCESS_DENIED && error != ERROR_LOCK_VIOLATION) ||
            waited >= REPLACE_RETRY_MS)
            break;
        Sleep(REPLACE_RETRY_STEP_MS);
        waited += REPLACE_RETRY_STEP_MS;
    }
    if (moved) forget_unfinished(pending->hidden);
    delete pending;
    if (!moved) {
        errno = errno_of(error);
        return -1;
    }
    errno = saved;
    return 0;
}

void host_replace_abandon(HostReplace* pending) {
    int saved = errno;
    os_SetFileAttributesW(pending->hidden.c_str(), FILE_ATTRIBUTE_NORMAL);
    os_DeleteFileW(pending->hidden.c_str());
    forget_unfinished(pending->hidden);
    delete pending;
    errno = saved;
}

// --- Listing and examining names, for the search ---

std::string host_native_path(const char* typed) { return typed; }

size_t host_directory_length(const char* path) {
    size_t length = 0;
    // A drive ("C:", "C:*.WAD") ends the directory part.
    if (((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z')) && path[1] == ':') length = 2;
    for (size_t at = 0; path[at] != '\0'; ++at)
        if (path[at] == '/' || path[at] == '\\') length = at + 1;
    return length;
}

HostListStatus host_list_directory(const std::string& dir, HostIdentity* identity,
                                   void (*visit)(void* context, const char* name), void* context) {
    *identity = identity_of_path(dir.empty() ? "." : dir);
    WIN32_FIND_DATAW entry;
    HANDLE search = os_FindFirstFileExW(wide_path(dir + "*").c_str(), FindExInfoBasic, &entry, FindExSearchNameMatch,
                                     nullptr, FIND_FIRST_EX_LARGE_FETCH);
    if (search == INVALID_HANDLE_VALUE) {
        DWORD error = GetLastError();
        if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND || error == ERROR_ACCESS_DENIED ||
            error == ERROR_DIRECTORY || error == ERROR_INVALID_NAME || error == ERROR_BAD_NETPATH)
            return HOST_LIST_MISSING;
        errno = errno_of(error);
        return HOST_LIST_FAILED;
    }
    do {
        // Hidden: a name that begins with ".", or the hidden or system attribute.
        if (entry.cFileName[0] == L'.' || (entry.dwFileAttributes & (FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM)))
            continue;
        std::string name = narrow(entry.cFileName, wcslen(entry.cFileName));
        visit(context, name.c_str());
    } while (os_FindNextFileW(search, &entry));
    DWORD error = GetLastError();
    os_FindClose(search);
    if (error != ERROR_NO_MORE_FILES) {
        errno = errno_of(error);
        return HOST_LIST_FAILED;
    }
    return HOST_LIST_OK;
}

HostFindStatus host_examine(const std::string& path, HostExamined* file) {
    // Opened, so that a link is followed to what it designates.
    HANDLE h = os_CreateFileW(wide_path(path).c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        DWORD error = GetLastError();
        if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND || error == ERROR_CANT_RESOLVE_FILENAME)
            return HOST_FIND_NONE;
        errno = errno_of(error);
        return HOST_FIND_ERROR;
    }
    BY_HANDLE_FILE_INFORMATION info;
    BOOL known = os_GetFileInformationByHandle(h, &info);
    DWORD error = GetLastError();
    os_CloseHandle(h);
    if (!known) {
        errno = errno_of(error);
        return HOST_FIND_ERROR;
    }
    file->regular = (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
    file->size = static_cast<long long>((static_cast<unsigned long long>(info.nFileSizeHigh) << 32) | info.nFileSizeLow);
    file->identity = {true, info.dwVolumeSerialNumber,
                      (static_cast<unsigned long long>(info.nFileIndexHigh) << 32) | info.nFileIndexLow};
    file->links = info.nNumberOfLinks;
    return HOST_FIND_OK;
}

HostFile* host_open_examined(const std::string& path, const HostIdentity& identity) {
    HANDLE h = open_handle(path, GENERIC_READ, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL);
    if (h == INVALID_HANDLE_VALUE) {
        set_errno_from_last_error();
        return nullptr;
    }
    LARGE_INTEGER size;
    if (os_GetFileType(h) != FILE_TYPE_DISK || !host_same_identity(identity_of(h), identity) || !os_GetFileSizeEx(h, &size)) {
        os_CloseHandle(h);
        errno = ENOENT;  // no longer the file the search found
        return nullptr;
    }
    HostFile* file = host_new_stream(fd_of(h), false, false);
    file->known_size = size.QuadPart;
    return file;
}
