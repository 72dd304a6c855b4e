// The host's directory search on every host: the DOS name matcher and
// find-first / find-next over real directories, with names that no file
// system folds together.  search_posix_test.cpp adds links, special files,
// names that differ only in case, and failures of the host's calls.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "host/host.h"
#include "search_support.h"
#include "unit_support.h"

namespace {

namespace fs = std::filesystem;
using search_support::Names;
using search_support::outputs_among;
using search_support::ScratchDir;
using search_support::search;
using search_support::SearchResult;
using unit_support::native_path;

std::string printable(const char* text) {
    std::string out;
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p != 0; ++p) {
        if (*p >= 0x20 && *p < 0x7f) {
            out += static_cast<char>(*p);
        } else {
            char hex[8];
            snprintf(hex, sizeof hex, "\\x%02x", *p);
            out += hex;
        }
    }
    return out;
}

// --- The matcher. ---

struct MatchCase {
    const char* pattern;
    const char* name;
    bool matches;
};

const MatchCase MATCH_CASES[] = {
    // "*.*" takes every name, with or without an extension.
    {"*.*", "FOO.LMP", true},
    {"*.*", "FOO", true},
    {"*.*", "A.B.C", true},
    // No "." in the pattern, or a "." with nothing after it: no extension.
    {"*", "FOO", true},
    {"*", "FOO.LMP", false},
    {"*.", "FOO", true},
    {"*.", "FOO.LMP", false},
    {"FOO.", "FOO", true},
    {"FOO.", "FOO.TXT", false},
    {"FOO", "FOO.", true},
    // "?" is one character, or nothing once the name's field has ended.
    {"E1M?.WAD", "e1m1.wad", true},
    {"E1M?.WAD", "E1M.WAD", true},
    {"E1M?.WAD", "E1M12.WAD", false},
    {"E1M?.WAD", "E1M1.WADX", false},
    {"E1M?.WAD", "E1M1", false},
    {"E1M?.WAD", "E2M1.WAD", false},
    {"??", "A", true},
    {"??", "AB", true},
    {"??", "ABC", false},
    {"?A", "BA", true},
    {"?A", "A", false},
    {"A?C", "A", false},
    {"A?C", "ABC", true},
    {"*.??", "X.A", true},
    {"*.??", "X", true},
    {"*.?", "X.AB", false},
    // "*" takes the rest of its field; what follows it there is ignored.
    {"A*B.TXT", "AXYZ.TXT", true},
    {"A*B.TXT", "A.TXT", true},
    {"A*B.TXT", "AXYZ.TXB", false},
    {"A*B.TXT", "XAB.TXT", false},
    {"*.T*X", "A.TOP", true},
    {"A*.*", "B.TXT", false},
    // Fields end at the last ".".
    {"*.LMP", "FOO.LMP.BAK", false},
    {"*.BAK", "FOO.LMP.BAK", true},
    {"FOO.LMP.*", "FOO.LMP.BAK", true},
    {"FOO.*", "FOO.LMP.BAK", false},
    {"F*.BAK", "FOO.LMP.BAK", true},
    {"FOO?LMP.BAK", "FOO.LMP.BAK", true},
    // Letters fold.
    {"foo.lmp", "FOO.LMP", true},
    {"FOO.LMP", "foo.lmp", true},
    {"FoO.lMp", "fOo.LmP", true},
    {"FOO.LMP", "FOO.LM", false},
    {"FOO.LM", "FOO.LMP", false},
    {"FOO.LMP", "FO.LMP", false},
    {"", "FOO", false},
    // Fields of any length, never cut to 8 and 3.
    {"VERYLONGNAME.JSON", "verylongname.json", true},
    {"VERYLONGNAME.JSON", "VERYLONGNAMES.JSON", false},
    {"VERYLONG.JSON", "VERYLONGNAME.JSON", false},
    {"VERYLONGNAME.JSO", "VERYLONGNAME.JSON", false},
    {"VERYLONG*.JSON", "VERYLONGNAME.JSON", true},
    {"VERYLONGNAM?.JSO?", "verylongname.json", true},
    {"*.JSON", "VERYLONGNAME.JSON", true},
    {"*.JSO", "A.JSON", false},
    {"????????????.*", "VERYLONGNAME.JSON", true},
    {"???????????.*", "VERYLONGNAME.JSON", false},
    // Only ASCII letters fold: other pairs 0x20 apart and bytes from 128 up
    // are compared exactly.
    {"[", "{", false},
    {"@", "`", false},
    {"^", "~", false},
    {"_", "_", true},
    {"\xe9.TXT", "\xe9.txt", true},
    {"\xe9.TXT", "\xc9.TXT", false},
    {"\xc3\xa9", "\xc3\x89", false},
    {"\xff", "\xdf", false},
    {"?.TXT", "\xe9.TXT", true},
    {"\xe9*", "\xe9XYZ", true},
};

