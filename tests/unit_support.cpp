// Helpers shared by the unit test programs, portable: every path is UTF-8 and
// goes through std::filesystem, so the same helpers serve every host.
#include "unit_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
// GCC 12 with the sanitizers reports a false maybe-uninitialized inside
// std::regex's own std::function members.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <regex>
#pragma GCC diagnostic pop
#include <utility>

#include "wad_image.h"

namespace fs = std::filesystem;

namespace unit_support {

bool in_forked_child = false;

fs::path native_path(const std::string& utf8) {
    return fs::path(std::u8string(utf8.begin(), utf8.end()));
}

std::string utf8_name(const fs::path& path) {
    std::u8string text = path.u8string();
    return std::string(text.begin(), text.end());
}

std::string re_quote(const std::string& text) {
    std::string quoted;
    for (char c : text) {
        if (strchr(".[]{}()\\*+?^$|", c) != nullptr) quoted += '\\';
        quoted += c;
    }
    return quoted;
}

namespace {

class WholeMatch : public testing::MatcherInterface<const std::string&> {
public:
    explicit WholeMatch(std::string regex) : text_(std::move(regex)), regex_(text_) {}
    bool MatchAndExplain(const std::string& text, testing::MatchResultListener*) const override {
        return std::regex_match(text, regex_);
    }
    void DescribeTo(std::ostream* os) const override { *os << "matches the whole of /" << text_ << "/"; }

private:
    std::string text_;
    std::regex regex_;
};

}  // namespace

testing::Matcher<const std::string&> stderr_is(const std::string& regex) {
    return testing::MakeMatcher(new WholeMatch(regex));
}

std::string system_error_re(const std::string& message) {
    return "^system error: [^\n]* -- " + re_quote(message) + "\n$";
}

void write_file(const std::string& name, const std::string& data) {
    ASSERT_TRUE(wad_image::write_file(native_path(name), data)) << name;
}

std::string read_file(const std::string& name) {
    return wad_image::read_file(native_path(name)).value_or("<missing>");
}

std::vector<std::string> dir_names(const std::string& dir) {
    std::vector<std::string> names;
    std::error_code error;
    for (fs::directory_iterator it(native_path(dir), error), end; !error && it != end; it.increment(error))
        names.push_back(utf8_name(it->path().filename()));
    std::sort(names.begin(), names.end());
    return names;
}

namespace {

// A directory PREFIX.XXXXXX made fresh below ROOT, or "" when none could be.
std::string make_unique_dir(const std::string& root, const std::string& prefix) {
    static std::mt19937_64 random{std::random_device{}()};
    static const char letters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string path = root + prefix + ".";
        for (int i = 0; i < 6; ++i) path += letters[random() % (sizeof letters - 1)];
        std::error_code error;
        if (fs::create_directory(native_path(path), error)) return path;
    }
    return "";
}

std::string temporary_root() {
    const char* base = getenv("TMPDIR");
    return base != nullptr && *base != '\0' ? std::string(base) + "/" : testing::TempDir();
}

// Work directories are removed by the process that made them, also when a
// death-test child leaves through exit() before its fixture is torn down;
// a forked child never removes its parent's.
std::vector<std::string> work_dirs;

void remove_own_work_dirs() {
    if (in_forked_child) return;
    for (const std::string& dir : work_dirs) {
        std::error_code ignored;
        fs::remove_all(native_path(dir), ignored);
    }
}

}  // namespace

namespace {

// Names the work directory of the test under way to the death-test children
// it starts, which inherit the environment.
const char WORK_DIR_VARIABLE[] = "LUMPFORGE_UNIT_WORK_DIR";

void name_work_dir(const std::string& dir) {
    static std::string setting;  // putenv keeps the string itself
    setting = std::string(WORK_DIR_VARIABLE) + "=" + dir;
    putenv(setting.data());
}

}  // namespace

void WorkDir::enter(const std::string& prefix) {
    old_cwd_ = fs::current_path();
    const char* parents = getenv(WORK_DIR_VARIABLE);
    if (parents != nullptr && *parents != '\0' && testing::internal::InDeathTestChild()) {
        dir_ = parents;
        adopted_ = true;  // the parent removes it
        fs::current_path(native_path(dir_));
        return;
    }
    static bool cleanup_registered = false;
    if (!cleanup_registered) {
        cleanup_registered = true;
        atexit(remove_own_work_dirs);
    }
    dir_ = make_unique_dir(temporary_root(), prefix);
    ASSERT_FALSE(dir_.empty()) << "no work directory below " << temporary_root();
    work_dirs.push_back(dir_);
    name_work_dir(dir_);
    fs::current_path(native_path(dir_));
}

void WorkDir::leave() {
    std::error_code ignored;
    if (adopted_) {
        fs::current_path(old_cwd_, ignored);
        return;
    }
    name_work_dir("");
    fs::current_path(old_cwd_, ignored);
    fs::remove_all(native_path(dir_), ignored);
}

ScratchDir::ScratchDir(const std::string& prefix) {
    path_ = make_unique_dir(temporary_root(), prefix);
    if (path_.empty()) ADD_FAILURE() << "no scratch directory below " << temporary_root();
}

ScratchDir::~ScratchDir() {
    std::error_code ignored;
    if (!path_.empty()) fs::remove_all(native_path(path_), ignored);
}

void ScratchDir::file(const std::string& name, const std::string& contents) const {
    write_file(*this / name, contents);
}

void ScratchDir::dir(const std::string& name) const {
    std::error_code error;
    ASSERT_TRUE(fs::create_directory(native_path(*this / name), error)) << name << ": " << error.message();
}

}  // namespace unit_support
