// Support for the end-to-end tests of the lumpforge binary: a scratch
// directory to run it in, fixtures built from short descriptions, and
// checks of the WAD it writes.  The WAD images and their dump are
// wad_image's, named here too.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "wad_image.h"

namespace cli {

// --- Expected texts. ---

// A text compared exactly, or a regular expression (ECMAScript) that must
// match the whole of the actual text.
struct Text {
    std::string value;
    bool is_regex = false;

    Text() = default;
    Text(const char* text) : value(text) {}
    Text(std::string text) : value(std::move(text)) {}
};

Text exact(std::string text);
Text like(std::string regex);

// "system error: <the platform's text> -- MESSAGE\n": only the platform's
// text is left open, the rest must be exact.
Text system_error_text(const std::string& message);

// TEXT with every character that is special in a regular expression escaped.
std::string regex_escape(const std::string& text);

testing::AssertionResult text_matches(const Text& expected, const std::string& actual);

// The first line of the banner holds the build's date and time; checks it
// and the empty line after it, and gives back everything that follows.
testing::AssertionResult split_banner(const std::string& out, std::string* rest);

// Bytes made readable in failure messages, as the dump shows them.
using wad_image::escape_bytes;

// --- Fixtures. ---

struct Fixture {
    // HIDDEN_FILE: a regular file that carries the Windows hidden attribute.
    enum Kind { REGULAR, DIRECTORY, SYMLINK, FIFO, HIDDEN_FILE };
    Kind kind = REGULAR;
    std::string path;  // relative to the sandbox; parents are made as needed
    std::string data;  // a file's bytes, or a link's target
    mode_t mode = 0;   // a file's permission bits; 0 leaves the default
};

Fixture file(std::string path, std::string data, mode_t mode = 0);
Fixture dir(std::string path);
Fixture symlink_to(std::string path, std::string target);
Fixture fifo(std::string path);
Fixture hidden_file(std::string path, std::string data);

// The hosts a case of the table is run for: behaviour that follows from the
// host's files (modes, links, FIFOs, names Windows cannot hold, signals) is
// checked where that host's program runs.
enum class Hosts { EVERY, POSIX, WINDOWS };

// Whether the program under test runs on HOSTS; a case for other hosts is
// skipped with a message that says so.
bool runs_on(Hosts hosts);
const char* hosts_name(Hosts hosts);  // "every host", "POSIX hosts", "Windows"

// What one run of the program did.
struct RunResult {
    std::string out;
    std::string err;
    int status = -1;  // exit status, 128 + signal number, or -1 on a hang
};

// The program under test and how it is started: LUMPFORGE_TEST_PROGRAM
// (else the program of this build) after the words of
// LUMPFORGE_TEST_LAUNCHER, such as "wine" for a Windows build.
std::vector<std::string> program_command();

// Whether the program under test is a Windows build, run through a launcher.
bool testing_windows_program();

// A fresh temporary directory, removed with everything in it at the end.
class Sandbox {
public:
    Sandbox();
    ~Sandbox();
    Sandbox(const Sandbox&) = delete;
    Sandbox& operator=(const Sandbox&) = delete;

    const std::string& root() const { return root_; }
    std::string path(const std::string& relative) const;

    // The absolute path of RELATIVE as the program under test spells it:
    // on Windows, through wine's drive Z: for the root of the file system.
    std::string program_path(const std::string& relative) const;

    void create(const Fixture& fixture) const;
    void create(const std::vector<Fixture>& fixtures) const;

    // A file below folders DIRS, made one level at a time, so the whole path
    // may be longer than the host accepts in one call.
    void create_deep(const std::vector<std::string>& dirs, const std::string& name, const std::string& data) const;

    bool exists(const std::string& relative) const;  // the name itself, links not followed
    bool is_symlink(const std::string& relative) const;
    std::optional<std::string> read(const std::string& relative) const;  // follows links

    // Every name below the root, relative, sorted; directories end in "/".
    // Hidden names are listed too, so leftovers show.
    std::vector<std::string> tree() const;

    // Runs the lumpforge binary with ARGS (after the program name) in the
    // sandbox, stdin closed, under the file-mode mask 022.
    RunResult run(const std::vector<std::string>& args) const;

private:
    std::string root_;
};

// --- WAD images. ---

using wad_image::dump_wad;
using wad_image::le16;
using wad_image::le32;
using wad_image::Lump;
using wad_image::make_wad;
using wad_image::name8;
using wad_image::parse_wad;
using wad_image::wad_dir_entry;
using wad_image::wad_header;
using wad_image::WadEntry;
using wad_image::WadImage;

// Each entry's data equals the matching element of EXPECTED (the counts must
// agree too).
testing::AssertionResult wad_data_equal(const std::string& bytes, const std::vector<std::string>& expected);

// Each entry's name equals the matching 8-byte element of EXPECTED.
testing::AssertionResult wad_names_equal(const std::string& bytes, const std::vector<std::string>& expected);

}  // namespace cli