TEST(DosMatch, FollowsTheDosRulesOnFieldsOfAnyLength) {
    for (const MatchCase& c : MATCH_CASES) {
        EXPECT_EQ(host_dos_match(c.pattern, c.name), c.matches)
            << "pattern \"" << printable(c.pattern) << "\", name \"" << printable(c.name) << "\"";
    }
}

// --- The search. ---

TEST(DirectorySearch, ComesSortedInByteOrderWhateverTheCreationOrder) {
    ScratchDir d;
    for (const char* name : {"B", "a", "\xc3\xa9", "C", "z", "_"}) d.file(name);
    // Bytes from 128 up sort after every ASCII byte.
    EXPECT_EQ(search(d / "*").names, (Names{"B", "C", "_", "a", "z", "\xc3\xa9"}));

    ScratchDir e;
    for (const char* name : {"AB.LMP", "A.LMP", "A-B.LMP"}) e.file(name);
    // The whole name is compared, "." included: "-" < "." < "B".
    EXPECT_EQ(search(e / "*.LMP").names, (Names{"A-B.LMP", "A.LMP", "AB.LMP"}));
}

TEST(DirectorySearch, IgnoresCaseAndReportsTheStoredName) {
    ScratchDir d;
    for (const char* name : {"E1M2.WAD", "e1m3.wad", "E1M1.WAD", "E1M10.WAD", "E1M.WAD", "E2M1.WAD", "E1M1.LMP"})
        d.file(name);
    SearchResult r = search(d / "e1m?.wad");
    EXPECT_EQ(r.names, (Names{"E1M.WAD", "E1M1.WAD", "E1M2.WAD", "e1m3.wad"}));
    EXPECT_EQ(r.last, HOST_FIND_NONE);
    EXPECT_EQ(search(d / "E1M?.WAD").names, r.names);
}

TEST(DirectorySearch, FindsLongNamesWhole) {
    ScratchDir d;
    d.file("VERYLONGNAME.JSON");
    d.file("VERYLONG.JSO");
    EXPECT_EQ(search(d / "*.json").names, Names{"VERYLONGNAME.JSON"});
    EXPECT_EQ(search(d / "verylong*.JSON").names, Names{"VERYLONGNAME.JSON"});
    EXPECT_EQ(search(d / "verylongname.json").names, Names{"VERYLONGNAME.JSON"});
    EXPECT_EQ(search(d / "VERYLONG.JSON").names, Names{});
    EXPECT_EQ(search(d / "*.JSO").names, Names{"VERYLONG.JSO"});
}

// Enough files that their names fill more than one block of names, made in
// a shuffled order, in two spellings and two extensions.
struct ManyFiles {
    ScratchDir d;
    Names lumps;  // the names "*.LMP" matches, in byte order
    size_t lump_bytes = 0;

