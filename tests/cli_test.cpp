// End-to-end tests of the lumpforge command: each case runs the built binary
// in a scratch directory and checks its messages, exit status, the WAD it
// wrote (or that it left an earlier output alone) and that nothing else was
// left in the directory.
//
// Map: the row record and its runner; shared texts and fixtures; then one
// table of rows per group (grammar, whole files, merging, response files,
// output safety), each followed by the tests that need more than one row.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "cli_support.h"

using namespace std::string_literals;
using cli::dir;
using cli::fifo;
using cli::hidden_file;
using cli::file;
using cli::Fixture;
using cli::like;
using cli::symlink_to;
using cli::make_wad;
using cli::Sandbox;
using cli::system_error_text;
using cli::Text;
using cli::wad_dir_entry;
using cli::wad_header;

namespace {

using enum cli::Hosts;  // EVERY, POSIX, WINDOWS

// What a run leaves at its output's path.
enum Outcome {
    WAD,        // a WAD, whose directory the row gives
    NO_OUTPUT,  // nothing: no output was made
    UNCHANGED,  // the output given among the fixtures, as it was
};

// A row's output column: the directory dump of the WAD written (as
// cli::dump_wad gives it), or NO_OUTPUT or UNCHANGED.
struct Written {
    Outcome outcome;
    std::string dump;  // for WAD

