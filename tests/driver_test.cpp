// The driver's own operations: the specifier grammar, entry names as text,
// directory prefixes, adding the files a pattern matches, and merging WADs.
//
// Listings are kept for the whole process, so every test searches
// directories of its own, made fresh.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "call_seam.h"
#include "driver/driver.h"
#include "host/host.h"
#include "unit_support.h"
#include "wad_image.h"

// --- Stand-ins for the host's calls: opens and listings that the test makes fail. ---
//
// Tests run as root, who may open anything, so a refusal has to come from
// here: the host's descriptor call refuses the names in failing_opens.
// Every call the test has not named goes on to the entry's earlier call
// (the C library's, through the sanitizer's interceptor in that build).

namespace {

using call_seam::Failure;
using call_seam::fail_calls;
using call_seam::refused;

std::vector<Failure> failing_opens;
std::vector<Failure> failing_opendirs;

using OpenCall = int (*)(const char*, int, mode_t);
OpenCall next_open;
using OpendirCall = DIR* (*)(const char*);
OpendirCall next_opendir;

// Returns -1 on a refusal, as open does when it fails. Otherwise flags and mode pass on unchanged,
// so files a test has not named open as usual.
int refusing_open(const char* path, int flags, mode_t mode) {
    if (refused(failing_opens, path)) return -1;
    return next_open(path, flags, mode);
}

// A null pointer is how opendir reports failure. The path is looked up as the host spells it, so a
// test must name the directory in that form: with its trailing slash for a prefix such as "SUB/",
// and as "." for the current directory.
DIR* refusing_opendir(const char* path) {
    if (refused(failing_opendirs, path)) return nullptr;
    return next_opendir(path);
}

// The lambda runs during static initialization, before main starts any test, and the constant
// exists to make that happen. It has to stay below the lists and pointers it relies on, because
// objects in one source file are initialized in the order they are defined.
const bool stand_ins_placed = [] {
    call_seam::stand_in("open", refusing_open, &next_open);
    call_seam::stand_in("opendir", refusing_opendir, &next_opendir);
    return true;
}();

}  // namespace