    explicit ManyFiles(int count) {
        std::vector<std::string> names;
        for (int i = 0; i < count; ++i) {
            char name[64];
            snprintf(name, sizeof name, "%s%05d_A_NAME_LONG_ENOUGH_TO_FILL_RUNS.%s", i % 3 == 0 ? "lump" : "LUMP",
                     i * 7919 % count, i % 5 == 0 ? "TXT" : "LMP");
            names.push_back(name);
        }
        std::shuffle(names.begin(), names.end(), std::mt19937(12345));
        for (const std::string& name : names) {
            d.file(name, "");
            if (name.compare(name.size() - 4, 4, ".LMP") != 0) continue;
            lumps.push_back(name);
            lump_bytes += name.size() + 1;
        }
        std::sort(lumps.begin(), lumps.end());
    }
};

TEST(DirectorySearch, PatternOverManyFilesHandsOutEachMatchOnceInByteOrder) {
    ManyFiles many(4000);
    ASSERT_GT(many.lump_bytes, size_t{2} * (64 << 10));  // three blocks or more
    many.d.file(".HIDDEN_LUMP.LMP");
    SearchResult first = search(many.d / "*.LMP", 5000);
    EXPECT_EQ(first.last, HOST_FIND_NONE);
    EXPECT_TRUE(first.names == many.lumps) << first.names.size() << " names, " << many.lumps.size() << " expected";
    // A second pattern goes through the names the directory keeps from then on.
    SearchResult second = search(many.d / "*.LMP", 5000);
    EXPECT_TRUE(second.names == many.lumps);
}

TEST(DirectorySearch, BackslashAndSlashBothEndTheDirectoryPart) {
    ScratchDir d;
    d.dir("MAPS");
    for (const char* name : {"E1M1.WAD", "E1M2.WAD", "X.WAD"}) d.file(std::string("MAPS/") + name);
    d.file("E1M9.WAD");  // beside MAPS, never among its matches

    const Names expected{"E1M1.WAD", "E1M2.WAD"};
    EXPECT_EQ(search(d.path() + "/MAPS\\E1M?.WAD").names, expected);
    EXPECT_EQ(search(d.path() + "/MAPS/E1M?.WAD").names, expected);
    std::string all_backslashes = d.path() + "\\MAPS\\E1M?.WAD";
    std::replace(all_backslashes.begin(), all_backslashes.end(), '/', '\\');
    EXPECT_EQ(search(all_backslashes).names, expected);
    EXPECT_EQ(search(d.path() + "/MAPS\\x.wad").names, Names{"X.WAD"});
    // The directory part is taken as the host takes it: where names keep
    // their case, "maps" is another directory; where the file system folds
    // case, it is MAPS.
    bool folds_case = fs::exists(native_path(d.path() + "/maps"));
    EXPECT_EQ(search(d.path() + "/maps\\E1M?.WAD").names, folds_case ? expected : Names{});
}

TEST(DirectorySearch, DirectoryPartThatIsMissingOrAFileMatchesNothing) {
    ScratchDir d;
    d.file("FILE.TXT");
    for (const std::string& pattern :
         {d / "NOPE/*.*", d / "NOPE\\E1M1.WAD", d / "FILE.TXT/*.*", d / "FILE.TXT\\FILE.TXT"}) {
        SearchResult r = search(pattern);
        EXPECT_EQ(r.names, Names{}) << pattern;
        EXPECT_EQ(r.last, HOST_FIND_NONE) << pattern;
    }
}

TEST(DirectorySearch, ReportsEachFilesLength) {
    ScratchDir d;
    d.file("EMPTY.LMP", "");
    d.file("ONE.LMP", "x");
    d.file("BIG.LMP", std::string(70000, 'b'));
    SearchResult r = search(d / "*.LMP");
    EXPECT_EQ(r.names, (Names{"BIG.LMP", "EMPTY.LMP", "ONE.LMP"}));
    EXPECT_EQ(r.sizes, (std::vector<long long>{70000, 0, 1}));
}

