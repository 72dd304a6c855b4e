#include "cli_support.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
// GCC 12 with the sanitizers reports a false maybe-uninitialized inside
// std::regex's own std::function members.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <regex>
#pragma GCC diagnostic pop
#include <sstream>
#include <stdexcept>

namespace fs = std::filesystem;

namespace cli {

// --- Expected texts. ---

Text exact(std::string text) { return Text(std::move(text)); }

Text like(std::string regex) {
    Text text(std::move(regex));
    text.is_regex = true;
    return text;
}

std::string regex_escape(const std::string& text) {
    static const std::string special = "\\^$.|?*+()[]{}";
    std::string escaped;
    for (char c : text) {
        if (special.find(c) != std::string::npos) escaped += '\\';
        escaped += c;
    }
    return escaped;
}

Text system_error_text(const std::string& message) {
    return like("system error: [^\n]* -- " + regex_escape(message) + "\n");
}

testing::AssertionResult text_matches(const Text& expected, const std::string& actual) {
    bool ok;
    if (expected.is_regex) {
        // The texts compared are short, so the recursive matcher is safe.
        ok = std::regex_match(actual, std::regex(expected.value));
    } else {
        ok = actual == expected.value;
    }
    if (ok) return testing::AssertionSuccess();
    return testing::AssertionFailure() << "\n  expected" << (expected.is_regex ? " (regex): " : ": ")
                                       << escape_bytes(expected.value) << "\n  actual:   " << escape_bytes(actual);
}

testing::AssertionResult split_banner(const std::string& out, std::string* rest) {
    size_t end = out.find('\n');
    if (end == std::string::npos) return testing::AssertionFailure() << "no banner line in " << escape_bytes(out);
    static const std::regex banner(
        "WAD compiler by Orvanne -- compiled on "
        "(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) ( [1-9]|[12][0-9]|3[01]) [0-9]{4} "
        "at ([01][0-9]|2[0-3]):[0-5][0-9]:[0-5][0-9]");
    std::string first = out.substr(0, end);
    if (!std::regex_match(first, banner)) return testing::AssertionFailure() << "bad banner line: " << escape_bytes(first);
    if (end + 1 >= out.size() || out[end + 1] != '\n')
        return testing::AssertionFailure() << "banner not followed by an empty line: " << escape_bytes(out);
    *rest = out.substr(end + 2);
    return testing::AssertionSuccess();
}

// --- Fixtures. ---

Fixture file(std::string path, std::string data, mode_t mode) {
    return Fixture{Fixture::REGULAR, std::move(path), std::move(data), mode};
}
Fixture dir(std::string path) { return Fixture{Fixture::DIRECTORY, std::move(path), "", 0}; }
Fixture symlink_to(std::string path, std::string target) {
    return Fixture{Fixture::SYMLINK, std::move(path), std::move(target), 0};
}
Fixture fifo(std::string path) { return Fixture{Fixture::FIFO, std::move(path), "", 0}; }
Fixture hidden_file(std::string path, std::string data) {
    return Fixture{Fixture::HIDDEN_FILE, std::move(path), std::move(data), 0};
}

bool runs_on(Hosts hosts) {
    switch (hosts) {
        case Hosts::EVERY: return true;
        case Hosts::POSIX: return !testing_windows_program();
        case Hosts::WINDOWS: return testing_windows_program();
    }
    return false;
}

const char* hosts_name(Hosts hosts) {
    switch (hosts) {
        case Hosts::EVERY: return "every host";
        case Hosts::POSIX: return "POSIX hosts";
        case Hosts::WINDOWS: return "Windows";
    }
    return "no host";
}

namespace {

[[noreturn]] void fail_setup(const std::string& what, const std::string& path) {
    throw std::runtime_error(what + " " + path + ": " + strerror(errno));
}

void make_parents(const fs::path& path) {
    std::error_code ignored;
    fs::create_directories(path.parent_path(), ignored);
}

}  // namespace

Sandbox::Sandbox() {
    const char* base = getenv("TMPDIR");
    std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/lumpforge-cli-XXXXXX";
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (mkdtemp(buffer.data()) == nullptr) fail_setup("mkdtemp", pattern);
    root_ = buffer.data();
}

namespace {

// Removes NAME in the folder DIR_FD and everything below it, one level at a
// time, so that no path handed to the host grows with the depth.
void remove_at(int dir_fd, const char* name) {
    struct stat info;
    if (fstatat(dir_fd, name, &info, AT_SYMLINK_NOFOLLOW) != 0) return;
    if (S_ISDIR(info.st_mode)) {
        int fd = openat(dir_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd >= 0) {
            std::vector<std::string> names;
            if (DIR* listing = fdopendir(dup(fd))) {
                while (dirent* entry = readdir(listing))
                    if (strcmp(entry->d_name, ".") != 0 && strcmp(entry->d_name, "..") != 0)
                        names.emplace_back(entry->d_name);
                closedir(listing);
            }
            for (const std::string& child : names) remove_at(fd, child.c_str());
            close(fd);
        }
        unlinkat(dir_fd, name, AT_REMOVEDIR);
    } else {
        unlinkat(dir_fd, name, 0);
    }
}

}  // namespace

Sandbox::~Sandbox() { remove_at(AT_FDCWD, root_.c_str()); }

void Sandbox::create_deep(const std::vector<std::string>& dirs, const std::string& name, const std::string& data) const {
    int fd = open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) fail_setup("open", root_);
    for (const std::string& part : dirs) {
        if (mkdirat(fd, part.c_str(), 0777) != 0 && errno != EEXIST) fail_setup("mkdirat", part);
        int next = openat(fd, part.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        close(fd);
        if (next < 0) fail_setup("openat", part);
        fd = next;
    }
    int file_fd = openat(fd, name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    close(fd);
    if (file_fd < 0) fail_setup("openat", name);
    bool written = write(file_fd, data.data(), data.size()) == static_cast<ssize_t>(data.size());
    close(file_fd);
    if (!written) fail_setup("write", name);
}

std::string Sandbox::path(const std::string& relative) const { return root_ + "/" + relative; }

void Sandbox::create(const Fixture& fixture) const {
    std::string full = path(fixture.path);
    make_parents(full);
    switch (fixture.kind) {
        case Fixture::REGULAR:
        case Fixture::HIDDEN_FILE: {
            if (!wad_image::write_file(full, fixture.data)) fail_setup("write", full);
            if (fixture.mode != 0 && chmod(full.c_str(), fixture.mode) != 0) fail_setup("chmod", full);
            // Where wine keeps a file's DOS attributes; 0x2 is hidden.
            static const char HIDDEN[] = "0x2";
            if (fixture.kind == Fixture::HIDDEN_FILE &&
                setxattr(full.c_str(), "user.DOSATTRIB", HIDDEN, sizeof HIDDEN - 1, 0) != 0)
                fail_setup("setxattr", full);
            break;
        }
        case Fixture::DIRECTORY:
            if (mkdir(full.c_str(), 0777) != 0 && errno != EEXIST) fail_setup("mkdir", full);
            break;
        case Fixture::SYMLINK:
            if (symlink(fixture.data.c_str(), full.c_str()) != 0) fail_setup("symlink", full);
            break;
        case Fixture::FIFO:
            if (mkfifo(full.c_str(), 0666) != 0) fail_setup("mkfifo", full);
            break;
    }
}

void Sandbox::create(const std::vector<Fixture>& fixtures) const {
    for (const Fixture& fixture : fixtures) create(fixture);
}

std::string Sandbox::program_path(const std::string& relative) const {
    std::string full = path(relative);
    if (!testing_windows_program()) return full;
    std::replace(full.begin(), full.end(), '/', '\\');
    return "Z:" + full;
}

bool Sandbox::exists(const std::string& relative) const {
    struct stat info;
    return lstat(path(relative).c_str(), &info) == 0;
}

bool Sandbox::is_symlink(const std::string& relative) const {
    struct stat info;
    return lstat(path(relative).c_str(), &info) == 0 && S_ISLNK(info.st_mode);
}

std::optional<std::string> Sandbox::read(const std::string& relative) const {
    return wad_image::read_file(path(relative));
}

std::vector<std::string> Sandbox::tree() const {
    std::vector<std::string> names;
    for (auto it = fs::recursive_directory_iterator(root_); it != fs::recursive_directory_iterator(); ++it) {
        std::string name = it->path().lexically_relative(root_).string();
        if (it->is_directory() && !it->is_symlink()) name += "/";
        names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    return names;
}

namespace {

// A run that takes longer than this is stuck (a FIFO opened by mistake).
constexpr auto RUN_TIMEOUT = std::chrono::seconds(60);
// The file-mode mask of a run: the usual one, so that modes read the same
// whoever runs the tests.
constexpr mode_t RUN_UMASK = 022;

}  // namespace

std::vector<std::string> program_command() {
    std::vector<std::string> command;
    const char* launcher = getenv("LUMPFORGE_TEST_LAUNCHER");
    if (launcher != nullptr) {
        std::istringstream words(launcher);
        for (std::string word; words >> word;) command.push_back(word);
    }
    const char* program = getenv("LUMPFORGE_TEST_PROGRAM");
    // Absolute, as the run starts in the sandbox.
    command.push_back(fs::absolute(program != nullptr && *program != '\0' ? program : LUMPFORGE_BIN).string());
    return command;
}

bool testing_windows_program() {
    std::string program = program_command().back();
    return program.size() > 4 && program.compare(program.size() - 4, 4, ".exe") == 0;
}

namespace {

// A run that has been started and not yet collected.
struct Child {
    pid_t pid = -1;
    int out_fd = -1;
    int err_fd = -1;
};

Child start_run(const std::string& root, const std::vector<std::string>& args) {
    // Everything the child needs is prepared before the fork: between fork
    // and exec only async-signal-safe calls are made.
    std::vector<std::string> storage = program_command();
    storage.insert(storage.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& arg : storage) argv.push_back(arg.data());
    argv.push_back(nullptr);
    const char* directory = root.c_str();

    int out_pipe[2], err_pipe[2];
    if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0) fail_setup("pipe", root);
    pid_t pid = fork();
    if (pid < 0) fail_setup("fork", root);
    if (pid == 0) {
        if (chdir(directory) != 0) _exit(126);
        umask(RUN_UMASK);
        dup2(out_pipe[1], STDOUT_FILENO);
        dup2(err_pipe[1], STDERR_FILENO);
        close(STDIN_FILENO);
        execvp(argv[0], argv.data());
        _exit(127);
    }
    close(out_pipe[1]);
    close(err_pipe[1]);
    return Child{pid, out_pipe[0], err_pipe[0]};
}

RunResult finish_run(Child child) {
    pid_t pid = child.pid;
    RunResult result;
    pollfd fds[2] = {{child.out_fd, POLLIN, 0}, {child.err_fd, POLLIN, 0}};
    std::string* sinks[2] = {&result.out, &result.err};
    int open_pipes = 2;
    bool timed_out = false;
    auto deadline = std::chrono::steady_clock::now() + RUN_TIMEOUT;
    while (open_pipes > 0) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            timed_out = true;
            kill(pid, SIGKILL);
            break;
        }
        int ready = poll(fds, 2, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0) break;
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            char buffer[4096];
            ssize_t got = ::read(fds[i].fd, buffer, sizeof buffer);
            if (got > 0) {
                sinks[i]->append(buffer, static_cast<size_t>(got));
            } else if (got == 0 || errno != EINTR) {
                close(fds[i].fd);
                fds[i].fd = -1;
                --open_pipes;
            }
        }
    }
    for (pollfd& p : fds)
        if (p.fd >= 0) close(p.fd);

    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (timed_out)
        result.status = -1;
    else if (WIFEXITED(status))
        result.status = WEXITSTATUS(status);
    else if (WIFSIGNALED(status))
        result.status = 128 + WTERMSIG(status);
    return result;
}

}  // namespace