namespace {

// --- Files made for one test. ---

// A directory of this program's own, named lf_driver.*
struct ScratchDir : unit_support::ScratchDir {
    ScratchDir() : unit_support::ScratchDir("lf_driver") {}
};

using unit_support::re_quote;

// What standard output received since CaptureStdout, the program's own
// stream written out first.
std::string captured_stdout() {
    // Text still held in the program's own buffer has not reached the descriptor that the capture
    // reads. Without this flush it would be missing here and could turn up in a later test's
    // capture.
    host_flush(host_standard_output());
    return testing::internal::GetCapturedStdout();
}

using unit_support::read_file;
using wad_image::assemble_wad;
using wad_image::name8;
using wad_image::wad_header;

// The dump of a WAD with every byte of each name.
std::string dump(const std::string& bytes) { return wad_image::dump_wad(bytes, wad_image::Names::ALL_BYTES); }

// --- parse_arg_spec ---

struct SpecCase {
    std::string specifier;
    ArgFlags flags;
    // What comes before the first '@', or the whole specifier when there is none.
    std::string file_part;
    // False when the specifier has no '@'; the name buffer must then keep the bytes it had.
    bool name_written;
    std::string name;  // 8 bytes when written
};

// The cases fix where names are cut: "@ABCDEFGH" has exactly 8 characters and is whole, while
// "@ABCDEFGHI" has 9, keeps the first 8 and gains ARG_TRUNCATED. An '@' with nothing after it
// still writes a name, an empty one, and sets ARG_AT without ARG_ENTRY_NAME.
TEST(ParseArgSpec, SplitsAtTheFirstAt) {
    // 5 + 320 + 4 = 329 characters, to show that a long file part comes back whole, with and
    // without a name after it.
    const std::string long_part = "maps/" + std::string(320, 'x') + ".lmp";
    const SpecCase cases[] = {
        {"", 0, "", false, ""},
        {"@", ARG_AT, "", true, name8("")},
        {"@S_START", ARG_AT | ARG_ENTRY_NAME, "", true, name8("S_START")},
        {"@s_start", ARG_AT | ARG_ENTRY_NAME, "", true, name8("s_start")},
        {"my.lmp@DEMO1", ARG_FILE | ARG_AT | ARG_ENTRY_NAME, "my.lmp", true, name8("DEMO1")},
        {"*.lmp@LONGNAME12", ARG_WILDCARD | ARG_ENTRY_NAME | ARG_AT | ARG_FILE | ARG_TRUNCATED, "*.lmp", true,
         "LONGNAME"},
        {"a.lmp@B@C", ARG_FILE | ARG_AT | ARG_ENTRY_NAME, "a.lmp", true, name8("B@C")},
        {"@@", ARG_AT | ARG_ENTRY_NAME, "", true, name8("@")},
        {"@ABCDEFGH", ARG_AT | ARG_ENTRY_NAME, "", true, "ABCDEFGH"},
        {"@ABCDEFGHI", ARG_AT | ARG_ENTRY_NAME | ARG_TRUNCATED, "", true, "ABCDEFGH"},
        {"e?m1.wad", ARG_FILE | ARG_WILDCARD, "e?m1.wad", false, ""},
        {"*", ARG_FILE | ARG_WILDCARD, "*", false, ""},
        {"x@", ARG_FILE | ARG_AT, "x", true, name8("")},
        {"?@", ARG_FILE | ARG_WILDCARD | ARG_AT, "?", true, name8("")},
        {"-x.lmp", ARG_FILE, "-x.lmp", false, ""},
        {"MAPS\\E1M1.WAD@e1m1.x", ARG_FILE | ARG_AT | ARG_ENTRY_NAME, "MAPS\\E1M1.WAD", true, name8("e1m1.x")},
        {long_part, ARG_FILE, long_part, false, ""},
        {long_part + "@N", ARG_FILE | ARG_AT | ARG_ENTRY_NAME, long_part, true, name8("N")},
    };
    for (const SpecCase& c : cases) {
        SCOPED_TRACE("specifier \"" + c.specifier + "\"");
        // Four bytes past the name catch a write beyond its 8.
        char buffer[ENTRY_NAME_LENGTH + 4];
        // No expected name contains a 'Z', so a byte left alone can be told from one that was
        // written, padding included.
        memset(buffer, 'Z', sizeof buffer);
        // The old text must be replaced even when the file part is empty, as for "" and
        // "@S_START"; a parser that merely skipped the assignment would leave it behind.
        std::string file_part = "left over from before";
        ArgFlags flags = parse_arg_spec(c.specifier.c_str(), buffer, file_part);
        EXPECT_EQ(flags, c.flags);
        EXPECT_EQ(file_part, c.file_part);
        std::string name(buffer, ENTRY_NAME_LENGTH);
        EXPECT_EQ(name, c.name_written ? c.name : std::string(ENTRY_NAME_LENGTH, 'Z'));
        EXPECT_EQ(std::string(buffer + ENTRY_NAME_LENGTH, 4), "ZZZZ");
    }
}

// The name outlives a specifier without '@', whereas the file part is replaced by each call. A
// caller must therefore look at ARG_AT before taking the buffer as this specifier's name.
TEST(ParseArgSpec, LeavesTheEarlierNameWhenThereIsNoAt) {
    char buffer[ENTRY_NAME_LENGTH];
    std::string file_part;
    parse_arg_spec("@FIRST", buffer, file_part);
    EXPECT_EQ(parse_arg_spec("e1m1.wad", buffer, file_part), ARG_FILE);
    EXPECT_EQ(file_part, "e1m1.wad");
    EXPECT_EQ(std::string(buffer, ENTRY_NAME_LENGTH), name8("FIRST"));
}

// --- entry_name_to_str ---

TEST(EntryNameToStr, StopsAtTheFirstNulOrAfterLength) {
    struct Case {
        std::string name;  // 8 bytes
        int length;
        std::string text;
    };
    const Case cases[] = {
        {name8("DEMO1"), 8, "DEMO1"},
        {"ABCDEFGH", 8, "ABCDEFGH"},
        {name8(""), 8, ""},
        {std::string("AB\0CD\0\0\0", 8), 8, "AB"},
        {"ABCDEFGH", 3, "ABC"},
        {"ABCDEFGH", 0, ""},
    };
    for (const Case& c : cases) {
        // For a length of 8 the last check below reads index 9, one past the 8 characters and
        // their NUL, hence the extra room.
        char text[ENTRY_NAME_TEXT_SIZE + 2];
        memset(text, 'Q', sizeof text);
        char* result = entry_name_to_str(c.name.data(), text, c.length);
        // The result is the caller's own buffer, so the call can stand directly inside an
        // expression and there is nothing to free.
        EXPECT_EQ(result, text);
        EXPECT_EQ(std::string(result), c.text) << "length " << c.length;
        // This holds even if the name ended sooner: for "AB\0CD" with length 8 the text ends at
        // index 2, yet index 8 must be NUL as well.
        EXPECT_EQ(text[c.length], '\0');
        // Nothing is written past the terminator.
        EXPECT_EQ(text[c.length + 1], 'Q');
    }
}

// --- dir_prefix ---

TEST(DirPrefix, CutsAfterTheLastSeparatorOfEitherKind) {
    // The separator stays in the prefix, so that appending a found file name gives a usable path.
    // Where both kinds occur the later one decides: "a/b\\c" is cut after the backslash, "a\\b/c"
    // after the slash.
    const std::pair<std::string, std::string> cases[] = {
        {"MAPS\\E1M?.WAD", "MAPS\\"},
        {"a/b\\c", "a/b\\"},
        {"a\\b/c", "a\\b/"},
        {"x.wad", ""},
        {"dir/", "dir/"},
        {"", ""},
        {"\\", "\\"},
        {"/abs/x.lmp", "/abs/"},
        {"C:\\X\\*.WAD", "C:\\X\\"},
        {"a:b.wad", ""},  // a drive is no directory part
    };
    for (const auto& [path, prefix] : cases) EXPECT_EQ(dir_prefix(path), prefix) << "path \"" << path << "\"";
}

// --- add_matching_files ---

TEST(AddMatchingFiles, MatchThatCannotBeOpenedIsWarnedAboutAndTheOthersAdded) {
    // The output gets a directory of its own, so the pattern cannot match it.
    ScratchDir in, out;
    in.file("A.LMP", "alpha");
    in.file("B.LMP", "bravo!");
    in.file("C.LMP", "charlie");
    // B.LMP is still listed and still matches; it fails when it is opened, after A.LMP has already
    // been added.
    fail_calls(failing_opens, in / "B.LMP", EACCES);

    WadWriter* writer = wad_create((out / "OUT.WAD").c_str());
    ASSERT_NE(writer, nullptr);
    char entry_name[ENTRY_NAME_LENGTH];
    memset(entry_name, 'Z', sizeof entry_name);
    testing::internal::CaptureStdout();
    int warned = add_matching_files(writer, in / "*.LMP", ARG_FILE | ARG_WILDCARD, entry_name);
    std::string printed = captured_stdout();
    wad_close(writer, 0);

    // The messages follow the order of the names, with the warning in the place where B.LMP would
    // have been added.
    EXPECT_EQ(printed, "adding file " + (in / "A.LMP") + " as entry A;\n" +
                           "WARNING: couldn't open " + (in / "B.LMP") + ";\n" +
                           "adding file " + (in / "C.LMP") + " as entry C;\n");
    // One failed match is enough for a nonzero result, even though the other files were added.
    EXPECT_NE(warned, 0);

    // The refused file leaves neither an entry nor a gap: A takes bytes 12 to 16 after the 12-byte
    // header, C takes 17 to 23, and the directory starts at 24.
    std::string data = read_file(out / "OUT.WAD");
    EXPECT_EQ(dump(data), "PWAD count=2 dir=24\nA 12 5\nC 17 7\n");
    EXPECT_EQ(data.substr(12, 12), "alphacharlie");
}

TEST(AddMatchingFiles, PatternThatMatchesNothingIsWarnedAbout) {
    ScratchDir in, out;
    in.file("A.LMP", "alpha");
    in.file(".HIDDEN", "not for searches");
    in.dir("SUB");
    WadWriter* writer = wad_create((out / "OUT.WAD").c_str());
    ASSERT_NE(writer, nullptr);

    // Each pattern misses for a different reason: no such extension, no such file, a directory, a
    // hidden file even when named exactly, a directory that does not exist, and a name with
    // percent signs. The last must be printed literally, so a pattern may not be used as a format
    // string.
    for (const std::string& pattern : {in / "*.XYZ", in / "NOPE.LMP", in / "SUB", in / ".HIDDEN",
                                       in / "NODIR\\*.*", in / "100%s%n.LMP"}) {
        char entry_name[ENTRY_NAME_LENGTH];
        memset(entry_name, 'Z', sizeof entry_name);
        testing::internal::CaptureStdout();
        int warned = add_matching_files(writer, pattern, ARG_FILE, entry_name);
        std::string printed = captured_stdout();
        EXPECT_EQ(printed, "WARNING: no files matching " + pattern + " found\n");
        EXPECT_NE(warned, 0) << pattern;
        // The name buffer is not touched when nothing matched.
        EXPECT_EQ(std::string(entry_name, ENTRY_NAME_LENGTH), std::string(ENTRY_NAME_LENGTH, 'Z')) << pattern;
    }
    wad_close(writer, 0);
    EXPECT_EQ(dump(read_file(out / "OUT.WAD")), "PWAD count=0 dir=12\n");
}

TEST(AddMatchingFiles, WadIsMergedUnlessTheSpecifierHasAnAt) {
    ScratchDir in, out;
    const std::string source = assemble_wad("PWAD", "abc", {{12, 3, "ONE"}});
    // 12 bytes of header, 3 of data and one directory entry of 16. The offsets expected at the end
    // of the test build on this size.
    ASSERT_EQ(source.size(), 31u);
    in.file("SRC.WAD", source);
    WadWriter* writer = wad_create((out / "OUT.WAD").c_str());
    ASSERT_NE(writer, nullptr);

    struct Step {
        std::string specifier;
        std::string printed;
    };
    const std::string path = in / "SRC.WAD";
    // The same file is given three ways. Without '@' its entries are merged; with a bare '@' it
    // becomes one lump named after the file; with a name after the '@' it becomes one lump of that
    // name. The lower-case specifiers find SRC.WAD, and the messages show the name as the
    // directory has it.
    const Step steps[] = {
        {in / "src.wad", "adding entries from WAD file " + path + ":\n\tONE;\nadded 1 entries from " + path + ";\n"},
        {in / "src.wad@", "adding file " + path + " as entry SRC;\n"},
        // Printed as typed, stored upper-cased.
        {in / "src.wad@whole", "adding file " + path + " as entry whole;\n"},
    };
    // One buffer serves all the steps. The first specifier has no '@', so parsing it leaves the
    // buffer unset.
    char entry_name[ENTRY_NAME_LENGTH];
    for (const Step& step : steps) {
        std::string file_part;
        ArgFlags flags = parse_arg_spec(step.specifier.c_str(), entry_name, file_part);
        testing::internal::CaptureStdout();
        int warned = add_matching_files(writer, file_part, flags, entry_name);
        EXPECT_EQ(captured_stdout(), step.printed) << step.specifier;
        EXPECT_EQ(warned, 0) << step.specifier;
    }
    wad_close(writer, 0);

    std::string data = read_file(out / "OUT.WAD");
    // ONE is the 3 bytes of merged data at 12, then each whole copy of the source takes 31: 15 +
    // 31 = 46, and 46 + 31 = 77 is where the directory starts.
    EXPECT_EQ(dump(data), "PWAD count=3 dir=77\nONE 12 3\nSRC 15 31\nWHOLE 46 31\n");
    EXPECT_EQ(data.substr(12, 3), "abc");
    EXPECT_EQ(data.substr(15, 31), source);
    EXPECT_EQ(data.substr(46, 31), source);
}

TEST(AddMatchingFiles, PathKeepsTheSeparatorsAsTyped) {
    ScratchDir in, out;
    in.dir("MAPS");
    // These 7 bytes are no WAD header, so the file goes in as a plain lump despite its extension
    // and the lack of an '@'.
    in.file("MAPS/E1M1.WAD", "map one");
    in.file("MAPS/E1M2.LMP", "not matched");
    WadWriter* writer = wad_create((out / "OUT.WAD").c_str());
    ASSERT_NE(writer, nullptr);
    char entry_name[ENTRY_NAME_LENGTH];
    testing::internal::CaptureStdout();
    // The backslash has to work as a separator when the directory is searched and again when the
    // match is opened under the path that is printed.
    int warned = add_matching_files(writer, in / "MAPS\\e1m?.wad", ARG_FILE | ARG_WILDCARD, entry_name);
    std::string printed = captured_stdout();
    wad_close(writer, 0);
    // The found name comes from the directory; the prefix as typed.
    EXPECT_EQ(printed, "adding file " + in.path() + "/MAPS\\E1M1.WAD as entry E1M1;\n");
    EXPECT_EQ(warned, 0);
    std::string data = read_file(out / "OUT.WAD");
    EXPECT_EQ(dump(data), "PWAD count=1 dir=19\nE1M1 12 7\n");
    EXPECT_EQ(data.substr(12, 7), "map one");
}

TEST(AddMatchingFiles, OutputIsSkippedUnderAnyOfItsNames) {
    ScratchDir in;
    in.file("A.LMP", "alpha");
    in.file("OUT.WAD", "earlier output");
    // A hard link gives the earlier output a second name. Comparing path strings would miss it, so
    // the skip has to depend on which file a name refers to.
    ASSERT_EQ(link((in / "OUT.WAD").c_str(), (in / "ALIAS.WAD").c_str()), 0);
    WadWriter* writer = wad_create((in / "OUT.WAD").c_str());
    ASSERT_NE(writer, nullptr);
    char entry_name[ENTRY_NAME_LENGTH];
    testing::internal::CaptureStdout();
    int warned = add_matching_files(writer, in / "*.*", ARG_FILE | ARG_WILDCARD, entry_name);
    std::string printed = captured_stdout();
    wad_close(writer, 0);

    EXPECT_EQ(printed, "adding file " + (in / "A.LMP") + " as entry A;\n" + "skipping output file " +
                           (in / "ALIAS.WAD") + ";\n" + "skipping output file " + (in / "OUT.WAD") + ";\n");
    // Skipping is no warning.
    EXPECT_EQ(warned, 0);
    EXPECT_EQ(dump(read_file(in / "OUT.WAD")), "PWAD count=1 dir=17\nA 12 5\n");
    // The link still holds the old bytes, so the new output is a different file placed under the
    // name OUT.WAD, not the old one written over.
    EXPECT_EQ(read_file(in / "ALIAS.WAD"), "earlier output");
}

TEST(AddMatchingFilesDeathTest, DirectoryThatCannotBeListedEndsTheRun) {
    ScratchDir in;
    in.dir("SUB");
    in.file("SUB/A.LMP", "alpha");
    const std::string pattern = in / "SUB/*.LMP";
    // The statement runs in a child process, so both the refusal it sets up and the exit stay out
    // of the test program. The writer can be null because the run ends at the listing, before
    // there is a file to add. The pattern is anchored at both ends, so any further text on
    // standard error fails the test.
    EXPECT_EXIT(
        {
            fail_calls(failing_opendirs, in / "SUB/", EIO);
            char entry_name[ENTRY_NAME_LENGTH];
            add_matching_files(nullptr, pattern, ARG_FILE | ARG_WILDCARD, entry_name);
        },
        testing::ExitedWithCode(2),
        std::string("^")
            .append(re_quote("system error: " + std::string(strerror(EIO)) + " -- error reading directory " +
                             in.path() + "/SUB/\n"))
            .append("$"));
    // The current directory is named ".".
    EXPECT_EXIT(
        {
            fail_calls(failing_opendirs, ".", EIO);
            char entry_name[ENTRY_NAME_LENGTH];
            add_matching_files(nullptr, "*.LMP", ARG_FILE | ARG_WILDCARD, entry_name);
        },
        testing::ExitedWithCode(2),
        std::string("^")
            .append(re_quote("system error: " + std::string(strerror(EIO)) + " -- error reading directory .\n"))
            .append("$"));
}

// --- merge_wad_file ---

struct MergeRun {
    // Standard output during the merge alone; opening and closing the files falls outside the
    // capture.
    std::string printed;
    std::string output;
};

// Merges a single source, given as bytes, into a fresh output in the same directory. Both results
// stay empty if a file could not be opened.
MergeRun merge(const ScratchDir& dir, const std::string& source_bytes) {
    MergeRun run;
    dir.file("SRC.WAD", source_bytes);
    WadWriter* writer = wad_create((dir / "OUT.WAD").c_str());
    TrackedFile* source = my_fopen((dir / "SRC.WAD").c_str(), "rb");
    // ADD_FAILURE is used because the ASSERT macros return without a value, which a function
    // returning MergeRun cannot do.
    if (writer == nullptr || source == nullptr) {
        ADD_FAILURE() << "cannot open the merge's files";
        return run;
    }
    testing::internal::CaptureStdout();
    merge_wad_file(writer, source, (dir / "SRC.WAD").c_str());
    run.printed = captured_stdout();
    // The source was opened here and is closed here, after the merge has finished reading it. The
    // writer is closed before the output is read back, so that the file is complete.
    my_fclose(source);
    wad_close(writer, 0);
    run.output = read_file(dir / "OUT.WAD");
    return run;
}

TEST(MergeWadFile, CopiesEveryEntryWithItsNameAndDataAndPrintsEach) {
    ScratchDir d;
    // The length is given explicitly because a string built from the literal alone would stop at
    // the first NUL. The message prints "low", while the directory must carry all 8 bytes.
    const std::string low("low\0XY\0\0", 8);  // bytes after the NUL travel too
    // An IWAD source: its ident never reaches the output.
    const std::string source =
        assemble_wad("IWAD", "helloxy", {{0, 0, "S_START"}, {12, 5, "DATA1"}, {17, 2, "ABCDEFGH"}, {12, 5, low}});
    MergeRun run = merge(d, source);
    const std::string path = d / "SRC.WAD";
    EXPECT_EQ(run.printed, "adding entries from WAD file " + path + ":\n" + "\tS_START;\n\tDATA1;\n\tABCDEFGH;\n\tlow;\n" +
                               "added 4 entries from " + path + ";\n");

    // Shared data in the source get copies of their own.
    EXPECT_EQ(dump(run.output), "PWAD count=4 dir=24\nS_START 12 0\nDATA1 12 5\nABCDEFGH 17 2\nlow\\x00XY 19 5\n");
    // DATA1 and the last entry both point at offset 12 in the source, but "hello" is written
    // twice, at 12 and at 19. The empty S_START, at offset 0 in the source, gets the output's
    // current position, 12.
    EXPECT_EQ(run.output.substr(12, 12), "helloxyhello");
}

TEST(MergeWadFile, CountOfZeroOrLessAddsNothing) {
    // The count is printed as the header gives it, so -1 yields "added -1 entries", yet the
    // output's own count is 0.
    for (int32_t count : {0, -1}) {
        ScratchDir d;
        // The source is a bare 12-byte header whose directory offset is the end of the file, so
        // there is no entry to read.
        MergeRun run = merge(d, wad_header("PWAD", count, 12));
        const std::string path = d / "SRC.WAD";
        EXPECT_EQ(run.printed, "adding entries from WAD file " + path + ":\nadded " + std::to_string(count) +
                                   " entries from " + path + ";\n");
        EXPECT_EQ(dump(run.output), "PWAD count=0 dir=12\n");
    }
}

}  // namespace