TEST(DirectorySearch, EmptyDirectoryPartIsTheCurrentDirectory) {
    ScratchDir d;
    d.file("HERE.LMP");
    d.file("THERE.TXT");
    fs::path saved = fs::current_path();
    fs::current_path(native_path(d.path()));
    SearchResult r = search("*.lmp");
    fs::current_path(saved);
    EXPECT_EQ(r.names, Names{"HERE.LMP"});
    EXPECT_EQ(r.last, HOST_FIND_NONE);
}

TEST(DirectorySearch, TellsTheOutputBeingReplacedFromOtherFiles) {
    ScratchDir d;
    d.file("OLD.WAD", "previous output");
    d.file("OTHER.WAD");
    fs::create_hard_link(native_path(d / "OLD.WAD"), native_path(d / "SAME.WAD"));
    HostReplace* pending = nullptr;
    HostFile* out = host_replace_open((d / "OLD.WAD").c_str(), &pending);
    ASSERT_NE(out, nullptr);
    ASSERT_NE(pending, nullptr);
    // By identity: the hard link is the same file under another name.
    EXPECT_EQ(outputs_among(d / "*.WAD"), (std::vector<std::pair<std::string, bool>>{
                                              {"OLD.WAD", true}, {"OTHER.WAD", false}, {"SAME.WAD", true}}));
    host_close(out);
    host_replace_abandon(pending);
}

// Another run may put its own output under the same name while this one
// runs: the file the name designates at the moment of the match is the
// output too, wherever it is found.
TEST(DirectorySearch, TellsTheOutputWhoeverPutItThere) {
    ScratchDir d;
    d.file("OTHER.WAD");
    HostReplace* pending = nullptr;
    HostFile* out = host_replace_open((d / "NEW.WAD").c_str(), &pending);
    ASSERT_NE(out, nullptr);
    d.file("THEIRS.WAD", "another run's output");
    fs::rename(native_path(d / "THEIRS.WAD"), native_path(d / "NEW.WAD"));
    EXPECT_EQ(outputs_among(d / "*.WAD"),
              (std::vector<std::pair<std::string, bool>>{{"NEW.WAD", true}, {"OTHER.WAD", false}}));
    // Found elsewhere, under a name of its own, it is still the output.
    d.dir("ELSEWHERE");
    d.file("ELSEWHERE/ONE.WAD");
    fs::create_hard_link(native_path(d / "NEW.WAD"), native_path(d / "ELSEWHERE/SAME.WAD"));
    EXPECT_EQ(outputs_among(d / "ELSEWHERE/*.WAD"),
              (std::vector<std::pair<std::string, bool>>{{"ONE.WAD", false}, {"SAME.WAD", true}}));
    host_close(out);
    host_replace_abandon(pending);
}

TEST(DirectorySearch, NamesOutsideAsciiAreFoundAndHandedOutAsStored) {
    ScratchDir d;
    // Cyrillic and an accented Latin letter, in UTF-8.
    for (const char* name : {"\xd0\x9f\xd1\x80\xd0\xb8\xd0\xb2\xd0\xb5\xd1\x82.lmp", "caf\xc3\xa9.lmp", "plain.lmp"})
        d.file(name, "12345");
    SearchResult r = search(d / "*.lmp");
    EXPECT_EQ(r.names, (Names{"caf\xc3\xa9.lmp", "plain.lmp", "\xd0\x9f\xd1\x80\xd0\xb8\xd0\xb2\xd0\xb5\xd1\x82.lmp"}));
    EXPECT_EQ(r.sizes, (std::vector<long long>{5, 5, 5}));
    // ASCII letters fold, the rest is compared byte for byte.
    EXPECT_EQ(search(d / "CAF\xc3\xa9.LMP").names, Names{"caf\xc3\xa9.lmp"});
    EXPECT_EQ(search(d / "CAF\xc3\x89.LMP").names, Names{});
}

}  // namespace
