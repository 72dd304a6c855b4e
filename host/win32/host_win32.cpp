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
//   SetFileInformationByHandle DuplicateHandle               (marked for deletion meanwhile)
//   GetFinalPathNameByHandleW GetShortPathNameW              a file's own and short names
//   SetFileTime                                             an output's time, for make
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
    ENTRY(SetFileInformationByHandle, ::SetFileInformationByHandle) ENTRY(DuplicateHandle, ::DuplicateHandle) \
    ENTRY(GetFinalPathNameByHandleW, ::GetFinalPathNameByHandleW) ENTRY(GetShortPathNameW, ::GetShortPathNameW) \
    ENTRY(FindFirstFileExW, ::FindFirstFileExW) ENTRY(FindNextFileW, ::FindNextFileW)                     \
    ENTRY(FindClose, ::FindClose) ENTRY(SetFileTime, ::SetFileTime)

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

// The absolute path of a name as a listing stores it, with the \\?\ prefix,
// which Windows takes as it stands: a name that ends in a dot or a blank
// ("t.lmp.", from an archive or WSL) is not cut to its twin's, and one
// that names a device elsewhere (aux.lmp, con.lmp) is the file.  Only its
// directory is made absolute as Windows reads typed paths.
std::wstring exact_path(const std::string& path) {
    size_t split = path.find_last_of("\\/");
    std::string dir = split == std::string::npos ? std::string() : path.substr(0, split + 1);
    if (split == std::string::npos && path.size() >= 2 && path[1] == ':') dir = path.substr(0, 2);
    std::wstring name = wide(path.substr(dir.size()));
    std::wstring wide_dir = wide(dir.empty() ? "." : dir);
    DWORD needed = os_GetFullPathNameW(wide_dir.c_str(), 0, nullptr, nullptr);
    if (needed == 0) return wide_path(path);
    std::wstring full(needed, L'\0');
    DWORD length = os_GetFullPathNameW(wide_dir.c_str(), needed, full.data(), nullptr);
    if (length == 0 || length >= needed) return wide_path(path);
    full.resize(length);
    if (full.back() != L'\\') full += L'\\';
    full += name;
    if (full.rfind(L"\\\\?\\", 0) == 0) return full;
    if (full.rfind(L"\\\\", 0) == 0) return L"\\\\?\\UNC\\" + full.substr(2);
    return L"\\\\?\\" + full;
}