    Written(const char* wad_dump) : outcome(WAD), dump(wad_dump) {}
    Written(std::string wad_dump) : outcome(WAD), dump(std::move(wad_dump)) {}
    Written(Outcome no_wad) : outcome(no_wad) {}
};

// The checks and settings a row adds after its fixed columns.
struct Extras {
    std::vector<std::string> data = {};   // each entry's data, checked when given
    std::vector<std::string> names = {};  // each entry's 8 name bytes, checked when given
    std::string output = "out.wad";       // the output's path; "" where the run names none
    cli::Hosts hosts = EVERY;
};

struct Case {
    std::string title;              // the test's name
    std::vector<std::string> args;  // after the program name
    std::vector<Fixture> files;
    Text out;  // standard output after the banner
    Text err;
    int status;
    Written written;
    Extras extras;
};

// One row of the tables below, its columns in their order.
Case row(std::string title, std::vector<std::string> args, std::vector<Fixture> files, Text out, Text err,
         int status, Written written, Extras extras = {}) {
    return {std::move(title), std::move(args), std::move(files), std::move(out), std::move(err), status,
            std::move(written), std::move(extras)};
}

// Skips a test written for other hosts than the program under test's.
#define SKIP_UNLESS_RUNS_ON(which) \
    if (!cli::runs_on(which)) GTEST_SKIP() << "a case for " << cli::hosts_name(which) << " only"

// In arguments and exact standard output, stands for the sandbox's absolute
// path as the program spells it, separator included.
const std::string ROOT = "<ROOT>";

std::string with_root(std::string text, const Sandbox& box) {
    for (size_t at; (at = text.find(ROOT)) != std::string::npos;) text.replace(at, ROOT.size(), box.program_path(""));
    return text;
}

void PrintTo(const Case& c, std::ostream* os) { *os << c.title; }

std::string case_name(const testing::TestParamInfo<Case>& info) { return info.param.title; }

// Makes C's fixtures in BOX, runs it there and checks all that its row
// says; a test may look further at BOX afterwards.
void run_in(const Sandbox& box, const Case& c) {
    const std::string& output = c.extras.output;
    box.create(c.files);
    std::vector<std::string> expected_tree = box.tree();
    bool output_existed = !output.empty() && box.exists(output);
    if (c.written.outcome == WAD && !output_existed) {
        expected_tree.push_back(output);
        std::sort(expected_tree.begin(), expected_tree.end());
    }

    std::vector<std::string> args;
    for (const std::string& arg : c.args) args.push_back(with_root(arg, box));
    cli::RunResult run = box.run(args);

    std::string out;
    ASSERT_TRUE(cli::split_banner(run.out, &out));
    Text expected_out = c.out;
    if (!expected_out.is_regex) expected_out.value = with_root(expected_out.value, box);
    EXPECT_TRUE(cli::text_matches(expected_out, out)) << "standard output";
    EXPECT_TRUE(cli::text_matches(c.err, run.err)) << "standard error";
    EXPECT_EQ(run.status, c.status);
    // A leftover temporary output or a stray file shows up here.
    EXPECT_EQ(box.tree(), expected_tree);

    switch (c.written.outcome) {
        case WAD: {
            std::optional<std::string> bytes = box.read(output);
            ASSERT_TRUE(bytes.has_value()) << "no output " << output;
            EXPECT_EQ(cli::dump_wad(*bytes), c.written.dump);
            if (!c.extras.data.empty()) {
                EXPECT_TRUE(cli::wad_data_equal(*bytes, c.extras.data));
            }
            if (!c.extras.names.empty()) {
                EXPECT_TRUE(cli::wad_names_equal(*bytes, c.extras.names));
            }
            break;
        }
        case NO_OUTPUT:
            if (!output.empty()) {
                EXPECT_FALSE(box.exists(output)) << output << " was made";
            }
            break;
        case UNCHANGED: {
            auto earlier =
                std::find_if(c.files.begin(), c.files.end(), [&](const Fixture& f) { return f.path == output; });
            ASSERT_NE(earlier, c.files.end()) << "the case gives no earlier output";
            std::optional<std::string> bytes = box.read(output);
            ASSERT_TRUE(bytes.has_value()) << output << " is gone";
            EXPECT_EQ(cli::escape_bytes(*bytes), cli::escape_bytes(earlier->data));
            break;
        }
    }
}

void run_case(const Case& c) {
    SKIP_UNLESS_RUNS_ON(c.extras.hosts);
    Sandbox box;
    run_in(box, c);
}

const std::string USAGE =
    "Usage: lumpforge [-I]outfname.wad { file[@[ENTRY]] | @ENTRY } ... \n"
    "       lumpforge [-I]outfname.wad -rrespfile\n"
    "\n"
    "        outfname.wad is the destination PWAD file (-I makes it an IWAD);\n"
    "        -rrespfile specifies the response file (arguments after it are ignored);\n"
    "        each 'file' parameter is a filename or a wildcard;\n"
    "        ENTRY specifies the entry name for the (single) file preceeding it;\n"
    "        WAD files are copied entry by entry, unless followed by a '@';\n"
    "\n"
    "Examples: lumpforge mywad.wad e1m1.wad my.lmp@DEMO1 @S_START *.spr @S_END\n"
    "          lumpforge mywad.wad e1m?.wad\n"
    "          lumpforge -Inewmain.wad -rentries.lst\n";

// What --help prints after the usage text.
const std::string OPTIONS =
    "\n"
    "Options, before outfname.wad:\n"
    "        --check        after the build, warn of what engines crash on or misread\n"
    "                       (map order, markers, names, limits, textures, animations);\n"
    "        --iwad FILE    the IWAD whose sprites, patches and flats --check counts on;\n"
    "        --quiet        print only the banner, warnings and errors;\n"
    "        --share        store lumps of equal data once, each entry keeping its place;\n"
    "        --depfile FILE write a make rule naming the files and folders the run read;\n"
    "        --list FILE    print FILE's directory (alone: lumpforge --list FILE);\n";

// What --version prints after the banner.
const std::string VERSION_LINE = "lumpforge " LUMPFORGE_VERSION "\n";

// An earlier output that a failing run must leave as it is.
const std::string OLD_OUTPUT = make_wad({{"OLD", "old data"}});

// A small map WAD: a marker and two lumps; 66 bytes, directory at 18.
const std::string E1M1_WAD = make_wad({{"E1M1", ""}, {"THINGS", "tttt"}, {"LINEDEFS", "ll"}});

// A path of 300 characters through five folders to deep.lmp, with SEPARATOR
// between the parts.
std::string deep_path(char separator) {
    std::string path;
    for (char part = 'a'; part < 'e'; ++part) path += std::string(57, part) + separator;
    path += std::string(300 - path.size() - 9, 'e') + separator + "deep.lmp";
    return path;
}

// Each table below is a list of rows:
//   row(title, arguments, fixtures,
//       standard output, standard error, exit status, output, {extras})
// where output is the dump of the WAD written, NO_OUTPUT or UNCHANGED, and
// the extras are .data, .names, .output (when not out.wad) and .hosts.

// --- The command-line grammar. ---

std::vector<Case> grammar_cases() {
    return {
        row("UsageWithoutArguments", {}, {}, USAGE, "", 1, NO_OUTPUT),
        row("HelpPrintsUsageAndOptions", {"--help"}, {}, USAGE + OPTIONS, "", 0, NO_OUTPUT),
        row("VersionPrintsTheVersionLineAlone", {"--version"}, {}, VERSION_LINE, "", 0, NO_OUTPUT),
        // Only alone is it a question; as an output name it is an option.
        row("HelpWithMoreArgumentsIsAnOption", {"--help", "@A"}, {},
            "", "unrecognized option in parameter --help !\n\n", 1, NO_OUTPUT, {.output = ""}),
        row("UsageWithOutputNameOnly", {"out.wad"}, {file("out.wad", OLD_OUTPUT)}, USAGE, "", 1, UNCHANGED),
        row("LowerCaseIwadOptionRefused", {"-iout.wad", "@A"}, {},
            "", "unrecognized option in parameter -iout.wad !\n\n", 1, NO_OUTPUT),
        row("OptionNotUnderstood", {"out.wad", "-xlist.txt", "@A"},
            {file("out.wad", OLD_OUTPUT), file("list.txt", "@B\n")},
            "", "option not understood: -xlist.txt !\n\n", 1, UNCHANGED),
        row("IwadOptionWithoutName", {"-I", "@A"}, {},
            "", "fatal error: cannot open output wad file .\n", 1, NO_OUTPUT, {.output = ""}),
        row("IwadOfTwoMarkers", {"-Inew.wad", "@S_START", "@S_END"}, {},
            "adding a null entry S_START;\nadding a null entry S_END;\n\ndone.\n",
            "", 0, "IWAD count=2 dir=12\nS_START 12 0\nS_END 12 0\n", {.output = "new.wad"}),
        row("MarkerKeepsLowerCase", {"out.wad", "@s_start"}, {},
            "adding a null entry s_start;\n\ndone.\n",
            "", 0, "PWAD count=1 dir=12\ns_start 12 0\n", {.names = {"s_start"}}),
        row("AtAloneIsAnEmptyName", {"out.wad", "@"}, {},
            "adding a null entry ;\n\ndone.\n",
            "", 0, "PWAD count=1 dir=12\n 12 0\n", {.names = {std::string(8, '\0')}}),
        row("MarkerNameTruncated", {"out.wad", "@ABCDEFGHIJ", "@ABCDEFGH", "@12345678X"}, {},
            "WARNING: entry name truncated to 8 characters in @ABCDEFGHIJ;\n"
            "adding a null entry ABCDEFGH;\n"
            "adding a null entry ABCDEFGH;\n"
            "WARNING: entry name truncated to 8 characters in @12345678X;\n"
            "adding a null entry 12345678;\n"
            "\ndone.\n",
            "", 1, "PWAD count=3 dir=12\nABCDEFGH 12 0\nABCDEFGH 12 0\n12345678 12 0\n"),
        row("NameWithWildcardDroppedAndWadKeptWhole", {"out.wad", "*.lmp@LONGNAME12"},
            {file("a.lmp", "AAA"), file("w.lmp", make_wad({{"X", "xyz"}}))},
            "WARNING: entry name for multiple files ingnored in *.lmp@LONGNAME12;\n"
            "adding file a.lmp as entry A;\n"
            "adding file w.lmp as entry W;\n"
            "\ndone.\n",
            "", 1, "PWAD count=2 dir=46\nA 12 3\nW 15 31\n", {.data = {"AAA", make_wad({{"X", "xyz"}})}}),
        row("NamePartKeepsFurtherAts", {"out.wad", "a.lmp@B@C"}, {file("a.lmp", "hello")},
            "adding file a.lmp as entry B@C;\n\ndone.\n",
            "", 0, "PWAD count=1 dir=17\nB@C 12 5\n", {.data = {"hello"}}),
        row("PercentSignsPrintedUnchanged", {"out.wad", "%s%n.lmp", "@%s%n%s%n%", "%*.lmp@%n", "100%s.lmp"},
            {file("100%s.lmp", "pct")},
            "WARNING: no files matching %s%n.lmp found\n"
            "WARNING: entry name truncated to 8 characters in @%s%n%s%n%;\n"
            "adding a null entry %s%n%s%n;\n"
            "WARNING: entry name for multiple files ingnored in %*.lmp@%n;\n"
            "WARNING: no files matching %*.lmp found\n"
            "adding file 100%s.lmp as entry 100%S;\n"
            "\ndone.\n",
            "", 1, "PWAD count=2 dir=15\n%s%n%s%n 12 0\n100%S 12 3\n"),
        row("DashArgumentsAfterTheSecondAreFiles", {"out.wad", "a.lmp", "-x", "-rfoo"},
            {file("a.lmp", "A"), file("-x", "dash"), file("-rfoo", "rr")},
            "adding file a.lmp as entry A;\n"
            "adding file -x as entry -X;\n"
            "adding file -rfoo as entry -RFOO;\n"
            "\ndone.\n",
            "", 0, "PWAD count=3 dir=19\nA 12 1\n-X 13 4\n-RFOO 17 2\n", {.data = {"A", "dash", "rr"}}),
        row("EmptyArgumentsSkipped", {"out.wad", "", "@A", ""}, {},
            "adding a null entry A;\n\ndone.\n",
            "", 0, "PWAD count=1 dir=12\nA 12 0\n"),
        row("OnlyAnEmptyArgument", {"out.wad", ""}, {}, "\ndone.\n", "", 0, "PWAD count=0 dir=12\n"),
    };
}

class Grammar : public testing::TestWithParam<Case> {};
TEST_P(Grammar, Run) { run_case(GetParam()); }
INSTANTIATE_TEST_SUITE_P(Cli, Grammar, testing::ValuesIn(grammar_cases()), case_name);

// --- Whole files and wildcards. ---

// Names for the wildcard forms: which of them "*", "*.*", "*." and
// "E1M?.WAD" match.
std::vector<Fixture> wildcard_files() {
    return {file("E1M.WAD", "e"), file("E1M1.WAD", "e1"), file("E1M12.WAD", "x"), file("README", "r")};
}

// Kinds of directory entries that a search never admits, next to two that
// it does.
std::vector<Fixture> mixed_kinds() {
    return {dir("sub.lmp"),
            file(".hidden.lmp", "h"),
            fifo("pipe.lmp"),
            symlink_to("dangling.lmp", "nowhere.lmp"),
            symlink_to("linkdir.lmp", "sub.lmp"),
            file("real.dat", "real"),
            symlink_to("good.lmp", "real.dat"),
            file("z.lmp", "z")};
}

std::vector<Case> whole_file_cases() {
    const std::string c_spr = make_wad({{"CX", "c"}});
    const std::string maps_wad = make_wad({{"THINGS", "th"}});
    return {
        // Found names are opened as stored: Windows would cut a trailing dot
        // or blank from a plain path (giving a twin's bytes) and read aux or
        // con as a device.
        row("NamesEndingInADotOrABlankKeepTheirOwnBytes", {"out.wad", "*.*"},
            {file("t.lmp", "plain"), file("t.lmp.", "dot"), file("y.lmp ", "blank"), file("z.", "zz")},
            "adding file t.lmp as entry T;\nadding file t.lmp. as entry T;\nadding file y.lmp  as entry Y;\n"
            "adding file z. as entry Z;\n\ndone.\n",
            "", 0, "PWAD count=4 dir=27\nT 12 5\nT 17 3\nY 20 5\nZ 25 2\n", {.data = {"plain", "dot", "blank", "zz"}}),
        // Editors save a lump such as VILE\1 as vile^1.lmp (no file name may
        // hold "\" on Windows); a name typed after "@" is kept as typed.
        row("CaretInAFileNameStandsForABackslash", {"out.wad", "vile^1.lmp", "a.lmp@VILE^1"},
            {file("vile^1.lmp", "v"), file("a.lmp", "a")},
            "adding file vile^1.lmp as entry VILE\\1;\nadding file a.lmp as entry VILE^1;\n\ndone.\n",
            "", 0, "PWAD count=2 dir=14\nVILE\\x5c1 12 1\nVILE^1 13 1\n", {.names = {"VILE\\1", "VILE^1"}}),
        row("DeviceNamesAreFilesOfTheirOwn", {"out.wad", "*.lmp"},
            {file("PRN.LMP", "p"), file("aux.lmp", "a"), file("com1.lmp", "c1"), file("con.lmp", "c"),
             file("nul.lmp", "n")},
            "adding file PRN.LMP as entry PRN;\nadding file aux.lmp as entry AUX;\nadding file com1.lmp as entry COM1;\n"
            "adding file con.lmp as entry CON;\nadding file nul.lmp as entry NUL;\n\ndone.\n",
            "", 0, "PWAD count=5 dir=18\nPRN 12 1\nAUX 13 1\nCOM1 14 2\nCON 16 1\nNUL 17 1\n",
            {.data = {"p", "a", "c1", "c", "n"}}),
        row("UsageExample", {"mywad.wad", "e1m1.wad", "my.lmp@DEMO1", "@S_START", "*.spr", "@S_END"},
            {file("e1m1.wad", E1M1_WAD), file("my.lmp", "demo-data"), file("b.spr", "sprBB"), file("a.spr", "sprA"),
             file("c.spr", c_spr)},
            "adding entries from WAD file e1m1.wad:\n"
            "\tE1M1;\n\tTHINGS;\n\tLINEDEFS;\n"
            "added 3 entries from e1m1.wad;\n"
            "adding file my.lmp as entry DEMO1;\n"
            "adding a null entry S_START;\n"
            "adding file a.spr as entry A;\n"
            "adding file b.spr as entry B;\n"
            "adding entries from WAD file c.spr:\n"
            "\tCX;\n"
            "added 1 entries from c.spr;\n"
            "adding a null entry S_END;\n"
            "\ndone.\n",
            "", 0,
            "PWAD count=9 dir=37\nE1M1 12 0\nTHINGS 12 4\nLINEDEFS 16 2\nDEMO1 18 9\nS_START 27 0\n"
            "A 27 4\nB 31 5\nCX 36 1\nS_END 37 0\n",
            {.data = {"", "tttt", "ll", "demo-data", "", "sprA", "sprBB", "c", ""}, .output = "mywad.wad"}),
        row("WadWithTrailingAtAddedWhole", {"out.wad", "e1m1.wad@"}, {file("e1m1.wad", E1M1_WAD)},
            "adding file e1m1.wad as entry E1M1;\n\ndone.\n",
            "", 0, "PWAD count=1 dir=78\nE1M1 12 66\n", {.data = {E1M1_WAD}}),
        row("WadWithNameAddedWhole", {"out.wad", "e1m1.wad@MAP"}, {file("e1m1.wad", E1M1_WAD)},
            "adding file e1m1.wad as entry MAP;\n\ndone.\n",
            "", 0, "PWAD count=1 dir=78\nMAP 12 66\n", {.data = {E1M1_WAD}}),
        row("GivenNamePrintedAsTypedStoredUpperCase", {"out.wad", "my.lmp@demo1", "my.lmp@de.mo"},
            {file("my.lmp", "xyz")},
            "adding file my.lmp as entry demo1;\nadding file my.lmp as entry de.mo;\n\ndone.\n",
            "", 0, "PWAD count=2 dir=18\nDEMO1 12 3\nDE 15 3\n", {.data = {"xyz", "xyz"}, .names = {"DEMO1", "DE"}}),
        row("LowerCasePatternFindsStoredNames", {"out.wad", "e1m?.wad"},
            {file("E1M2.WAD", "map22"), file("e1m3.wad", "m3"), file("E1M1.WAD", "map1")},
            "adding file E1M1.WAD as entry E1M1;\n"
            "adding file E1M2.WAD as entry E1M2;\n"
            "adding file e1m3.wad as entry E1M3;\n"
            "\ndone.\n",
            "", 0, "PWAD count=3 dir=23\nE1M1 12 4\nE1M2 16 5\nE1M3 21 2\n", {.data = {"map1", "map22", "m3"}}),
        // Bytes above 127 sort after every ASCII byte and are not upper-cased.
        row("MatchesSortedInByteOrder", {"out.wad", "*.lmp"},
            {file("b.lmp", "b"), file("\xc3\xa9.lmp", "e"), file("_.lmp", "u"), file("a.lmp", "aaaa"),
             file("verylongname.lmp", "vl"), file("B.lmp", "BB"), file("9.lmp", "9"), file("10.lmp", "ten")},
            "adding file 10.lmp as entry 10;\n"
            "adding file 9.lmp as entry 9;\n"
            "adding file B.lmp as entry B;\n"
            "adding file _.lmp as entry _;\n"
            "adding file a.lmp as entry A;\n"
            "adding file b.lmp as entry B;\n"
            "WARNING: entry name truncated to 8 characters in verylongname.lmp;\n"
            "adding file verylongname.lmp as entry VERYLONG;\n"
            "adding file \xc3\xa9.lmp as entry \xc3\xa9;\n"
            "\ndone.\n",
            "", 1,
            "PWAD count=8 dir=27\n10 12 3\n9 15 1\nB 16 2\n_ 18 1\nA 19 4\nB 23 1\nVERYLONG 24 2\n\\xc3\\xa9 26 1\n",
            {.data = {"ten", "9", "BB", "u", "aaaa", "b", "vl", "e"}}),
        // A name is cut to 8 characters before its first "."; two files whose
        // names agree that far would become entries of one name unseen.
        row("LongNamesThatCollideAreWarnedAbout",
            {"out.wad", "sprite*.lmp", "spritesheet1.lmp@SHEET1", "eightchr.lmp", "a.verylongext"},
            {file("spritesheet1.lmp", "1"), file("spritesheet2.lmp", "2"), file("eightchr.lmp", "8"),
             file("a.verylongext", "x")},
            "WARNING: entry name truncated to 8 characters in spritesheet1.lmp;\n"
            "adding file spritesheet1.lmp as entry SPRITESH;\n"
            "WARNING: entry name truncated to 8 characters in spritesheet2.lmp;\n"
            "adding file spritesheet2.lmp as entry SPRITESH;\n"
            "adding file spritesheet1.lmp as entry SHEET1;\n"
            "adding file eightchr.lmp as entry EIGHTCHR;\n"
            "adding file a.verylongext as entry A;\n"
            "\ndone.\n",
            "", 1, "PWAD count=5 dir=17\nSPRITESH 12 1\nSPRITESH 13 1\nSHEET1 14 1\nEIGHTCHR 15 1\nA 16 1\n"),
        row("OnlyRegularFilesAndLinksToThemMatch", {"out.wad", "*.lmp"}, mixed_kinds(),
            "adding file good.lmp as entry GOOD;\nadding file z.lmp as entry Z;\n\ndone.\n",
            "", 0, "PWAD count=2 dir=17\nGOOD 12 4\nZ 16 1\n", {.data = {"real", "z"}, .hosts = POSIX}),
        row("ExcludedKindsNamedExplicitly",
            {"out.wad", ".hidden.lmp", "sub.lmp", "pipe.lmp", "dangling.lmp", "linkdir.lmp", ".*"}, mixed_kinds(),
            "WARNING: no files matching .hidden.lmp found\n"
            "WARNING: no files matching sub.lmp found\n"
            "WARNING: no files matching pipe.lmp found\n"
            "WARNING: no files matching dangling.lmp found\n"
            "WARNING: no files matching linkdir.lmp found\n"
            "WARNING: no files matching .* found\n"
            "\ndone.\n",
            "", 1, "PWAD count=0 dir=12\n", {.hosts = POSIX}),
        // Only a response file is read as text: in a lump, Ctrl-Z and CR LF are data.
        row("CtrlZAndCarriageReturnInALumpAreData", {"out.wad", "linedefs.lmp"},
            {file("linedefs.lmp", "\x01\x1a\r\n\x1a\x00tail"s)},
            "adding file linedefs.lmp as entry LINEDEFS;\n\ndone.\n",
            "", 0, "PWAD count=1 dir=22\nLINEDEFS 12 10\n", {.data = {"\x01\x1a\r\n\x1a\x00tail"s}}),
        row("ReadOnlyFileFound", {"out.wad", "ro.lmp"}, {file("ro.lmp", "ro", 0444)},
            "adding file ro.lmp as entry RO;\n\ndone.\n",
            "", 0, "PWAD count=1 dir=14\nRO 12 2\n", {.data = {"ro"}}),
        row("DirectoryPartWithEitherSeparator", {"out.wad", "MAPS\\E1M?.WAD", "MAPS/E1M?.WAD", "MAPS\\e1m1.wad@"},
            {file("MAPS/E1M1.WAD", maps_wad), file("MAPS/E1M2.TXT", "no")},
            "adding entries from WAD file MAPS\\E1M1.WAD:\n"
            "\tTHINGS;\n"
            "added 1 entries from MAPS\\E1M1.WAD;\n"
            "adding entries from WAD file MAPS/E1M1.WAD:\n"
            "\tTHINGS;\n"
            "added 1 entries from MAPS/E1M1.WAD;\n"
            "adding file MAPS\\E1M1.WAD as entry E1M1;\n"
            "\ndone.\n",
            "", 0, "PWAD count=3 dir=46\nTHINGS 12 2\nTHINGS 14 2\nE1M1 16 30\n", {.data = {"th", "th", maps_wad}}),
        // A name found by a pattern is the file's own, "\\" and all (a lump
        // such as VILE\\1 saved as a file); only the typed part is a path.
        row("FoundNameWithABackslashOpenedAsStored", {"out.wad", "VILE*.lmp", "SPR\\VILE*.*"},
            {file("VILE\\1.lmp", "one"), file("SPR/VILE\\2.lmp", "two")},
            "adding file VILE\\1.lmp as entry VILE\\1;\n"
            "adding file SPR\\VILE\\2.lmp as entry VILE\\2;\n"
            "\ndone.\n",
            "", 0, "PWAD count=2 dir=18\nVILE\\x5c1 12 3\nVILE\\x5c2 15 3\n",
            {.data = {"one", "two"}, .hosts = POSIX}),
        row("LongFilePartOnCommandLine", {"out.wad", deep_path('/')}, {file(deep_path('/'), "deep")},
            "adding file " + deep_path('/') + " as entry DEEP;\n\ndone.\n",
            "", 0, "PWAD count=1 dir=16\nDEEP 12 4\n", {.data = {"deep"}}),
        row("StarMatchesNamesWithoutExtension", {"out.wad", "*"}, wildcard_files(),
            "adding file README as entry README;\n\ndone.\n",
            "", 0, "PWAD count=1 dir=13\nREADME 12 1\n", {.data = {"r"}}),
        row("StarDotMatchesNamesWithoutExtension", {"out.wad", "*."}, wildcard_files(),
            "adding file README as entry README;\n\ndone.\n",
            "", 0, "PWAD count=1 dir=13\nREADME 12 1\n", {.data = {"r"}}),
        row("StarDotStarMatchesEveryName", {"out.wad", "*.*"}, wildcard_files(),
            "adding file E1M.WAD as entry E1M;\n"
            "adding file E1M1.WAD as entry E1M1;\n"
            "adding file E1M12.WAD as entry E1M12;\n"
            "adding file README as entry README;\n"
            "\ndone.\n",
            "", 0, "PWAD count=4 dir=17\nE1M 12 1\nE1M1 13 2\nE1M12 15 1\nREADME 16 1\n",
            {.data = {"e", "e1", "x", "r"}}),
        // Windows cannot hold a name that ends in ".".
        row("NameEndingInADotHasAnEmptyExtension", {"out.wad", "*", "*.", "*.*"},
            {file("notes.", "n"), file("notes.txt", "t")},
            "adding file notes. as entry NOTES;\n"
            "adding file notes. as entry NOTES;\n"
            "adding file notes. as entry NOTES;\n"
            "adding file notes.txt as entry NOTES;\n"
            "\ndone.\n",
            "", 0, "PWAD count=4 dir=16\nNOTES 12 1\nNOTES 13 1\nNOTES 14 1\nNOTES 15 1\n",
            {.data = {"n", "n", "n", "t"}, .hosts = POSIX}),
        row("QuestionMarkMatchesOneCharacterOrNone", {"out.wad", "E1M?.WAD"}, wildcard_files(),
            "adding file E1M.WAD as entry E1M;\nadding file E1M1.WAD as entry E1M1;\n\ndone.\n",
            "", 0, "PWAD count=2 dir=15\nE1M 12 1\nE1M1 13 2\n", {.data = {"e", "e1"}}),
        row("StarIgnoresTheRestOfItsField", {"out.wad", "A*B.TXT"},
            {file("AXYZ.TXT", "t"), file("B.TXT", "b"), file("AXYZ.DOC", "d")},
            "adding file AXYZ.TXT as entry AXYZ;\n\ndone.\n",
            "", 0, "PWAD count=1 dir=13\nAXYZ 12 1\n"),
        row("FileMatchedTwiceAddedTwice", {"out.wad", "e1m1.lmp", "*.lmp"}, {file("e1m1.lmp", "dup")},
            "adding file e1m1.lmp as entry E1M1;\nadding file e1m1.lmp as entry E1M1;\n\ndone.\n",
            "", 0, "PWAD count=2 dir=18\nE1M1 12 3\nE1M1 15 3\n", {.data = {"dup", "dup"}}),
        row("FilesShorterThanAHeaderAreLumps", {"out.wad", "short.wad", "empty.lmp", "lc.wad", "x12.wad"},
            {file("short.wad", "PWAD\1\0\0\0\14\0\0"s), file("empty.lmp", ""),
             file("lc.wad", "PwAD" + std::string(8, '\0')), file("x12.wad", "xWAD" + std::string(8, '\0'))},
            "adding file short.wad as entry SHORT;\n"
            "adding file empty.lmp as entry EMPTY;\n"
            "adding file lc.wad as entry LC;\n"
            "adding entries from WAD file x12.wad:\n"
            "added 0 entries from x12.wad;\n"
            "\ndone.\n",
            "", 0, "PWAD count=3 dir=35\nSHORT 12 11\nEMPTY 23 0\nLC 23 12\n",
            {.data = {"PWAD\1\0\0\0\14\0\0"s, "", "PwAD" + std::string(8, '\0')}}),
        row("NoMatchWarnings", {"out.wad", "nothing*.lmp", "missing.lmp", "@M"}, {file("other.lmp", "o")},
            "WARNING: no files matching nothing*.lmp found\n"
            "WARNING: no files matching missing.lmp found\n"
            "adding a null entry M;\n"
            "\ndone.\n",
            "", 1, "PWAD count=1 dir=12\nM 12 0\n"),
        row("DirectoryPartThatIsNoDirectory", {"out.wad", "NODIR\\*.lmp", "NODIR/a.lmp", "a.lmp\\*"},
            {file("a.lmp", "a")},
            "WARNING: no files matching NODIR\\*.lmp found\n"
            "WARNING: no files matching NODIR/a.lmp found\n"
            "WARNING: no files matching a.lmp\\* found\n"
            "\ndone.\n",
            "", 1, "PWAD count=0 dir=12\n"),
        // The directory part is the host's to find: POSIX names keep their
        // case, Windows folds it.
        row("DirectoryPartKeepsItsCase", {"out.wad", "maps\\*.lmp"}, {file("MAPS/m.lmp", "m")},
            "WARNING: no files matching maps\\*.lmp found\n\ndone.\n",
            "", 1, "PWAD count=0 dir=12\n", {.hosts = POSIX}),
        row("DirectoryPartFoldsCase", {"out.wad", "maps\\*.lmp"}, {file("MAPS/m.lmp", "m")},
            "adding file maps\\m.lmp as entry M;\n\ndone.\n",
            "", 0, "PWAD count=1 dir=13\nM 12 1\n", {.hosts = WINDOWS}),
        row("NamesOutsideAscii", {"out.wad", "*.lmp", "\xd0\x94\xd0\xb0.LMP@"},
            {file("\xd0\x94\xd0\xb0.lmp", "cyrillic"), file("caf\xc3\xa9.lmp", "accented")},
            "adding file caf\xc3\xa9.lmp as entry CAF\xc3\xa9;\n"
            "adding file \xd0\x94\xd0\xb0.lmp as entry \xd0\x94\xd0\xb0;\n"
            "adding file \xd0\x94\xd0\xb0.lmp as entry \xd0\x94\xd0\xb0;\n"
            "\ndone.\n",
            "", 0, "PWAD count=3 dir=36\nCAF\\xc3\\xa9 12 8\n\\xd0\\x94\\xd0\\xb0 20 8\n\\xd0\\x94\\xd0\\xb0 28 8\n",
            {.data = {"accented", "cyrillic", "cyrillic"}}),
        row("HiddenAttributeKeepsAFileOut", {"out.wad", "*.lmp", "secret.lmp"},
            {file("shown.lmp", "s"), hidden_file("secret.lmp", "h")},
            "adding file shown.lmp as entry SHOWN;\nWARNING: no files matching secret.lmp found\n\ndone.\n",
            "", 1, "PWAD count=1 dir=13\nSHOWN 12 1\n", {.hosts = WINDOWS}),
        // "Z:" alone is the current directory of drive Z, which holds the
        // sandbox under wine; the drive ends the directory part.
        row("DriveRelativePattern", {"out.wad", "Z:*.lmp", "Z:b.LMP"}, {file("a.lmp", "a"), file("b.lmp", "b")},
            "adding file Z:a.lmp as entry A;\n"
            "adding file Z:b.lmp as entry B;\n"
            "adding file Z:b.lmp as entry B;\n"
            "\ndone.\n",
            "", 0, "PWAD count=3 dir=15\nA 12 1\nB 13 1\nB 14 1\n", {.hosts = WINDOWS}),
        row("LongPathPrefix", {"out.wad", "\\\\?\\" + ROOT + "*.lmp"}, {file("a.lmp", "a")},
            "adding file \\\\?\\" + ROOT + "a.lmp as entry A;\n\ndone.\n",
            "", 0, "PWAD count=1 dir=13\nA 12 1\n", {.hosts = WINDOWS}),
    };
}

class WholeFiles : public testing::TestWithParam<Case> {};
TEST_P(WholeFiles, Run) { run_case(GetParam()); }
INSTANTIATE_TEST_SUITE_P(Cli, WholeFiles, testing::ValuesIn(whole_file_cases()), case_name);

// A pattern that matches the output skips it, so the same command run twice
// builds the same WAD.
TEST(WholeFilesOutput, SecondRunSkipsTheOutput) {
    Sandbox box;
    box.create(file("a.lmp", "aa"));
    const std::vector<std::string> args = {"out.wad", "*.*", "@END"};

    cli::RunResult first = box.run(args);
    std::string out;
    ASSERT_TRUE(cli::split_banner(first.out, &out));
    EXPECT_EQ(out, "adding file a.lmp as entry A;\nadding a null entry END;\n\ndone.\n");
    EXPECT_EQ(first.err, "");
    EXPECT_EQ(first.status, 0);
    std::optional<std::string> first_wad = box.read("out.wad");
    ASSERT_TRUE(first_wad.has_value());
    EXPECT_EQ(cli::dump_wad(*first_wad), "PWAD count=2 dir=14\nA 12 2\nEND 14 0\n");

    cli::RunResult second = box.run(args);
    ASSERT_TRUE(cli::split_banner(second.out, &out));
    EXPECT_EQ(out, "adding file a.lmp as entry A;\nskipping output file out.wad;\nadding a null entry END;\n\ndone.\n");
    EXPECT_EQ(second.err, "");
    EXPECT_EQ(second.status, 0);
    std::optional<std::string> second_wad = box.read("out.wad");
    ASSERT_TRUE(second_wad.has_value());
    EXPECT_EQ(cli::escape_bytes(*second_wad), cli::escape_bytes(*first_wad));
    EXPECT_EQ(box.tree(), (std::vector<std::string>{"a.lmp", "out.wad"}));
}

// The output is recognised as the same file however it is reached.
TEST(WholeFilesOutput, OutputReachedThroughALinkOrAFolderIsSkipped) {
    run_case(row("OutputReachedThroughALinkOrAFolderIsSkipped", {"OUT/out.wad", "*.wad", "OUT\\*.*"},
                 {file("OUT/out.wad", OLD_OUTPUT), symlink_to("alias.wad", "OUT/out.wad"), file("b.wad", "bb")},
                 "skipping output file alias.wad;\n"
                 "adding file b.wad as entry B;\n"
                 "skipping output file OUT\\out.wad;\n"
                 "\ndone.\n",
                 "", 0, "PWAD count=1 dir=14\nB 12 2\n", {.output = "OUT/out.wad"}));
}

// An entry of a listing that cannot be examined ends the run rather than
// being left out: here every name of a folder deeper than the host's longest
// path.
TEST(WholeFilesSearch, EntryThatCannotBeExaminedEndsTheRun) {
    SKIP_UNLESS_RUNS_ON(cli::Hosts::POSIX);
    Sandbox box;
    std::vector<std::string> dirs(16, std::string(240, 'd'));
    std::string prefix;
    for (const std::string& part : dirs) prefix += part + "\\";
    box.create_deep(dirs, std::string(250, 'f') + ".lmp", "data");
    box.create(file("a.lmp", "a"));

    cli::RunResult run = box.run({"out.wad", "a.lmp", prefix + "*.lmp"});
    std::string out;
    ASSERT_TRUE(cli::split_banner(run.out, &out));
    EXPECT_EQ(out, "adding file a.lmp as entry A;\n");
    EXPECT_TRUE(cli::text_matches(system_error_text("error reading directory " + prefix), run.err));
    EXPECT_EQ(run.status, 2);
    EXPECT_FALSE(box.exists("out.wad"));
    std::vector<std::string> top;
    for (const auto& entry : std::filesystem::directory_iterator(box.root()))
        top.push_back(entry.path().filename().string());
    std::sort(top.begin(), top.end());
    EXPECT_EQ(top, (std::vector<std::string>{"a.lmp", dirs[0]}));
}

// A plain name whose path is longer than the host takes in one call: an
// error with its reason, never "no files matching", as the file exists.
TEST(WholeFilesSearch, PathLongerThanTheHostTakesEndsTheRun) {
    SKIP_UNLESS_RUNS_ON(cli::Hosts::POSIX);
    Sandbox box;
    std::vector<std::string> dirs(18, std::string(240, 'd'));
    std::string prefix;
    for (const std::string& part : dirs) prefix += part + "/";
    box.create_deep(dirs, "f.lmp", "data");
    cli::RunResult run = box.run({"out.wad", prefix + "f.lmp"});
    std::string out;
    ASSERT_TRUE(cli::split_banner(run.out, &out));
    EXPECT_EQ(out, "");
    EXPECT_EQ(run.err, "system error: "s + strerror(ENAMETOOLONG) + " -- error reading directory " + prefix + "\n");
    EXPECT_EQ(run.status, 2);
    EXPECT_FALSE(box.exists("out.wad"));
}

// --- Merging WADs entry by entry. ---

std::vector<Case> merge_cases() {
    const std::string sprites =
        make_wad({{"S_START", ""}, {"TROOA1", "t1t1t"}, {"TROOB1", "t2"}, {"S_END", ""}});
    // Two entries over the same data.
    const std::string shared = wad_header("PWAD", 2, 18) + "shared" + wad_dir_entry(12, 6, "ONE") +
                               wad_dir_entry(12, 6, "TWO");
    // Entries listed against the order of their data, with bytes between
    // them that no entry covers.
    const std::string reordered = wad_header("PWAD", 2, 27) + "JUNK" + "first" + "second" +
                                  wad_dir_entry(21, 6, "B") + wad_dir_entry(16, 5, "A");
    const std::string odd_names = make_wad({{"AB\0XYZ\x01\xff"s, "q"}, {"ABCDEFGH", "r"}, {"C\tD", "s"}});
    // Claims three entries, holds two.
    const std::string too_many = wad_header("PWAD", 3, 14) + "ab" + wad_dir_entry(12, 2, "E1") +
                                 wad_dir_entry(12, 0, "E2");
    return {
        row("EntriesFollowEarlierLumpsInOrder", {"out.wad", "a.lmp", "spr.wad", "@F_START"},
            {file("a.lmp", "AAAA"), file("spr.wad", sprites)},
            "adding file a.lmp as entry A;\n"
            "adding entries from WAD file spr.wad:\n"
            "\tS_START;\n\tTROOA1;\n\tTROOB1;\n\tS_END;\n"
            "added 4 entries from spr.wad;\n"
            "adding a null entry F_START;\n"
            "\ndone.\n",
            "", 0, "PWAD count=6 dir=23\nA 12 4\nS_START 16 0\nTROOA1 16 5\nTROOB1 21 2\nS_END 23 0\nF_START 23 0\n",
            {.data = {"AAAA", "", "t1t1t", "t2", "", ""}}),
        row("SharedDataCopiedTwice", {"out.wad", "sh.wad"}, {file("sh.wad", shared)},
            "adding entries from WAD file sh.wad:\n\tONE;\n\tTWO;\nadded 2 entries from sh.wad;\n\ndone.\n",
            "", 0, "PWAD count=2 dir=24\nONE 12 6\nTWO 18 6\n", {.data = {"shared", "shared"}}),
        row("DataTakenFromEachEntrysOffset", {"out.wad", "ro.wad"}, {file("ro.wad", reordered)},
            "adding entries from WAD file ro.wad:\n\tB;\n\tA;\nadded 2 entries from ro.wad;\n\ndone.\n",
            "", 0, "PWAD count=2 dir=23\nB 12 6\nA 18 5\n", {.data = {"second", "first"}}),
        row("LowerCaseNamesKept", {"out.wad", "lc.wad"},
            {file("lc.wad", make_wad({{"lower", "dat"}, {"MiXeD.x", "y"}}))},
            "adding entries from WAD file lc.wad:\n\tlower;\n\tMiXeD.x;\nadded 2 entries from lc.wad;\n\ndone.\n",
            "", 0, "PWAD count=2 dir=16\nlower 12 3\nMiXeD.x 15 1\n", {.names = {"lower", "MiXeD.x"}}),
        row("AllEightNameBytesKept", {"out.wad", "odd.wad"}, {file("odd.wad", odd_names)},
            "adding entries from WAD file odd.wad:\n\tAB;\n\tABCDEFGH;\n\tC\tD;\nadded 3 entries from odd.wad;\n"
            "\ndone.\n",
            "", 0, "PWAD count=3 dir=15\nAB 12 1\nABCDEFGH 13 1\nC\\x09D 14 1\n",
            {.data = {"q", "r", "s"}, .names = {"AB\0XYZ\x01\xff"s, "ABCDEFGH", "C\tD"}}),
        row("IwadMergedIntoPwad", {"out.wad", "main.wad"},
            {file("main.wad", make_wad({{"MAP01", ""}, {"PLAYPAL", "pal"}}, "IWAD"))},
            "adding entries from WAD file main.wad:\n\tMAP01;\n\tPLAYPAL;\nadded 2 entries from main.wad;\n\ndone.\n",
            "", 0, "PWAD count=2 dir=15\nMAP01 12 0\nPLAYPAL 12 3\n"),
        row("PwadAndOddIdentMergedIntoIwad", {"-Iout.wad", "p.wad", "x.wad"},
            {file("p.wad", make_wad({{"P", "p"}})), file("x.wad", make_wad({{"X", "x"}}, "ZWAD"))},
            "adding entries from WAD file p.wad:\n\tP;\nadded 1 entries from p.wad;\n"
            "adding entries from WAD file x.wad:\n\tX;\nadded 1 entries from x.wad;\n\ndone.\n",
            "", 0, "IWAD count=2 dir=14\nP 12 1\nX 13 1\n", {.data = {"p", "x"}}),
        row("NoEntriesToMerge", {"out.wad", "@A", "zero.wad", "neg.wad", "@B"},
            {file("zero.wad", wad_header("PWAD", 0, 12) + wad_dir_entry(0, 12, "IGNORED")),
             file("neg.wad", wad_header("PWAD", -1, 12) + wad_dir_entry(0, 12, "IGNORED"))},
            "adding a null entry A;\n"
            "adding entries from WAD file zero.wad:\n"
            "added 0 entries from zero.wad;\n"
            "adding entries from WAD file neg.wad:\n"
            "added -1 entries from neg.wad;\n"
            "adding a null entry B;\n"
            "\ndone.\n",
            "", 0, "PWAD count=2 dir=12\nA 12 0\nB 12 0\n"),
        row("NegativeSizeGetsNoData", {"out.wad", "ns.wad"},
            {file("ns.wad",
                  wad_header("PWAD", 2, 14) + "zz" + wad_dir_entry(12, -3, "NSZ") + wad_dir_entry(12, 2, "OK"))},
            "adding entries from WAD file ns.wad:\n\tNSZ;\n\tOK;\nadded 2 entries from ns.wad;\n\ndone.\n",
            "", 0, "PWAD count=2 dir=14\nNSZ 12 -3\nOK 12 2\n"),
        row("SameWadMergedTwice", {"out.wad", "m.wad", "m.wad"}, {file("m.wad", make_wad({{"A", "11"}, {"B", "2"}}))},
            "adding entries from WAD file m.wad:\n\tA;\n\tB;\nadded 2 entries from m.wad;\n"
            "adding entries from WAD file m.wad:\n\tA;\n\tB;\nadded 2 entries from m.wad;\n\ndone.\n",
            "", 0, "PWAD count=4 dir=18\nA 12 2\nB 14 1\nA 15 2\nB 17 1\n", {.data = {"11", "2", "11", "2"}}),
        // WADs cut short or pointing outside themselves are the hostile
        // table's (fuzz/hostile_table.py), run against the sanitized program
        // too; here only the reason a short read reports.
        //
        // A read at the end of the data sets no error number: the report
        // shows the text for none, as no call of the run failed, though the
        // search looked up names that are not there.
        row("ShortReadAfterLookUpsThatFoundNothingShowsNoError", {"out.wad", "nope.lmp", "a.lmp", "big.wad"},
            {file("out.wad", OLD_OUTPUT), file("a.lmp", "a"), file("big.wad", too_many)},
            "WARNING: no files matching nope.lmp found\n"
            "adding file a.lmp as entry A;\n"
            "adding entries from WAD file big.wad:\n\tE1;\n\tE2;\n",
            "system error: "s + strerror(0) + " -- error reading 1 16-byte entries at 46 from file big.wad\n",
            2, UNCHANGED),
        row("EntryCarryingTheOutputPastTheFormatRefused", {"out.wad", "a.lmp", "huge.wad"},
            {file("out.wad", OLD_OUTPUT), file("a.lmp", "x"),
             file("huge.wad", wad_header("PWAD", 1, 12) + wad_dir_entry(0, 0x7FFFFFF5, "HUGE"))},
            "adding file a.lmp as entry A;\nadding entries from WAD file huge.wad:\n",
            like("[^\n]*huge\\.wad[^\n]* !\n\n"), 1, UNCHANGED),
    };
}

class Merging : public testing::TestWithParam<Case> {};
TEST_P(Merging, Run) { run_case(GetParam()); }
INSTANTIATE_TEST_SUITE_P(Cli, Merging, testing::ValuesIn(merge_cases()), case_name);

// A WAD as the first input stands at the output's own offsets within a
// page, so its entries are copied in the kernel, more than a copy ahead at a
// time: each must land whole, the one across the end of a copy ahead too.
TEST(MergingLayouts, ContiguousWadFirstIsCopiedExactlyInTheKernel) {
    std::vector<cli::Lump> lumps;
    std::vector<std::string> expected;
    for (int i = 0; i < 150; ++i) {
        std::string data(10000 + i % 7, '\0');
        for (size_t j = 0; j < data.size(); ++j) data[j] = static_cast<char>((i * 13 + j * 5) & 0xff);
        char name[9];
        snprintf(name, sizeof name, "R%03d", i);
        lumps.push_back({name, data});
        expected.push_back(data);
    }
    Sandbox box;
    box.create(file("run.wad", make_wad(lumps)));
    cli::RunResult run = box.run({"out.wad", "run.wad"});
    EXPECT_EQ(run.status, 0) << run.err;
    std::optional<std::string> bytes = box.read("out.wad");
    ASSERT_TRUE(bytes.has_value());
    EXPECT_TRUE(cli::wad_data_equal(*bytes, expected));
}

// WADs as tools lay them out: each entry on a 4-byte boundary, a fifth of
// the directory out of the data's order, some entries naming another's
// bytes, the directory in the middle; several megabytes, so that copies
// meet the bytes read ahead in every way.  Each entry's data must come out
// exact.
TEST(MergingLayouts, EveryEntryOfAnyLayoutIsCopiedExactly) {
    struct Entry {
        int32_t offset, size;
        std::string name, data;
    };
    std::vector<Entry> entries;
    std::string body(12, '\0');
    const int count = 1200;
    const size_t directory_at_entry = count / 2;
    int32_t directory_offset = 0;
    for (int i = 0; i < count; ++i) {
        if (static_cast<size_t>(i) == directory_at_entry) {
            directory_offset = static_cast<int32_t>(body.size());
            body.append(16 * static_cast<size_t>(count), '\0');
        }
        while (body.size() % 4 != 0) body += '\xee';
        int32_t size = (i * 7919) % 9000 + (i % 50 == 0 ? 200000 : 1);
        std::string data(static_cast<size_t>(size), '\0');
        for (int32_t j = 0; j < size; ++j) data[static_cast<size_t>(j)] = static_cast<char>((i * 31 + j * 7) & 0xff);
        char name[9];
        snprintf(name, sizeof name, "E%04d", i);
        entries.push_back({static_cast<int32_t>(body.size()), size, name, data});
        body += data;
    }
    // Every eleventh entry starts up to five bytes early, in the padding or
    // the last bytes of the entry before it, which the copy before has
    // handed out already.
    for (int i = 11; i < count; i += 11) {
        if (static_cast<size_t>(i) == directory_at_entry) continue;
        Entry& e = entries[static_cast<size_t>(i)];
        const int32_t back = 1 + i % 5;
        e.offset -= back;
        e.size += back;
        e.data = body.substr(static_cast<size_t>(e.offset), static_cast<size_t>(e.size));
    }
    // Every ninth entry names the bytes of one earlier on; every fifth
    // changes places with one up to 8 places on.
    for (int i = 9; i < count; i += 9) {
        const Entry& shared = entries[static_cast<size_t>(i / 3)];
        entries[static_cast<size_t>(i)].offset = shared.offset;
        entries[static_cast<size_t>(i)].size = shared.size;
        entries[static_cast<size_t>(i)].data = shared.data;
    }
    for (int i = 0; i + 8 < count; i += 5) std::swap(entries[static_cast<size_t>(i)], entries[static_cast<size_t>(i + 1 + i % 8)]);
    std::string directory;
    for (const Entry& e : entries) directory += wad_dir_entry(e.offset, e.size, e.name);
    body.replace(static_cast<size_t>(directory_offset), directory.size(), directory);
    body.replace(0, 12, wad_header("PWAD", count, directory_offset));

    Sandbox box;
    box.create(file("tools.wad", body));
    cli::RunResult run = box.run({"out.wad", "@START", "tools.wad"});
    EXPECT_EQ(run.status, 0) << run.err;
    std::optional<std::string> bytes = box.read("out.wad");
    ASSERT_TRUE(bytes.has_value());
    std::vector<std::string> expected{""};
    std::vector<std::string> names{cli::name8("START")};
    for (const Entry& e : entries) {
        expected.push_back(e.data);
        names.push_back(cli::name8(e.name));
    }
    EXPECT_TRUE(cli::wad_data_equal(*bytes, expected));
    EXPECT_TRUE(cli::wad_names_equal(*bytes, names));
}


// --- Response files. ---

std::vector<Case> response_cases() {
    const std::string long_name = "@LONGNAME" + std::string(291, 'n');
    return {
        row("EmptyFile", {"out.wad", "-rlist.txt"}, {file("list.txt", "")},
            "\ndone.\n", "", 0, "PWAD count=0 dir=12\n"),
        row("LastLineWithoutNewline", {"out.wad", "-rlist.txt"}, {file("list.txt", "@A\n@B")},
            "adding a null entry A;\nadding a null entry B;\n\ndone.\n",
            "", 0, "PWAD count=2 dir=12\nA 12 0\nB 12 0\n"),
        row("CarriageReturnsDropped", {"out.wad", "-rlist.txt"},
            {file("list.txt", "a.lmp\r\n@M\r\n@X\rY\r\r\n"), file("a.lmp", "x")},
            "adding file a.lmp as entry A;\nadding a null entry M;\nadding a null entry XY;\n\ndone.\n",
            "", 0, "PWAD count=3 dir=13\nA 12 1\nM 13 0\nXY 13 0\n"),
        row("CtrlZEndsTheData", {"out.wad", "-rlist.txt"}, {file("list.txt", "@A\n@B\x1a@C\n@D\n")},
            "adding a null entry A;\nadding a null entry B;\n\ndone.\n",
            "", 0, "PWAD count=2 dir=12\nA 12 0\nB 12 0\n"),
        row("EmptyLinesSkipped", {"out.wad", "-rlist.txt"}, {file("list.txt", "\n@A\n\n\r\n@B\n\n")},
            "adding a null entry A;\nadding a null entry B;\n\ndone.\n",
            "", 0, "PWAD count=2 dir=12\nA 12 0\nB 12 0\n"),
        // A NUL byte ends the specifier, not the line: what follows it, even
        // past a piece of the read, belongs to that line.
        row("NulBytesEndTheSpecifierNotTheLine", {"out.wad", "-rlist.txt"},
            {file("list.txt", "a.lmp\0junk\n@D"s + std::string(300, '\0') + "@X\n@E\n"), file("a.lmp", "a")},
            "adding file a.lmp as entry A;\nadding a null entry D;\nadding a null entry E;\n\ndone.\n",
            "", 0, "PWAD count=3 dir=13\nA 12 1\nD 13 0\nE 13 0\n"),
        row("TrailingBlankKept", {"out.wad", "-rlist.txt"},
            {file("list.txt", "a.lmp \n@B \n"), file("a.lmp ", "space"), file("a.lmp", "plain")},
            "adding file a.lmp  as entry A;\nadding a null entry B ;\n\ndone.\n",
            "", 0, "PWAD count=2 dir=17\nA 12 5\nB\\x20 17 0\n", {.data = {"space", ""}, .hosts = POSIX}),
        row("LongLinesReadWhole", {"out.wad", "-rlist.txt"},
            {file("list.txt", deep_path('\\') + "\n" + long_name + "\n"), file(deep_path('/'), "deep")},
            "adding file " + deep_path('\\') + " as entry DEEP;\n" +
                "WARNING: entry name truncated to 8 characters in " + long_name + ";\n" +
                "adding a null entry LONGNAME;\n\ndone.\n",
            "", 1, "PWAD count=2 dir=16\nDEEP 12 4\nLONGNAME 16 0\n", {.data = {"deep", ""}}),
        row("UpperCaseOptionAndLaterArgumentsIgnored", {"out.wad", "-Rlist.txt", "@IGNORED", "a.lmp"},
            {file("list.txt", "@A\n"), file("a.lmp", "a")},
            "adding a null entry A;\n\ndone.\n",
            "", 0, "PWAD count=1 dir=12\nA 12 0\n"),
        row("IwadFromResponseFile", {"-Inew.wad", "-rlist.txt"}, {file("list.txt", "a.lmp@LUMP\n")},
            "WARNING: no files matching a.lmp found\n\ndone.\n",
            "", 1, "IWAD count=0 dir=12\n", {.output = "new.wad"}),
        row("MissingResponseFile", {"out.wad", "-rnone.txt"}, {},
            "", "fatal: can't open response file none.txt !\n\n", 1, NO_OUTPUT),
        row("MissingResponseFileKeepsOutput", {"out.wad", "-rnone.txt"}, {file("out.wad", OLD_OUTPUT)},
            "", "fatal: can't open response file none.txt !\n\n", 1, UNCHANGED),
        row("EmptyResponseFileName", {"out.wad", "-r"}, {},
            "", "fatal: can't open response file  !\n\n", 1, NO_OUTPUT),
        row("WarningsNameTheLineWithoutItsEnd", {"out.wad", "-rlist.txt"},
            {file("list.txt", "*.lmp@NAME\r\n@TOOLONGNAME\nnomatch.lmp\r\n"), file("a.lmp", "a")},
            "WARNING: entry name for multiple files ingnored in *.lmp@NAME;\n"
            "adding file a.lmp as entry A;\n"
            "WARNING: entry name truncated to 8 characters in @TOOLONGNAME;\n"
            "adding a null entry TOOLONGN;\n"
            "WARNING: no files matching nomatch.lmp found\n"
            "\ndone.\n",
            "", 1, "PWAD count=2 dir=13\nA 12 1\nTOOLONGN 13 0\n"),
        // A line is read whole up to a mebibyte, more than any host's
        // longest path; a longer one ends the run as a failed read does,
        // and a file that never ends a line does so at once.
        row("LineOfAMebibyteReadWhole", {"out.wad", "-rlist.txt"},
            {file("list.txt", "@" + std::string((1 << 20) - 1, 'y') + "\n")},
            "WARNING: entry name truncated to 8 characters in @" + std::string((1 << 20) - 1, 'y') + ";\n" +
                "adding a null entry yyyyyyyy;\n\ndone.\n",
            "", 1, "PWAD count=1 dir=12\nyyyyyyyy 12 0\n"),
        row("LineOverAMebibyteEndsTheRun", {"out.wad", "-rlist.txt"},
            {file("out.wad", OLD_OUTPUT), file("list.txt", "@" + std::string(1 << 20, 'z') + "\n@B\n")},
            "", system_error_text("error reading response file list.txt"), 2, UNCHANGED),
        row("EndlessLineEndsTheRunAtOnce", {"out.wad", "-r/dev/zero"}, {file("out.wad", OLD_OUTPUT)},
            "", system_error_text("error reading response file /dev/zero"), 2, UNCHANGED, {.hosts = POSIX}),
        // Response files as editors and shells write them: a UTF-8 byte-order
        // mark is skipped, and one of UTF-16 (Notepad's "Unicode", PowerShell
        // 5's >) is read as UTF-16, whose code units may hold the bytes of a
        // carriage return or a Ctrl-Z without being either.
        row("Utf8ByteOrderMarkSkipped", {"out.wad", "-rlist.txt"}, {file("list.txt", "\xef\xbb\xbf@A\r\n@B\r\n")},
            "adding a null entry A;\nadding a null entry B;\n\ndone.\n", "", 0,
            "PWAD count=2 dir=12\nA 12 0\nB 12 0\n"),
        row("Utf16LittleEndianRead", {"out.wad", "-rlist.txt"},
            {file("list.txt", "\xff\xfe@\0A\0\r\0\n\0c\0a\0f\0\xe9\0.\0l\0m\0p\0\r\0\n\0"s),
             file("caf\xc3\xa9.lmp", "cafe")},
            "adding a null entry A;\nadding file caf\xc3\xa9.lmp as entry CAF\xc3\xa9;\n\ndone.\n", "", 0,
            "PWAD count=2 dir=16\nA 12 0\nCAF\\xc3\\xa9 12 4\n"),
        row("Utf16BigEndianRead", {"out.wad", "-rlist.txt"},
            {file("list.txt", "\xfe\xff\0@\0A\0\n\0@\0B\0\n"s)},
            "adding a null entry A;\nadding a null entry B;\n\ndone.\n", "", 0,
            "PWAD count=2 dir=12\nA 12 0\nB 12 0\n"),
        // U+041A and U+0D0A: code units of the bytes 1A 04 and 0A 0D.
        row("Utf16CodeUnitsOfCtrlZAndCarriageReturnBytes", {"out.wad", "-rlist.txt"},
            {file("list.txt", "\xff\xfe@\0\x1a\x04\x0a\x0d\n\0@\0B\0\n\0"s)},
            "adding a null entry \xd0\x9a\xe0\xb4\x8a;\nadding a null entry B;\n\ndone.\n", "", 0,
            "PWAD count=2 dir=12\n\\xd0\\x9a\\xe0\\xb4\\x8a 12 0\nB 12 0\n"),
        // On Windows a line that is not UTF-8 is read in the console's OEM
        // code page, as dir /b > list.lst writes it (here 437's \x82, é).
        row("OemCodePageLineRead", {"out.wad", "-rlist.txt"},
            {file("list.txt", "caf\x82.lmp\r\n"), file("caf\xc3\xa9.lmp", "cafe")},
            "adding file caf\xc3\xa9.lmp as entry CAF\xc3\xa9;\n\ndone.\n", "", 0, "PWAD count=1 dir=16\nCAF\\xc3\\xa9 12 4\n",
            {.hosts = WINDOWS}),
        // The response file is never the output, however the two are named.
        row("ResponseFileAsOutputRefused", {"r.wad", "-rr.wad"}, {file("r.wad", "@A\n")},
            "", "fatal error: cannot open output wad file r.wad.\n", 1, UNCHANGED, {.output = "r.wad"}),
        row("ResponseFileAsOutputThroughALinkRefused", {"link.wad", "-rlist.txt"},
            {file("list.txt", "@A\n"), symlink_to("link.wad", "list.txt")},
            "", "fatal error: cannot open output wad file link.wad.\n", 1, UNCHANGED,
            {.output = "list.txt", .hosts = POSIX}),
        row("FailedReadEndsTheRun", {"out.wad", "-rsub"}, {file("out.wad", OLD_OUTPUT), dir("sub")},
            "", system_error_text("error reading response file sub"), 2, UNCHANGED, {.hosts = POSIX}),
        // Windows opens no folder as a file.
        row("FolderAsResponseFileCannotBeOpened", {"out.wad", "-rsub"}, {file("out.wad", OLD_OUTPUT), dir("sub")},
            "", "fatal: can't open response file sub !\n\n", 1, UNCHANGED, {.hosts = WINDOWS}),
    };
}

class ResponseFiles : public testing::TestWithParam<Case> {};
TEST_P(ResponseFiles, Run) { run_case(GetParam()); }
INSTANTIATE_TEST_SUITE_P(Cli, ResponseFiles, testing::ValuesIn(response_cases()), case_name);

// --- Safety of the output. ---

std::vector<Case> output_cases() {
    const std::string longest_name = std::string(251, 'o') + ".wad";  // a folder holds none longer
    const std::string long_name = std::string(246, 'p') + ".wad";
    return {
        row("OutputInMissingFolder", {"nodir/out.wad", "@A"}, {},
            "", "fatal error: cannot open output wad file nodir/out.wad.\n", 1, NO_OUTPUT, {.output = "nodir/out.wad"}),
        row("OutputThatIsAFolder", {"out.wad", "@A"}, {dir("out.wad")},
            "", "fatal error: cannot open output wad file out.wad.\n", 1, NO_OUTPUT, {.output = ""}),
        row("OutputNamedAsAFolderWithItsSeparator", {"adir/", "a.lmp"}, {dir("adir"), file("a.lmp", "abc")},
            "", "fatal error: cannot open output wad file adir/.\n", 1, NO_OUTPUT, {.output = ""}),
        row("OutputInSubfolderReplaced", {"OUT\\out.wad", "@A"}, {file("OUT/out.wad", OLD_OUTPUT)},
            "adding a null entry A;\n\ndone.\n",
            "", 0, "PWAD count=1 dir=12\nA 12 0\n", {.output = "OUT/out.wad"}),
        // The longest name a folder can hold is still a name a plain create
        // accepts, so the output must be made under it.
        row("OutputWithLongestName", {longest_name, "@A"}, {},
            "adding a null entry A;\n\ndone.\n",
            "", 0, "PWAD count=1 dir=12\nA 12 0\n", {.output = longest_name}),
        row("LongOutputNameReplaced", {long_name, "@A"}, {file(long_name, OLD_OUTPUT)},
            "adding a null entry A;\n\ndone.\n",
            "", 0, "PWAD count=1 dir=12\nA 12 0\n", {.output = long_name}),
        // An output that cannot be sought could never be finished (its
        // header is written last, at offset 0): refused before anything is
        // written, and a FIFO without opening it, which would wait.
        row("FifoOutputRefusedUnopened", {"pipe.wad", "a.lmp"}, {fifo("pipe.wad"), file("a.lmp", "a")},
            "", "fatal error: cannot open output wad file pipe.wad.\n", 1, NO_OUTPUT,
            {.output = "", .hosts = POSIX}),
        row("ReadOnlyOutputRefused", {"out.wad", "@A"}, {file("out.wad", OLD_OUTPUT, 0444)},
            "", "fatal error: cannot open output wad file out.wad.\n", 1, UNCHANGED, {.hosts = WINDOWS}),
        row("FailingRunInSubfolderKeepsOutput", {"OUT/out.wad", "@A", "bad.wad"},
            {file("OUT/out.wad", OLD_OUTPUT), file("bad.wad", wad_header("PWAD", 1, 12))},
            "adding a null entry A;\nadding entries from WAD file bad.wad:\n",
            system_error_text("error reading 1 16-byte entries at 12 from file bad.wad"), 2, UNCHANGED,
            {.output = "OUT/out.wad"}),
    };
}

class OutputSafety : public testing::TestWithParam<Case> {};
TEST_P(OutputSafety, Run) { run_case(GetParam()); }
INSTANTIATE_TEST_SUITE_P(Cli, OutputSafety, testing::ValuesIn(output_cases()), case_name);

// A symbolic link as the output stays; the file it leads to is replaced,
// on every host.
TEST(OutputLink, LinkIsKeptAndItsTargetReplaced) {
    Sandbox box;
    run_in(box, row("LinkIsKeptAndItsTargetReplaced", {"out.wad", "@A"},
                    {file("real/target.wad", OLD_OUTPUT), symlink_to("out.wad", "real/target.wad")},
                    "adding a null entry A;\n\ndone.\n", "", 0, "PWAD count=1 dir=12\nA 12 0\n",
                    {.output = "real/target.wad"}));
    EXPECT_TRUE(box.is_symlink("out.wad"));
}

TEST(OutputLink, FailingRunLeavesLinkAndTarget) {
    SKIP_UNLESS_RUNS_ON(cli::Hosts::POSIX);
    Sandbox box;
    run_in(box, row("FailingRunLeavesLinkAndTarget", {"out.wad", "bad.wad"},
                    {file("real/target.wad", OLD_OUTPUT), symlink_to("out.wad", "real/target.wad"),
                     file("bad.wad", wad_header("PWAD", 1, 12))},
                    "adding entries from WAD file bad.wad:\n",
                    system_error_text("error reading 1 16-byte entries at 12 from file bad.wad"), 2, UNCHANGED,
                    {.output = "real/target.wad"}));
    EXPECT_TRUE(box.is_symlink("out.wad"));
}

// Inputs too large for the format's signed 32-bit offsets are refused before
// anything of them is copied.  The file is sparse, so it costs no space.
TEST(OutputLimits, InputOfTwoGigabytesRefused) {
    Sandbox box;
    box.create({file("out.wad", OLD_OUTPUT), file("big.lmp", "")});
    std::filesystem::resize_file(box.path("big.lmp"), 0x80000000ull);
    cli::RunResult run = box.run({"out.wad", "@A", "big.lmp"});
    std::string out;
    ASSERT_TRUE(cli::split_banner(run.out, &out));
    // Whether the line about the file comes before the refusal is open.
    EXPECT_TRUE(cli::text_matches(like("adding a null entry A;\n(adding file big\\.lmp as entry BIG;\n)?"), out));
    EXPECT_TRUE(cli::text_matches(like("[^\n]*big\\.lmp[^\n]* !\n\n"), run.err));
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(box.read("out.wad"), OLD_OUTPUT);
    EXPECT_EQ(box.tree(), (std::vector<std::string>{"big.lmp", "out.wad"}));
}

// --- Quiet runs, listings, dependency files and shared lumps. ---

std::vector<Case> modder_option_cases() {
    const std::string merged = make_wad({{"M1", "mm"}, {"M2", "n"}});
    // Two entries over one piece of data, and a third equal to it.
    const std::string shared_in = wad_header("PWAD", 3, 22) + "equal" + "other" + wad_dir_entry(12, 5, "E1") +
                                  wad_dir_entry(12, 5, "E2") + wad_dir_entry(17, 5, "O");
    const std::string listed = make_wad({{"A", "aaa"}, {"F_END ", ""}, {"X\x01y\xff", "z"}, {"VILE\\1", "v"}}, "IWAD");
    return {
        // --quiet: the banner, warnings and errors, with the status as ever.
        row("QuietPrintsOnlyWarnings", {"--quiet", "out.wad", "a.lmp", "nope.lmp", "@M", "w.wad"},
            {file("a.lmp", "aa"), file("w.wad", merged)},
            "WARNING: no files matching nope.lmp found\n", "", 1,
            "PWAD count=4 dir=17\nA 12 2\nM 14 0\nM1 14 2\nM2 16 1\n", {.data = {"aa", "", "mm", "n"}}),
        row("QuietCleanRunPrintsNothingAfterTheBanner", {"--quiet", "out.wad", "-rlist.lst"},
            {file("list.lst", "a.lmp\n@END\n"), file("a.lmp", "aa")}, "", "", 0,
            "PWAD count=2 dir=14\nA 12 2\nEND 14 0\n"),
        row("QuietKeepsTheChecksWarnings", {"--quiet", "--check", "out.wad", "@s_start"}, {},
            "WARNING: entry 0 s_start has lower-case letters: engines look names up in capitals and never find "
            "it;\n",
            "", 1, "PWAD count=1 dir=12\ns_start 12 0\n"),
        row("QuietKeepsErrors", {"--quiet", "out.wad", "@A", "bad.wad"},
            {file("out.wad", OLD_OUTPUT), file("bad.wad", wad_header("PWAD", 1, 12))}, "",
            system_error_text("error reading 1 16-byte entries at 12 from file bad.wad"), 2, UNCHANGED),
        // --share: equal data stored once; every entry keeps its place.
        row("ShareStoresEqualLumpsOnce", {"--share", "out.wad", "a.lmp", "@M", "b.lmp", "c.lmp", "in.wad", "a.lmp@A2"},
            {file("a.lmp", "equal"), file("b.lmp", "other"), file("c.lmp", "equal"), file("in.wad", shared_in)},
            "adding file a.lmp as entry A;\nadding a null entry M;\nadding file b.lmp as entry B;\n"
            "adding file c.lmp as entry C;\nadding entries from WAD file in.wad:\n\tE1;\n\tE2;\n\tO;\n"
            "added 3 entries from in.wad;\nadding file a.lmp as entry A2;\n\ndone.\n",
            "", 0, "PWAD count=8 dir=22\nA 12 5\nM 17 0\nB 17 5\nC 12 5\nE1 12 5\nE2 12 5\nO 17 5\nA2 12 5\n"),
        row("ShareKeepsLumpsThatDiffer", {"--share", "out.wad", "a.lmp", "b.lmp", "c.lmp"},
            {file("a.lmp", "abcd"), file("b.lmp", "abce"), file("c.lmp", "abc")}, like("(adding [^\n]*\n)*\ndone.\n"),
            "", 0, "PWAD count=3 dir=23\nA 12 4\nB 16 4\nC 20 3\n", {.data = {"abcd", "abce", "abc"}}),
        row("WithoutShareEqualLumpsAreEachCopied", {"out.wad", "a.lmp", "c.lmp"},
            {file("a.lmp", "equal"), file("c.lmp", "equal")}, like("(adding [^\n]*\n)*\ndone.\n"), "", 0,
            "PWAD count=2 dir=22\nA 12 5\nC 17 5\n"),
        // --list: the WAD's directory, the WAD only read.
        row("ListShowsTheDirectory", {"--list", "in.wad"}, {file("in.wad", listed)},
            "in.wad: IWAD, 4 entries, directory at 17, 81 bytes\n"
            "  index     offset       size  name\n"
            "      0         12          3  A\n"
            "      1         15          0  F_END\\x20\n"
            "      2         15          1  X\\x01y\\xff\n"
            "      3         16          1  VILE\\1\n",
            "", 0, UNCHANGED, {.output = "in.wad"}),
        row("ListSaysWhereDataLieOutside", {"--list", "in.wad"},
            {file("in.wad", wad_header("PWAD", 2, 12) + wad_dir_entry(40, 9, "FAR") + wad_dir_entry(0, -1, "NEG"))},
            "in.wad: PWAD, 2 entries, directory at 12, 44 bytes\n"
            "  index     offset       size  name\n"
            "      0         40          9  FAR  (data outside the file)\n"
            "      1          0         -1  NEG\n",
            "", 0, UNCHANGED, {.output = "in.wad"}),
        row("ListOfAnEmptyWad", {"--list", "in.wad"}, {file("in.wad", make_wad({}))},
            "in.wad: PWAD, 0 entries, directory at 12, 12 bytes\n  index     offset       size  name\n", "", 0,
            UNCHANGED, {.output = "in.wad"}),
        row("ListOfAFileThatIsNoWad", {"--list", "in.txt"}, {file("in.txt", "just some text")},
            "", "in.txt is not a WAD file !\n\n", 1, UNCHANGED, {.output = "in.txt"}),
        row("ListOfAWadWhoseDirectoryLiesOutside", {"--list", "in.wad"}, {file("in.wad", wad_header("PWAD", 3, 12))},
            "", "in.wad is not a WAD file: its directory of 3 entries at 12 lies outside its 12 bytes !\n\n", 1,
            UNCHANGED, {.output = "in.wad"}),
        row("ListOfAMissingFile", {"--list", "nowhere.wad"}, {},
            "", like("cannot open nowhere\\.wad to list it \\([^\n]*\\) !\n\n"), 1, NO_OUTPUT, {.output = ""}),
        row("ListTakesNothingAfterItsWad", {"--list", "in.wad", "out.wad"}, {file("in.wad", make_wad({}))},
            "", "option --list takes one WAD and nothing after it !\n\n", 1, UNCHANGED, {.output = "in.wad"}),
        row("ListWithoutItsFile", {"--list"}, {}, "", "option --list needs the name of a file !\n\n", 1, NO_OUTPUT,
            {.output = ""}),
        row("DepfileWithoutItsFile", {"--depfile"}, {}, "", "option --depfile needs the name of a file !\n\n", 1,
            NO_OUTPUT, {.output = ""}),
    };
}

class ModderOptions : public testing::TestWithParam<Case> {};
TEST_P(ModderOptions, Run) { run_case(GetParam()); }
INSTANTIATE_TEST_SUITE_P(Cli, ModderOptions, testing::ValuesIn(modder_option_cases()), case_name);

// --depfile: one rule naming the output, then every file read and every
// folder searched, each escaped as make reads it, then an empty rule for
// each.  The make test (tests/make/depfile) drives GNU make through it.
TEST(Depfile, NamesEveryFileReadAndFolderSearched) {
    Sandbox box;
    box.create({file("list.lst", "flats/*.lmp\n@M\nw.wad\nodd name$#.lmp\nnope.lmp\n"), file("flats/a.lmp", "a"),
                file("flats/b.lmp", "b"), file("w.wad", make_wad({{"W", "w"}})), file("odd name$#.lmp", "o")});
    cli::RunResult run = box.run({"--quiet", "--depfile", "out.d", "out.wad", "-rlist.lst"});
    EXPECT_EQ(run.status, 1) << run.err;  // nope.lmp matched nothing
    const std::string names[] = {"list.lst", "flats", "flats/a.lmp", "flats/b.lmp", ".", "w.wad",
                                 "odd\\ name$$\\#.lmp"};
    std::string rule = "out.wad:";
    for (const std::string& name : names) rule += " \\\n " + name;
    rule += "\n";
    for (const std::string& name : names) rule += "\n" + name + ":\n";
    EXPECT_EQ(box.read("out.d"), rule);
    EXPECT_EQ(box.tree(), (std::vector<std::string>{"flats/", "flats/a.lmp", "flats/b.lmp", "list.lst",
                                                    "odd name$#.lmp", "out.d", "out.wad", "w.wad"}));
}

TEST(Depfile, ColonInANameIsEscaped) {
    SKIP_UNLESS_RUNS_ON(cli::Hosts::POSIX);  // no Windows name holds one
    Sandbox box;
    box.create(file("a:b.lmp", "x"));
    cli::RunResult run = box.run({"--depfile", "out.d", "out.wad", "a:b.lmp"});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(box.read("out.d"), "out.wad: \\\n . \\\n a\\:b.lmp\n\n.:\n\na\\:b.lmp:\n");
}

// A run that stops leaves the earlier output and the earlier rule as they were.
TEST(Depfile, FailingRunLeavesTheEarlierRule) {
    Sandbox box;
    box.create({file("out.wad", OLD_OUTPUT), file("out.d", "out.wad: old\n"), file("bad.wad", wad_header("PWAD", 1, 12))});
    cli::RunResult run = box.run({"--depfile", "out.d", "out.wad", "bad.wad"});
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(box.read("out.d"), "out.wad: old\n");
    EXPECT_EQ(box.read("out.wad"), OLD_OUTPUT);
    EXPECT_EQ(box.tree(), (std::vector<std::string>{"bad.wad", "out.d", "out.wad"}));
}

// The WAD is in place before the rule is written: a rule that cannot be
// made is an error of its own, and the WAD stays.
TEST(Depfile, RuleInAMissingFolderIsAnErrorAfterTheWad) {
    Sandbox box;
    box.create(file("a.lmp", "a"));
    cli::RunResult run = box.run({"--depfile", "nodir/out.d", "out.wad", "a.lmp"});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "fatal error: cannot open dependency file nodir/out.d.\n");
    EXPECT_TRUE(box.exists("out.wad"));
    EXPECT_EQ(box.tree(), (std::vector<std::string>{"a.lmp", "out.wad"}));
}

