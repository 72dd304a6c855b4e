// Helpers shared by the unit test programs: scratch directories and small
// file helpers on every host (unit_support.cpp, paths in UTF-8), and runs of
// a body in a forked child on POSIX hosts (unit_child.cpp).
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace unit_support {

// The host's path for the UTF-8 path UTF8, and back.
std::filesystem::path native_path(const std::string& utf8);
std::string utf8_name(const std::filesystem::path& path);

// TEXT with every regex metacharacter escaped; the caller owns the copy.
std::string re_quote(const std::string& text);

// A regex for a whole system error report, any platform text, then MESSAGE.
std::string system_error_re(const std::string& message);

// A death test's expectation of the child's whole standard error: it must
// match REGEX (ECMAScript) from start to end, whatever the host's own
// regular expressions can do.
testing::Matcher<const std::string&> stderr_is(const std::string& regex);

// Writes DATA as the whole of file NAME (fatal failure if it cannot); the caller removes it.
void write_file(const std::string& name, const std::string& data);

// The whole of file NAME, or "<missing>" when it cannot be opened; nothing to clean up.
std::string read_file(const std::string& name);

// The sorted names in DIR but "." and "..", none when it cannot be listed; nothing to clean up.
std::vector<std::string> dir_names(const std::string& dir);

// --- POSIX hosts only (unit_child.cpp). ---

// Set in a forked child, whose exit must leave its parent's directories.
extern bool in_forked_child;

// How a forked child ended: its wait status and all it wrote to standard error.
struct ChildEnd {
    int status;
    std::string err;
};

// Runs BODY in a forked child with standard error captured, ending with status 0 unless BODY ends it; waited for here, nothing left behind.
ChildEnd run_in_child(const std::function<void()>& body);

// Whether the child left through exit with CODE.
bool exited_with(const ChildEnd& end, int code);

// A fresh directory PREFIX.XXXXXX under $TMPDIR (or the test temporary directory) that the process works in from enter() to leave(); leave() removes it, and at exit the process that made it removes any a death-test child left.
// A death-test child that runs its test again from the start (as every death test does on Windows) works in its parent's directory, so that the files it leaves are the ones the parent checks.
class WorkDir {
public:
    // Makes the directory and changes into it (fatal failure if either fails).
    void enter(const std::string& prefix);
    // Changes back to where enter() was called and removes the directory.
    void leave();
    // The directory's path; WorkDir owns it.
    const std::string& path() const { return dir_; }

private:
    std::string dir_;
    std::filesystem::path old_cwd_;
    bool adopted_ = false;  // a death-test child's, in its parent's directory
};

// A fresh directory PREFIX.XXXXXX under $TMPDIR (or the test temporary directory), removed with all it holds by the destructor.
// Whether this build's host makes an unfinished output without a name
// (Linux's nameless files; not a build that takes the other POSIX hosts'
// portable paths, which make a hidden one beside the final name).
#if defined(__linux__) && !defined(LUMPFORGE_PORTABLE_POSIX)
constexpr bool HOST_MAKES_NAMELESS_FILES = true;
#else
constexpr bool HOST_MAKES_NAMELESS_FILES = false;
#endif

class ScratchDir {
public:
    // Makes the directory (non-fatal failure if it cannot).
    explicit ScratchDir(const std::string& prefix);
    // Removes the directory and all it holds, links not followed.
    ~ScratchDir();
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;

    // The directory's path; the destructor removes it.
    const std::string& path() const { return path_; }
    // The path of NAME inside the directory; nothing is made.
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }

    // Writes CONTENTS as file NAME inside (fatal failure if it cannot); the destructor removes it.
    void file(const std::string& name, const std::string& contents = "data") const;
    // Makes subdirectory NAME inside (fatal failure if it cannot); the destructor removes it.
    void dir(const std::string& name) const;

private:
    std::string path_;
};

}  // namespace unit_support