// The path of a name the search found: as the listing stores it, or, for a
// plain name no listed name matched, as typed (so that an 8.3 short name
// finds its file).
std::wstring listed_or_typed_path(const std::string& path, bool listed) {
    return listed ? exact_path(path) : wide_path(path);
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

namespace {

// The console's own code page, put back on every way out of the run so
// that later programs in the same console print as before; 0 for none.
UINT console_code_page = 0;

void restore_console() {
    if (console_code_page != 0) SetConsoleOutputCP(console_code_page);
}

BOOL WINAPI on_console_event(DWORD);

}  // namespace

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
    // Messages are UTF-8; a console shows them as such, and gets its own
    // code page back at the end, a failure or Ctrl-C.  Their lines end in
    // a line feed alone, as on every host, so a script reads the same text.
    UINT code_page = GetConsoleOutputCP();
    if (code_page != 0 && code_page != CP_UTF8 && SetConsoleOutputCP(CP_UTF8)) {
        console_code_page = code_page;
        atexit(restore_console);
        SetConsoleCtrlHandler(on_console_event, TRUE);
    }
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

namespace {
HostIdentity identity_of(HANDLE h);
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
    HostFile* stream = host_new_stream(fd_of(h), writing, text);
    if (!writing) stream->identity = identity_of(h);
    return stream;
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
    restore_console();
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

// Marks the file behind H for deletion when its last handle closes, or takes
// the mark off.  False with GetLastError() set when the host refuses.
bool set_delete_disposition(HANDLE h, bool remove) {
    FILE_DISPOSITION_INFO disposition{};
    disposition.DeleteFile = remove ? TRUE : FALSE;
    return os_SetFileInformationByHandle(h, FileDispositionInfo, &disposition, sizeof disposition) != 0;
}

// The path of the file open behind H, which the links of PATH lead to; PATH
// itself when the host cannot tell.
std::string final_path_of(HANDLE h, const std::string& path) {
    DWORD needed = os_GetFinalPathNameByHandleW(h, nullptr, 0, FILE_NAME_NORMALIZED);
    if (needed == 0) return path;
    std::wstring final(needed, L'\0');
    DWORD length = os_GetFinalPathNameByHandleW(h, final.data(), needed, FILE_NAME_NORMALIZED);
    if (length == 0 || length >= needed) return path;
    final.resize(length);
    return narrow(final.data(), final.size());
}

// Opens PATH for writing where it stands.  An output that cannot be sought
// (a pipe, the console) is refused: its header is written last, at offset
// 0, so it could never be finished.
HostFile* open_in_place(const std::string& path) {
    HANDLE h = open_handle(path, GENERIC_WRITE, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL);
    if (h == INVALID_HANDLE_VALUE) {
        set_errno_from_last_error();
        return nullptr;
    }
    LARGE_INTEGER nowhere{}, at;
    if (os_GetFileType(h) == FILE_TYPE_PIPE || !os_SetFilePointerEx(h, nowhere, &at, FILE_CURRENT)) {
        os_CloseHandle(h);
        errno = ESPIPE;
        return nullptr;
    }
    return new_output_stream(h, HostIdentity{}, std::string());
}

}  // namespace

struct HostReplace {
    std::wstring hidden;
    std::wstring final_name;
    // A handle of the unfinished file of its own, which holds it while it is
    // marked for deletion: the stream's may close first.
    HANDLE keep;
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
    // The file the name designates, through its links: its symbolic links
    // stay, and the file they lead to is replaced.
    std::string final_path = path;
    if (exists) {
        HANDLE h = os_CreateFileW(wide_path(path).c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                               nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
        bool device = h != INVALID_HANDLE_VALUE && os_GetFileType(h) != FILE_TYPE_DISK;
        bool is_out = h != INVALID_HANDLE_VALUE && is_standard_output(h);
        if (h != INVALID_HANDLE_VALUE) {
            earlier = identity_of(h);
            if (!device) final_path = final_path_of(h, path);
            os_CloseHandle(h);
        }
        // The progress lines would land in it, or it is read by the run (the
        // response file): refused before anything could change it.
        if (is_out) host_drop_standard_output();
        if (is_out || host_is_open_for_reading(earlier)) {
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
    std::string dir = directory_part(final_path);
    std::string base = final_path.substr(dir.size());
    for (int attempt = 0; attempt < HIDDEN_NAME_ATTEMPTS; ++attempt) {
        char suffix[16];
        snprintf(suffix, sizeof suffix, ".%06lx", static_cast<unsigned long>(GetTickCount() * 2654435761u + attempt) & 0xffffff);
        std::string hidden = dir + "." + base.substr(0, HIDDEN_STEM_MAX) + suffix;
        std::wstring hidden_wide = wide_path(hidden);
        list_unfinished(hidden_wide);
        // Shared for deletion, so that the clean-up at exit can remove it
        // while the stream still holds it open; readable for --share.
        HANDLE h = os_CreateFileW(hidden_wide.c_str(), GENERIC_READ | GENERIC_WRITE | DELETE,
                                  FILE_SHARE_READ | FILE_SHARE_DELETE,
                                  nullptr, CREATE_NEW, FILE_ATTRIBUTE_HIDDEN, nullptr);
        if (h != INVALID_HANDLE_VALUE) {
            // Marked for deletion by the system while it is written, so that
            // no way out, TerminateProcess and a power cut among them, leaves
            // it behind; the mark is taken off just before it is put in place.
            HANDLE keep = nullptr;
            if (!os_DuplicateHandle(GetCurrentProcess(), h, GetCurrentProcess(), &keep, 0, FALSE,
                                    DUPLICATE_SAME_ACCESS) ||
                !set_delete_disposition(h, true)) {
                DWORD error = GetLastError();
                if (keep != nullptr) os_CloseHandle(keep);
                os_CloseHandle(h);
                os_DeleteFileW(hidden_wide.c_str());
                forget_unfinished(hidden_wide);
                errno = errno_of(error);
                return nullptr;
            }
            stream = new_output_stream(h, earlier, path);
            *pending = new HostReplace{hidden_wide, wide_path(final_path), keep};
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
    // Kept from here on; then nothing holds it open for the replace.
    if (!set_delete_disposition(pending->keep, false)) {
        DWORD error = GetLastError();
        os_CloseHandle(pending->keep);
        delete pending;
        errno = errno_of(error);
        return -1;
    }
    os_CloseHandle(pending->keep);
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

int host_touch(const char* path) {
    HANDLE h = os_CreateFileW(wide_path(path).c_str(), FILE_WRITE_ATTRIBUTES,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        set_errno_from_last_error();
        return -1;
    }
    FILETIME now;
    GetSystemTimeAsFileTime(&now);
    bool set = os_SetFileTime(h, nullptr, nullptr, &now) != 0;
    if (!set) set_errno_from_last_error();
    int saved = errno;
    os_CloseHandle(h);
    errno = saved;
    return set ? 0 : -1;
}

void host_replace_abandon(HostReplace* pending) {
    int saved = errno;
    os_CloseHandle(pending->keep);  // marked for deletion: the last handle's close removes it
    os_SetFileAttributesW(pending->hidden.c_str(), FILE_ATTRIBUTE_NORMAL);
    os_DeleteFileW(pending->hidden.c_str());
    forget_unfinished(pending->hidden);
    delete pending;
    errno = saved;
}

namespace {

// Whether TEXT is well-formed UTF-8.
bool valid_utf8(const std::string& text) {
    return MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), static_cast<int>(text.size()), nullptr, 0) >
               0 ||
           text.empty();
}

}  // namespace

void host_text_line_to_utf8(std::string& line) {
    if (valid_utf8(line)) return;
    UINT code_page = console_code_page != 0 ? console_code_page : GetOEMCP();
    int n = MultiByteToWideChar(code_page, 0, line.data(), static_cast<int>(line.size()), nullptr, 0);
    if (n <= 0) return;
    std::wstring text(static_cast<size_t>(n), L'\0');
    MultiByteToWideChar(code_page, 0, line.data(), static_cast<int>(line.size()), text.data(), n);
    line = narrow(text.data(), text.size());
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

namespace {

// What the host's file times step by, taken at its coarsest: two seconds
// (FAT's), for a directory whose names changed that recently is listed again.
constexpr long long FILE_TIME_STEP = 2LL * 10000000LL;  // in 100-ns units

long long file_time(const FILETIME& t) {
    return static_cast<long long>((static_cast<unsigned long long>(t.dwHighDateTime) << 32) | t.dwLowDateTime);
}

// DIR's identity and the time its names last changed; false when unknown.
bool directory_state(const std::string& dir, HostIdentity* identity, long long* changed) {
    HANDLE h = os_CreateFileW(wide_path(dir.empty() ? "." : dir).c_str(), 0,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                           FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    BY_HANDLE_FILE_INFORMATION info;
    BOOL known = os_GetFileInformationByHandle(h, &info);
    os_CloseHandle(h);
    if (!known) return false;
    *identity = {true, info.dwVolumeSerialNumber,
                 (static_cast<unsigned long long>(info.nFileIndexHigh) << 32) | info.nFileIndexLow};
    *changed = file_time(info.ftLastWriteTime);
    return true;
}

}  // namespace

HostListStatus host_list_directory(const std::string& dir, HostDirStamp* stamp,
                                   void (*visit)(void* context, const char* name), void* context) {
    *stamp = HostDirStamp{};
    FILETIME now;
    GetSystemTimeAsFileTime(&now);
    long long changed = 0;
    if (directory_state(dir, &stamp->identity, &changed)) {
        stamp->changed[0] = changed;
        stamp->settled = file_time(now) - changed > FILE_TIME_STEP;
    }
    WIN32_FIND_DATAW entry;
    HANDLE search = os_FindFirstFileExW(wide_path(dir + "*").c_str(), FindExInfoBasic, &entry, FindExSearchNameMatch,
                                     nullptr, FIND_FIRST_EX_LARGE_FETCH);
    if (search == INVALID_HANDLE_VALUE) {
        DWORD error = GetLastError();
        if (error == ERROR_ACCESS_DENIED) return HOST_LIST_UNLISTABLE;
        if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND || error == ERROR_DIRECTORY ||
            error == ERROR_INVALID_NAME || error == ERROR_BAD_NETPATH)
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

bool host_directory_unchanged(const std::string& dir, const HostDirStamp& stamp) {
    if (!stamp.settled) return false;
    int saved = errno;
    HostIdentity identity;
    long long changed = 0;
    bool same = directory_state(dir, &identity, &changed) && host_same_identity(identity, stamp.identity) &&
                changed == stamp.changed[0];
    errno = saved;
    return same;
}

// A long name's 8.3 short name is found under it, though no listing shows it.
bool host_typed_names_have_aliases() { return true; }

namespace {

// The last part of a path, after its last separator or drive.
std::string last_part(const std::string& path) {
    size_t split = path.find_last_of("\\/:");
    return split == std::string::npos ? path : path.substr(split + 1);
}

// Whether TYPED, a plain name that found the file behind H, matches its
// own name by DOS's rules or is its short name.
bool typed_name_matches(HANDLE h, const std::string& typed) {
    const std::string name = last_part(typed);
    const std::string own = last_part(final_path_of(h, typed));
    if (host_key_compare(name.c_str(), own.c_str()) == 0) return true;
    std::wstring wide_typed = wide_path(typed);
    DWORD needed = os_GetShortPathNameW(wide_typed.c_str(), nullptr, 0);
    if (needed == 0) return false;
    std::wstring short_path(needed, L'\0');
    DWORD length = os_GetShortPathNameW(wide_typed.c_str(), short_path.data(), needed);
    if (length == 0 || length >= needed) return false;
    short_path.resize(length);
    return host_key_compare(name.c_str(), last_part(narrow(short_path.data(), short_path.size())).c_str()) == 0;
}

}  // namespace

HostFindStatus host_examine(const std::string& path, bool listed, HostExamined* file) {
    // Opened, so that a link is followed to what it designates.
    HANDLE h = os_CreateFileW(listed_or_typed_path(path, listed).c_str(), 0,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                           FILE_FLAG_BACKUP_SEMANTICS, nullptr);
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
    // A typed name Windows found is the file's only where DOS's rules would
    // have matched its own name, or where it is the file's 8.3 short name:
    // not where Windows folds cases DOS does not (an accented capital).
    bool typed_match = listed || typed_name_matches(h, path);
    os_CloseHandle(h);
    if (!known) {
        errno = errno_of(error);
        return HOST_FIND_ERROR;
    }
    if (!typed_match) return HOST_FIND_NONE;
    file->regular = (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
    file->hidden = (info.dwFileAttributes & (FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM)) != 0;
    file->size = static_cast<long long>((static_cast<unsigned long long>(info.nFileSizeHigh) << 32) | info.nFileSizeLow);
    file->identity = {true, info.dwVolumeSerialNumber,
                      (static_cast<unsigned long long>(info.nFileIndexHigh) << 32) | info.nFileIndexLow};
    file->links = info.nNumberOfLinks;
    return HOST_FIND_OK;
}

HostFile* host_open_examined(const std::string& path, bool listed, const HostIdentity& identity) {
    HANDLE h = os_CreateFileW(listed_or_typed_path(path, listed).c_str(), GENERIC_READ,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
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
    file->identity = identity;
    return file;
}