// --- The build checks (--check, --iwad). ---

// The lumps of a map in the order engines read them.
const std::vector<std::string> MAP_LUMPS = {"THINGS", "LINEDEFS", "SIDEDEFS", "VERTEXES", "SEGS",
                                            "SSECTORS", "NODES", "SECTORS", "REJECT", "BLOCKMAP"};

// The entries of map MARKER: the marker, then LUMPS (by default all, in order).
std::vector<cli::Lump> map_entries(const std::string& marker, std::vector<std::string> lumps = MAP_LUMPS) {
    std::vector<cli::Lump> entries = {{marker, ""}};
    for (const std::string& lump : lumps) entries.push_back({lump, "m"});
    return entries;
}

std::vector<cli::Lump> joined(std::vector<std::vector<cli::Lump>> parts) {
    std::vector<cli::Lump> all;
    for (auto& part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
}

// PNAMES of NAMES, and a TEXTURE1 of (name, patch indices) TEXTURES: each
// 64x128, each patch at 0,0.
std::string pnames_lump(const std::vector<std::string>& names) {
    std::string bytes = cli::le32(static_cast<int32_t>(names.size()));
    for (const std::string& name : names) bytes += cli::name8(name);
    return bytes;
}

std::string texture_lump(const std::vector<std::pair<std::string, std::vector<int>>>& textures) {
    std::string head = cli::le32(static_cast<int32_t>(textures.size())), body;
    const size_t first = 4 + 4 * textures.size();
    for (const auto& [name, patches] : textures) {
        head += cli::le32(static_cast<int32_t>(first + body.size()));
        body += cli::name8(name) + cli::le32(0) + cli::le16(64) + cli::le16(128) +
                cli::le32(0) + cli::le16(static_cast<int16_t>(patches.size()));
        for (int patch : patches)
            body += cli::le16(0) + cli::le16(0) + cli::le16(static_cast<int16_t>(patch)) + cli::le16(1) + cli::le16(0);
    }
    return head + body;
}

// A run with --check (and ARGS_BEFORE, such as --iwad) that merges in.wad
// of ENTRIES into out.wad, whose standard output is the merge's lines, then
// WARNINGS, each "WARNING: " and its text, where "..." stands for any text
// within the line, then ";".  Exit status 1 when any, else 0.
Case check_row(std::string title, std::vector<std::string> args_before, const std::vector<cli::Lump>& entries,
               std::vector<std::string> warnings, std::vector<Fixture> more_files = {}) {
    std::string lines = "adding entries from WAD file in.wad:\n";
    for (const cli::Lump& entry : entries) lines += "\t" + std::string(entry.name.c_str()) + ";\n";
    lines += "added " + std::to_string(entries.size()) + " entries from in.wad;\n";
    std::string out = cli::regex_escape(lines);
    for (const std::string& warning : warnings) {
        std::string text = "WARNING: " + warning + ";\n";
        for (size_t at = 0, dots; at <= text.size(); at = dots + 3) {
            dots = std::min(text.find("...", at), text.size());
            out += cli::regex_escape(text.substr(at, dots - at));
            if (dots < text.size()) out += "[^\n]*";
        }
    }
    out += cli::regex_escape("\ndone.\n");
    std::vector<std::string> args = {"--check"};
    args.insert(args.end(), args_before.begin(), args_before.end());
    args.insert(args.end(), {"out.wad", "in.wad"});
    std::vector<Fixture> files = {file("in.wad", make_wad(entries))};
    files.insert(files.end(), more_files.begin(), more_files.end());
    int status = warnings.empty() ? 0 : 1;
    return row(std::move(title), args, files, like(out), "", status, cli::dump_wad(make_wad(entries)));
}

std::vector<Case> check_cases() {
    const std::string flat(4096, 'f');
    // An IWAD of two maps' worth of flats and textures, for --iwad.
    const std::string iwad = make_wad({{"PNAMES", pnames_lump({"WALL1", "WALL2"})},
                                       {"TEXTURE1", texture_lump({{"STARTAN", {0}}, {"FIREBLU1", {1}},
                                                                  {"FIREBLU2", {1}}})},
                                       {"WALL1", "p"}, {"WALL2", "p"},
                                       {"S_START", ""}, {"PLAYA1", "s"}, {"PLAYB1", "s"}, {"S_END", ""},
                                       {"F_START", ""}, {"NUKAGE1", flat}, {"NUKAGE2", flat},
                                       {"NUKAGE3", flat}, {"F_END", ""}},
                                      "IWAD");
    const Fixture iwad_file = file("doom.wad", iwad);
    const std::vector<std::string> with_iwad = {"--iwad", "doom.wad"};
    const std::string crash = "... and end with an error or crash";
    return {
        // Maps.
        row("WellFormedWadDrawsNoWarning", {"--check", "out.wad", "m.lmp"}, {file("m.lmp", "x")},
            "adding file m.lmp as entry M;\n\ndone.\n", "", 0, "PWAD count=1 dir=13\nM 12 1\n"),
        check_row("MapInTheEnginesOrder", {}, joined({map_entries("E1M1"), map_entries("MAP02"),
                                                      {{"BEHAVIOR", "b"}}}), {}),
        check_row("UdmfMapToEndmap", {}, {{"MAP01", ""}, {"TEXTMAP", "t"}, {"ZNODES", "z"}, {"ENDMAP", ""}}, {}),
        check_row("MapLumpsSortedByAWildcard", {},
                  map_entries("MAP01", {"BLOCKMAP", "LINEDEFS", "NODES", "REJECT", "SECTORS", "SEGS", "SIDEDEFS",
                                        "SSECTORS", "THINGS", "VERTEXES"}),
                  {"entry 1 BLOCKMAP stands where map MAP01 (entry 0) needs THINGS: engines read a map's lumps by "
                   "their place after its marker, and end with an error or crash"}),
        check_row("MapLumpMissing", {}, map_entries("E1M1", {"THINGS", "LINEDEFS", "SIDEDEFS", "VERTEXES", "SEGS",
                                                             "SSECTORS", "NODES", "SECTORS", "BLOCKMAP"}),
                  {"map E1M1 (entry 0) has no REJECT:" + crash}),
        check_row("UdmfMapWithoutEndmap", {}, {{"MAP01", ""}, {"TEXTMAP", "t"}},
                  {"map MAP01 (entry 0) has no ENDMAP after its TEXTMAP: engines read a UDMF map up to ENDMAP, and "
                   "end with an error"}),
        check_row("MapLumpOutsideAMap", {}, {{"THINGS", "t"}},
                  {"entry 0 THINGS is a map lump outside a map: engines read it only by its place after a map "
                   "marker (ExMy, MAPxx), and never find it here"}),
        // Marker layouts, as vanilla engines take them with -file.
        check_row("AdvisedLayoutsOfFlatsAndSprites", with_iwad,
                  {{"FF_START", ""}, {"NUKAGE1", flat}, {"NUKAGE2", flat}, {"NUKAGE3", flat}, {"F_END", ""},
                   {"S_START", ""}, {"PLAYA1", "S"}, {"PLAYB1", "s"}, {"S_END", ""},
                   {"SS_START", ""}, {"TROOA1", "t"}, {"SS_END", ""}, {"P_START", ""}, {"WALL3", "p"},
                   {"P1_START", ""}, {"WALL4", "p"}, {"P1_END", ""}, {"P_END", ""}},
                  {}, {iwad_file}),
        check_row("FlatsBetweenFStartAndFEnd", {}, {{"F_START", ""}, {"AQF001", flat}, {"F_END", ""}},
                  {"entry 0 F_START: with -file, vanilla engines take flats only from the last F_START to the last "
                   "F_END, so none of the IWAD's, and end with W_CacheLumpNum errors; begin flats with FF_START "
                   "and end them with F_END"}),
        check_row("FlatsBetweenFfStartAndFfEnd", {}, {{"FF_START", ""}, {"AQF001", flat}, {"FF_END", ""}},
                  {"entry 2 FF_END: with -file, vanilla engines see the flats begun at entry 0 outside the IWAD's, "
                   "and draw the wrong ones or end with W_CacheLumpNum errors; end flats with F_END (source ports "
                   "read it too)"}),
        check_row("PartOfTheSpritesBetweenSStartAndSEnd", with_iwad, {{"S_START", ""}, {"PLAYA1", "s"}, {"S_END", ""}},
                  {"entry 0 S_START: ... and 1 of the IWAD's are not (R_ProjectSprite: invalid sprite frame); "
                   "put the IWAD's whole sprite set there, or mark sprites with SS_START and SS_END for source "
                   "ports and -merge"},
                  {iwad_file}),
        check_row("SpritesBetweenSStartAndSEndWithoutTheIwad", {}, {{"S_START", ""}, {"PLAYA1", "s"}, {"S_END", ""}},
                  {"entry 0 S_START: ...(--iwad lets the check count it)..."}),
        check_row("SpritesBetweenSsStartAndSEnd", {}, {{"SS_START", ""}, {"PLAYA1", "s"}, {"S_END", ""}},
                  {"entry 2 S_END ends sprites begun with SS_START at entry 0: ...R_InitSprites: ... has multip "
                   "rot=0 lump...; end them with SS_END"}),
        check_row("SpritesBetweenSStartAndSsEnd", with_iwad,
                  {{"S_START", ""}, {"PLAYA1", "s"}, {"PLAYB1", "s"}, {"SS_END", ""}},
                  {"entry 3 SS_END ends sprites begun with S_START at entry 0: with -file, vanilla engines take "
                   "sprites from that S_START to the IWAD's S_END, before it, and end with an error"},
                  {iwad_file}),
        check_row("MarkerEndWithoutStart", {}, {{"P_END", ""}},
                  {"entry 0 P_END ends the patches that no start began: ..."}),
        check_row("MarkerStartWithoutEnd", {}, {{"FF_START", ""}, {"AQF001", flat}},
                  {"entry 0 FF_START begins the flats that no end closes: ..."}),
        check_row("MarkerRangesNestedAndCrossed", {},
                  {{"FF_START", ""}, {"SS_START", ""}, {"F_END", ""}, {"SS_END", ""}},
                  {"entry 1 SS_START begins a range inside the flats, begun at entry 0: ...",
                   "entry 2 F_END ends the flats while a range begun at entry 1 is still open: the ranges cross"}),
        // An IWAD is loaded alone: its plain markers are the engine's own.
        row("IwadBuiltWithPlainMarkers", {"--check", "-Iout.wad", "@F_START", "@F_END", "@S_START", "@S_END"}, {},
            "adding a null entry F_START;\nadding a null entry F_END;\nadding a null entry S_START;\n"
            "adding a null entry S_END;\n\ndone.\n",
            "", 0, "IWAD count=4 dir=12\nF_START 12 0\nF_END 12 0\nS_START 12 0\nS_END 12 0\n"),
        // Names.
        check_row("NamesEnginesNeverFind", {},
                  {{"f_end", ""}, {"F_END ", ""}, {"", "e"}, {"VILE^1", "v"}, {"A\x01", "c"}},
                  {"entry 0 f_end has lower-case letters: engines look names up in capitals and never find it",
                   "entry 1 F_END\\x20 holds a blank: engines never find it under the name without it (a marker so "
                   "written marks nothing)",
                   "entry 2 has an empty name: engines can never look it up",
                   "entry 3 VILE^1 holds a ^, which no engine reads in a name (a sprite so named ends them with "
                   "R_InstallSpriteLump: Bad frame characters); a file name's ^ stands for \\",
                   "entry 4 A\\x01 holds a control byte: engines never find it"}),
        check_row("SameNameInOneNamespace", {},
                  joined({{{"DEMO1", "a"}, {"DEMO1", "b"}, {"FF_START", ""}, {"DEMO1", flat}, {"F_END", ""}},
                          map_entries("MAP01"), map_entries("MAP02"), map_entries("MAP01")}),
                  {"entry 1 DEMO1 has the name of entry 0 among the other entries: engines use only the last of "
                   "them",
                   "entry 27 MAP01 has the name of entry 5 among the other entries: ..."}),
        // Limits.
        row("WadWithoutEntries", {"--check", "out.wad", ""}, {},
            "WARNING: the WAD has no entries: some engines refuse it (Woof: Error reading lump directory);\n"
            "\ndone.\n",
            "", 1, "PWAD count=0 dir=12\n"),
        // Textures.
        check_row("TexturesWhosePatchesAreFound", with_iwad,
                  {{"PNAMES", pnames_lump({"WALL1", "MYWALL"})},
                   {"TEXTURE1", texture_lump({{"STARTAN", {0}}, {"MINE", {1, 0}}})},
                   {"P_START", ""}, {"MYWALL", "p"}, {"P_END", ""}},
                  {}, {iwad_file}),
        check_row("TexturePatchPastPnames", {},
                  {{"PNAMES", pnames_lump({"WALL1"})}, {"TEXTURE1", texture_lump({{"STARTAN", {0}}, {"BAD", {3}}})}},
                  {"entry 1 TEXTURE1: texture BAD names patch 3, past the 1 names of PNAMES: engines end with "
                   "R_InitTextures: Missing patch in texture BAD"}),
        check_row("TexturePatchThatIsNowhere", with_iwad,
                  {{"PNAMES", pnames_lump({"WALL1", "GONE"})},
                   {"TEXTURE1", texture_lump({{"STARTAN", {0}}, {"MINE", {1}}})}},
                  {"entry 1 TEXTURE1: texture MINE uses patch GONE, which neither this WAD nor the IWAD holds: "
                   "engines end with R_InitTextures: Missing patch in texture MINE"},
                  {iwad_file}),
        // Animations: the built-in cycles, against the IWAD's frames.
        check_row("FlatCycleWhole", with_iwad,
                  {{"FF_START", ""}, {"NUKAGE1", flat}, {"NUKAGE2", flat}, {"NUKAGE3", flat}, {"F_END", ""}}, {},
                  {iwad_file}),
        check_row("FlatCycleFirstFrameAlone", with_iwad, {{"FF_START", ""}, {"NUKAGE1", flat}, {"F_END", ""}},
                  {"entry 1 NUKAGE1 without NUKAGE3, the last frame of its animation: after the IWAD's NUKAGE3 the "
                   "cycle runs backwards, and engines end with P_InitPicAnims: bad cycle from NUKAGE1 to NUKAGE3"},
                  {iwad_file}),
        check_row("FlatCycleLastFrameAlone", with_iwad, {{"FF_START", ""}, {"NUKAGE3", flat}, {"F_END", ""}},
                  {"entry 1 NUKAGE3 without NUKAGE1, the first frame of its animation: the cycle then runs from the "
                   "IWAD's NUKAGE1 through every flat between, and engines animate the floor with all of them"},
                  {iwad_file}),
        check_row("FlatCycleBackwards", {},
                  {{"FF_START", ""}, {"SLIME04", flat}, {"SLIME01", flat}, {"F_END", ""}},
                  {"entry 1 SLIME04 before SLIME01 (entry 2), the first frame of its animation: the cycle runs "
                   "backwards, and engines end with P_InitPicAnims: bad cycle from SLIME01 to SLIME04"}),
        check_row("TextureCycleLastFrameMissing", with_iwad,
                  {{"TEXTURE1", texture_lump({{"STARTAN", {0}}, {"FIREBLU1", {1}}})}},
                  {"entry 0 TEXTURE1: texture FIREBLU1 without FIREBLU2, the last frame of its animation: engines "
                   "end with R_TextureNumForName: FIREBLU2 not found"},
                  {iwad_file}),
        check_row("TextureCycleBackwards", {},
                  {{"TEXTURE1", texture_lump({{"FIREBLU2", {}}, {"FIREBLU1", {}}})}},
                  {"entry 0 TEXTURE1: texture FIREBLU1 after FIREBLU2, the last frame of its animation: the cycle "
                   "runs backwards, and engines end with P_InitPicAnims: bad cycle from FIREBLU1 to FIREBLU2"}),
        // The IWAD named by --iwad.
        check_row("IwadThatCannotBeOpened", {"--iwad", "nowhere.wad"}, {{"A", "a"}},
                  {"nowhere.wad cannot be opened (...): the checks ran without the IWAD"}),
        check_row("IwadThatIsNoWad", {"--iwad", "a.txt"}, {{"A", "a"}},
                  {"a.txt is no WAD whose directory lies inside it: the checks ran without the IWAD"},
                  {file("a.txt", "not a WAD, but long enough")}),
        row("IwadOptionWithoutItsFile", {"--check", "--iwad"}, {},
            "", "option --iwad needs the name of a file !\n\n", 1, NO_OUTPUT, {.output = ""}),
        // Without --check a run prints and returns what it always did.
        row("FlawsDrawNothingWithoutCheck", {"out.wad", "@f_start", "@S_START"}, {},
            "adding a null entry f_start;\nadding a null entry S_START;\n\ndone.\n", "", 0,
            "PWAD count=2 dir=12\nf_start 12 0\nS_START 12 0\n"),
    };
}

class Checks : public testing::TestWithParam<Case> {};
TEST_P(Checks, Run) { run_case(GetParam()); }
INSTANTIATE_TEST_SUITE_P(Cli, Checks, testing::ValuesIn(check_cases()), case_name);

// More entries than vanilla tools take, from a response file.
TEST(ChecksLimits, MoreEntriesThanVanillaToolsAllow) {
    Sandbox box;
    std::string list;
    for (int i = 0; i < 4047; ++i) list += "@M" + std::to_string(i) + "\n";
    box.create(file("list.lst", list));
    cli::RunResult run = box.run({"--check", "out.wad", "-rlist.lst"});
    EXPECT_NE(run.out.find("adding a null entry M4046;\nWARNING: the WAD has 4047 entries, more than the 4046 that "
                           "vanilla tools (DeuTex) allow;\n\ndone.\n"),
              std::string::npos);
    EXPECT_EQ(run.status, 1);
    list.erase(list.rfind("@M4046"));
    box.create(file("list.lst", list));
    run = box.run({"--check", "out.wad", "-rlist.lst"});
    EXPECT_EQ(run.out.find("WARNING"), std::string::npos);
    EXPECT_EQ(run.status, 0);
}

}  // namespace
