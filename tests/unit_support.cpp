#include "unit_support.h"

#include <dirent.h>
#include <ftw.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <utility>

namespace unit_support {

std::string re_quote(const std::string& text) {
    std::string quoted;
    for (char c : text) {
        if (strchr(".[]{}()\\*+?^$|", c) != nullptr) quoted += '\\';
        quoted += c;
    }
    return quoted;
}

std::string system_error_re(const std::string& message) {
    return "^system error: [^\n]* -- " + re_quote(message) + "\n$";
}

void write_file(const std::string& name, const std::string& data) {
    FILE* f = fopen(name.c_str(), "wb");
    ASSERT_NE(f, nullptr) << name;
    ASSERT_EQ(fwrite(data.data(), 1, data.size(), f), data.size());
    ASSERT_EQ(fclose(f), 0);
}

std::string read_file(const std::string& name) {
    std::string data;
    FILE* f = fopen(name.c_str(), "rb");
    if (f == nullptr) return "<missing>";
    char buffer[65536];
    size_t got;
    while ((got = fread(buffer, 1, sizeof buffer, f)) > 0) data.append(buffer, got);
    fclose(f);
    return data;
}

std::vector<std::string> dir_names(const std::string& dir) {
    std::vector<std::string> names;
    DIR* d = opendir(dir.c_str());
    if (d == nullptr) return names;
    while (struct dirent* e = readdir(d))
        if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) names.emplace_back(e->d_name);
    closedir(d);
    std::sort(names.begin(), names.end());
    return names;
}

ChildEnd run_in_child(const std::function<void()>& body) {
    int fds[2];
    if (pipe(fds) != 0) return {-1, "pipe failed"};
    fflush(stdout);
    fflush(stderr);
    pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        dup2(fds[1], 2);
        close(fds[1]);
        body();
        _exit(0);
    }
    close(fds[1]);
    std::string err;
    char buffer[4096];
    ssize_t got;
    while ((got = read(fds[0], buffer, sizeof buffer)) > 0) err.append(buffer, static_cast<size_t>(got));
    close(fds[0]);
    int status = -1;
    waitpid(pid, &status, 0);
    return {status, err};
}

bool exited_with(const ChildEnd& end, int code) { return WIFEXITED(end.status) && WEXITSTATUS(end.status) == code; }

namespace {

// Work directories are removed by the process that made them, also when a
// death-test child leaves through exit() before its fixture is torn down;
// a forked child never removes its parent's.
std::vector<std::pair<pid_t, std::string>> work_dirs;

void remove_own_work_dirs() {
    for (auto& [pid, dir] : work_dirs) {
        std::error_code ignored;
        if (pid == getpid()) std::filesystem::remove_all(dir, ignored);
    }
}

int remove_entry(const char* path, const struct stat*, int, struct FTW*) { return remove(path); }

}  // namespace

void WorkDir::enter(const std::string& prefix) {
    static bool cleanup_registered = false;
    if (!cleanup_registered) {
        cleanup_registered = true;
        atexit(remove_own_work_dirs);
    }
    const char* tmp = getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/" + prefix + ".XXXXXX";
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    ASSERT_NE(mkdtemp(buffer.data()), nullptr);
    dir_ = buffer.data();
    work_dirs.emplace_back(getpid(), dir_);
    char cwd[PATH_MAX];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    old_cwd_ = cwd;
    ASSERT_EQ(chdir(dir_.c_str()), 0);
}

void WorkDir::leave() {
    EXPECT_EQ(chdir(old_cwd_.c_str()), 0);
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
}

ScratchDir::ScratchDir(const std::string& prefix) {
    const char* base = getenv("TMPDIR");
    std::string root = base != nullptr && *base != '\0' ? std::string(base) + "/" : testing::TempDir();
    std::string pattern = root + prefix + ".XXXXXX";
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (mkdtemp(buffer.data()) == nullptr) ADD_FAILURE() << "mkdtemp: " << strerror(errno);
    path_ = buffer.data();
}

ScratchDir::~ScratchDir() { nftw(path_.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS); }

void ScratchDir::file(const std::string& name, const std::string& contents) const {
    FILE* f = fopen((*this / name).c_str(), "wb");
    ASSERT_NE(f, nullptr) << name;
    ASSERT_EQ(fwrite(contents.data(), 1, contents.size(), f), contents.size());
    ASSERT_EQ(fclose(f), 0);
}

void ScratchDir::dir(const std::string& name) const { ASSERT_EQ(mkdir((*this / name).c_str(), 0755), 0) << name; }

}  // namespace unit_support