RunResult Sandbox::run(const std::vector<std::string>& args) const { return finish_run(start_run(root_, args)); }

// --- Checks of a WAD. ---

namespace {

// BYTES parsed into IMAGE, which must be a readable WAD of COUNT entries.
testing::AssertionResult parse_counted(const std::string& bytes, size_t count, WadImage* image) {
    *image = parse_wad(bytes);
    if (!image->valid) return testing::AssertionFailure() << "not a readable WAD: " << dump_wad(bytes);
    if (image->entries.size() != count)
        return testing::AssertionFailure() << image->entries.size() << " entries, expected " << count;
    return testing::AssertionSuccess();
}

}  // namespace

testing::AssertionResult wad_data_equal(const std::string& bytes, const std::vector<std::string>& expected) {
    WadImage image;
    if (testing::AssertionResult parsed = parse_counted(bytes, expected.size(), &image); !parsed) return parsed;
    for (size_t i = 0; i < expected.size(); ++i) {
        std::optional<std::string> data = wad_image::entry_data(bytes, image.entries[i]);
        if (!data) return testing::AssertionFailure() << "entry " << i << " lies outside the file";
        if (*data != expected[i])
            return testing::AssertionFailure() << "entry " << i << " holds " << escape_bytes(*data) << ", expected "
                                               << escape_bytes(expected[i]);
    }
    return testing::AssertionSuccess();
}

testing::AssertionResult wad_names_equal(const std::string& bytes, const std::vector<std::string>& expected) {
    WadImage image;
    if (testing::AssertionResult parsed = parse_counted(bytes, expected.size(), &image); !parsed) return parsed;
    for (size_t i = 0; i < expected.size(); ++i)
        if (image.entries[i].name != name8(expected[i]))
            return testing::AssertionFailure() << "entry " << i << " is named " << escape_bytes(image.entries[i].name)
                                               << ", expected " << escape_bytes(name8(expected[i]));
    return testing::AssertionSuccess();
}

}  // namespace cli
