// The host's directory search: the DOS name matcher and find-first /
// find-next over real directories.
//
// What the search learns of a directory is kept for the whole process, so
// every test searches directories of its own, made fresh, and never expects
// to see a change in a directory that was already searched.
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <random>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "link_seam.h"
#include "host/host.h"
#include "unit_support.h"

// --- Link seams: calls of the host layer that the test makes fail. ---
//
// Each forwards to the next definition (the sanitizer's interceptor, or the C
// library) for every call the test has not named.  The tables are plain
// pointers so that calls made before this file's objects exist find nothing.

namespace {

using link_seam::Failure;
using link_seam::fail_calls;
using link_seam::failure_for;
using link_seam::next_definition;

std::vector<Failure>* failing_stats = nullptr;
// Directories (with their trailing "/") whose stat and lstat find a name
// under any spelling of its ASCII letters, as a FAT or case-folding file
// system does; the listing still hands out the names as stored.
std::vector<std::string>* case_folding_dirs = nullptr;
std::vector<Failure>* failing_opendirs = nullptr;
std::vector<Failure>* failing_readdirs = nullptr;  // by directory path

struct BrokenListing {
    DIR* dir;
    int error;
    int entries_left;  // handed out before the failure
};
std::vector<BrokenListing>* broken_listings = nullptr;

}  // namespace

namespace {

bool same_but_case(const std::string& a, const char* b) {
    return a.size() == strlen(b) && std::equal(a.begin(), a.end(), b, [](char x, char y) {
               return toupper(static_cast<unsigned char>(x)) == toupper(static_cast<unsigned char>(y));
           });
}

// PATH, or the stored spelling of its last name in a case-folding directory.
std::string as_the_file_system_finds(const char* path) {
    std::string wanted = path;
    if (case_folding_dirs == nullptr) return wanted;
    size_t slash = wanted.rfind('/');
    if (slash == std::string::npos) return wanted;
    std::string dir = wanted.substr(0, slash + 1), name = wanted.substr(slash + 1);
    if (std::find(case_folding_dirs->begin(), case_folding_dirs->end(), dir) == case_folding_dirs->end())
        return wanted;
    static auto next_opendir = next_definition<DIR* (*)(const char*)>("opendir");
    static auto next_readdir = next_definition<struct dirent* (*)(DIR*)>("readdir");
    DIR* listing = next_opendir(dir.c_str());
    if (listing == nullptr) return wanted;
    while (struct dirent* entry = next_readdir(listing)) {
        if (same_but_case(name, entry->d_name)) {
            wanted = dir + entry->d_name;
            break;
        }
    }
    closedir(listing);
    return wanted;
}

}  // namespace

extern "C" int stat(const char* path, struct stat* info) noexcept {
    static auto next = next_definition<int (*)(const char*, struct stat*)>("stat");
    if (int error = failure_for(failing_stats, path)) {
        errno = error;
        return -1;
    }
    return next(as_the_file_system_finds(path).c_str(), info);
}

extern "C" int lstat(const char* path, struct stat* info) noexcept {
    static auto next = next_definition<int (*)(const char*, struct stat*)>("lstat");
    return next(as_the_file_system_finds(path).c_str(), info);
}

extern "C" DIR* opendir(const char* path) {
    static auto next = next_definition<DIR* (*)(const char*)>("opendir");
    if (int error = failure_for(failing_opendirs, path)) {
        errno = error;
        return nullptr;
    }
    DIR* dir = next(path);
    if (int error = failure_for(failing_readdirs, path); error != 0 && dir != nullptr) {
        if (broken_listings == nullptr) broken_listings = new std::vector<BrokenListing>;
        broken_listings->push_back({dir, error, 3});
    }
    return dir;
}

extern "C" struct dirent* readdir(DIR* dir) {
    static auto next = next_definition<struct dirent* (*)(DIR*)>("readdir");
    if (broken_listings != nullptr) {
        for (auto it = broken_listings->begin(); it != broken_listings->end(); ++it) {
            if (it->dir != dir) continue;
            if (it->entries_left-- > 0) break;
            // The caller closes the directory now; its pointer may come back
            // for another listing.
            int error = it->error;
            broken_listings->erase(it);
            errno = error;
            return nullptr;
        }
    }
    return next(dir);
}

namespace {

// --- Directories made for one test. ---

// A directory of this program's own, named lf_search.*
struct ScratchDir : unit_support::ScratchDir {
    ScratchDir() : unit_support::ScratchDir("lf_search") {}

    // Makes NAME inside a symbolic link to TARGET, which need not exist.
    void link(const std::string& target, const std::string& name) const {
        ASSERT_EQ(symlink(target.c_str(), (*this / name).c_str()), 0) << name;
    }
};

struct SearchResult {
    std::vector<std::string> names;
    std::vector<long long> sizes;
    HostFindStatus last = HOST_FIND_OK;
    int last_errno = 0;
};

// Runs one whole search, as the driver does.
// MOST is more than the directory holds: a search that never ends fails here.
SearchResult search(const std::string& pattern, size_t most = 100) {
    SearchResult result;
    HostFind find;
    errno = 0;
    HostFindStatus status = host_findfirst(pattern.c_str(), &find);
    for (size_t guard = 0; status == HOST_FIND_OK && guard < most; ++guard) {
        result.names.push_back(find.name);
        result.sizes.push_back(find.size);
        errno = 0;
        status = host_findnext(&find);
    }
    result.last = status;
    result.last_errno = errno;
    return result;
}

using Names = std::vector<std::string>;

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

TEST(DirectorySearch, AdmitsRegularFilesAndLinksToThemOnly) {
    ScratchDir d;
    d.file("REG.LMP");
    d.link("REG.LMP", "LINK.LMP");
    d.dir("DIR.LMP");
    d.link("DIR.LMP", "DIRLINK.LMP");
    ASSERT_EQ(mkfifo((d / "FIFO.LMP").c_str(), 0644), 0);
    d.link("NOTHING.LMP", "DANGLE.LMP");
    d.link("LOOPB.LMP", "LOOPA.LMP");
    d.link("LOOPA.LMP", "LOOPB.LMP");
    d.link("SELF.LMP", "SELF.LMP");
    d.file(".HIDDEN.LMP");
    d.file(".x");
    d.file("RO.LMP");
    ASSERT_EQ(chmod((d / "RO.LMP").c_str(), 0444), 0);

    std::string socket_path = d / "SOCK.LMP";
    sockaddr_un address{};
    ASSERT_LT(socket_path.size(), sizeof address.sun_path) << "temporary directory path too long for a socket";
    address.sun_family = AF_UNIX;
    memcpy(address.sun_path, socket_path.c_str(), socket_path.size() + 1);
    int sock = socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(sock, 0);
    ASSERT_EQ(bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << strerror(errno);
    close(sock);

    SearchResult all = search(d / "*.*");
    EXPECT_EQ(all.names, (Names{"LINK.LMP", "REG.LMP", "RO.LMP"}));
    EXPECT_EQ(all.last, HOST_FIND_NONE);

    // A plain name is no way around the rules.
    for (const char* name : {"DIR.LMP", "DIRLINK.LMP", "FIFO.LMP", "SOCK.LMP", "DANGLE.LMP", "LOOPA.LMP",
                             "SELF.LMP", ".HIDDEN.LMP", ".x"}) {
        SearchResult one = search(d / name);
        EXPECT_EQ(one.names, Names{}) << name;
        EXPECT_EQ(one.last, HOST_FIND_NONE) << name;
    }
    EXPECT_EQ(search(d / "ro.lmp").names, Names{"RO.LMP"});
    EXPECT_EQ(search(d / "link.lmp").names, Names{"LINK.LMP"});
}

TEST(DirectorySearch, ComesSortedInByteOrderWhateverTheCreationOrder) {
    ScratchDir d;
    for (const char* name : {"B", "a", "\xc3\xa9", "A", "z", "_"}) d.file(name);
    // Bytes from 128 up sort after every ASCII byte.
    EXPECT_EQ(search(d / "*").names, (Names{"A", "B", "_", "a", "z", "\xc3\xa9"}));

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

TEST(DirectorySearch, PlainNameFindsEveryNameThatDiffersOnlyInCase) {
    ScratchDir d;
    for (const char* name : {"foo.lmp", "FOO.LMP", "Foo.Lmpx", "FOO.LMP.BAK", "FOO", "xfoo.lmp"}) d.file(name);
    SearchResult plain = search(d / "Foo.Lmp");
    EXPECT_EQ(plain.names, (Names{"FOO.LMP", "foo.lmp"}));
    EXPECT_EQ(plain.last, HOST_FIND_NONE);
    // The same names as the equivalent wildcard search.
    EXPECT_EQ(search(d / "Fo?.Lmp").names, plain.names);
    EXPECT_EQ(search(d / "foo.").names, Names{"FOO"});
    EXPECT_EQ(search(d / "FOO.LMP.BAK").names, Names{"FOO.LMP.BAK"});
    EXPECT_EQ(search(d / "nothere.lmp").names, Names{});
    EXPECT_EQ(search(d / "nothere.lmp").last, HOST_FIND_NONE);
}

TEST(DirectorySearch, PlainNamesAndPatternsOverOneDirectoryKeepTheirOrders) {
    // A directory whose names are kept serves both: plain names are looked
    // up in an order that folds case, patterns go through byte order,
    // whichever comes first.
    const char* stored[] = {"b.lmp", "A.LMP", "c", "a.lmp", "B.LMP"};
    const Names byte_order{"A.LMP", "B.LMP", "a.lmp", "b.lmp"};
    ScratchDir plain_first;
    for (const char* name : stored) plain_first.file(name);
    EXPECT_EQ(search(plain_first / "a.Lmp").names, (Names{"A.LMP", "a.lmp"}));
    EXPECT_EQ(search(plain_first / "*.lmp").names, byte_order);
    EXPECT_EQ(search(plain_first / "B.lmp").names, (Names{"B.LMP", "b.lmp"}));

    ScratchDir pattern_first;
    for (const char* name : stored) pattern_first.file(name);
    EXPECT_EQ(search(pattern_first / "*.LMP").names, byte_order);
    EXPECT_EQ(search(pattern_first / "b.LMP").names, (Names{"B.LMP", "b.lmp"}));
    EXPECT_EQ(search(pattern_first / "?.l*").names, byte_order);
    EXPECT_EQ(search(pattern_first / "C").names, Names{"c"});
}

// A plain name finds every name of its directory that differs from it only
// in the case of its letters, as stored; each case has a directory of its
// own, searched first by this name.
struct PlainNameCase {
    std::vector<const char*> files;
    const char* name;
    Names found;
};

const PlainNameCase PLAIN_NAME_CASES[] = {
    {{"E1M1.WAD", "E1M2.WAD"}, "E1M1.WAD", {"E1M1.WAD"}},
    // The stored spelling, which the directory does not find under another.
    {{"e1m1.wad", "E1M2.WAD"}, "E1M1.WAD", {"e1m1.wad"}},
    {{"e1m1.wad"}, "e1M1.wad", {"e1m1.wad"}},
    // There under this spelling, but not alone in its key.
    {{"FOO.LMP", "foo.lmp", "FOO"}, "FOO.LMP", {"FOO.LMP", "foo.lmp"}},
    {{"FOO.LMP", "foo.lmp", "FOO"}, "foo.lmp", {"FOO.LMP", "foo.lmp"}},
    // No extension and an empty one are one key.
    {{"BAR", "BAR.", "BARX"}, "BAR", {"BAR", "BAR."}},
    {{"BAR."}, "bar", {"BAR."}},
    {{"BAR"}, "BAR.", {"BAR"}},
    {{"A.LMP"}, "NOTHERE.LMP", {}},
    // Hidden names and the empty name are never found, even when there.
    {{"A.LMP", ".HIDDEN.LMP"}, ".HIDDEN.LMP", {}},
    {{"A.LMP"}, "", {}},
    {{"A.LMP"}, ".", {}},
};

TEST(DirectorySearch, PlainNameFindsTheNamesEqualToItButForCase) {
    for (const PlainNameCase& c : PLAIN_NAME_CASES) {
        ScratchDir d;
        for (const char* name : c.files) d.file(name);
        SearchResult r = search(d / c.name);
        EXPECT_EQ(r.names, c.found) << c.name;
        EXPECT_EQ(r.last, HOST_FIND_NONE) << c.name;
    }
    // Under a plain name, what is not a regular file is not found either.
    ScratchDir d;
    d.file("A.LMP", "four");
    d.dir("SUB");
    d.link("A.LMP", "LINK.LMP");
    d.link("MISSING.LMP", "DANGLING.LMP");
    d.link("LOOP.LMP", "LOOP.LMP");
    EXPECT_EQ(search(d / "SUB").names, Names{});
    SearchResult link = search(d / "LINK.LMP");
    EXPECT_EQ(link.names, Names{"LINK.LMP"});
    EXPECT_EQ(link.sizes, std::vector<long long>{4});
    EXPECT_EQ(search(d / "DANGLING.LMP").names, Names{});
    EXPECT_EQ(search(d / "LOOP.LMP").names, Names{});
    EXPECT_EQ(search(d / "LOOP.LMP").last, HOST_FIND_NONE);
}

TEST(DirectorySearch, DirectoryThatFoldsCaseItselfHandsOutTheStoredName) {
    ScratchDir d;
    for (const char* name : {"e1m1.wad", "X.LMP"}) d.file(name);
    if (case_folding_dirs == nullptr) case_folding_dirs = new std::vector<std::string>;
    case_folding_dirs->push_back(d / "");
    struct stat info;
    ASSERT_EQ(stat((d / "E1M1.WAD").c_str(), &info), 0);  // the stand-in folds case
    EXPECT_EQ(search(d / "E1M1.WAD").names, Names{"e1m1.wad"});
    EXPECT_EQ(search(d / "x.lmp").names, Names{"X.LMP"});
    EXPECT_EQ(search(d / "E1M1.WAD").names, Names{"e1m1.wad"});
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
    // The directory part is taken as spelled: on a host whose names keep
    // their case, "maps" is another directory.
    EXPECT_EQ(search(d.path() + "/maps\\E1M?.WAD").names, Names{});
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
    d.link("BIG.LMP", "TOBIG.LMP");
    SearchResult r = search(d / "*.LMP");
    EXPECT_EQ(r.names, (Names{"BIG.LMP", "EMPTY.LMP", "ONE.LMP", "TOBIG.LMP"}));
    EXPECT_EQ(r.sizes, (std::vector<long long>{70000, 0, 1, 70000}));
}

TEST(DirectorySearch, EmptyDirectoryPartIsTheCurrentDirectory) {
    ScratchDir d;
    d.file("HERE.LMP");
    d.file("THERE.TXT");
    char saved[4096];
    ASSERT_NE(getcwd(saved, sizeof saved), nullptr);
    ASSERT_EQ(chdir(d.path().c_str()), 0);
    SearchResult r = search("*.lmp");
    ASSERT_EQ(chdir(saved), 0);
    EXPECT_EQ(r.names, Names{"HERE.LMP"});
    EXPECT_EQ(r.last, HOST_FIND_NONE);
}

TEST(DirectorySearch, TellsTheOutputBeingReplacedFromOtherFiles) {
    ScratchDir d;
    d.file("OLD.WAD", "previous output");
    d.file("OTHER.WAD");
    ASSERT_EQ(link((d / "OLD.WAD").c_str(), (d / "SAME.WAD").c_str()), 0);
    HostReplace* pending = nullptr;
    HostFile* out = host_replace_open((d / "OLD.WAD").c_str(), &pending);
    ASSERT_NE(out, nullptr);
    ASSERT_NE(pending, nullptr);

    HostFind find;
    std::vector<std::pair<std::string, bool>> seen;
    for (HostFindStatus s = host_findfirst((d / "*.WAD").c_str(), &find); s == HOST_FIND_OK && seen.size() < 10;
         s = host_findnext(&find))
        seen.emplace_back(find.name, find.is_output);
    // By identity: the hard link is the same file under another name.
    EXPECT_EQ(seen, (std::vector<std::pair<std::string, bool>>{
                        {"OLD.WAD", true}, {"OTHER.WAD", false}, {"SAME.WAD", true}}));
    host_close(out);
    host_replace_abandon(pending);
}

// Another run may put its own output under the same name while this one
// runs: the file the name designates at the moment of the match is the
// output too, and so is this run's own unfinished output, reached through
// the host's links to its descriptors.
TEST(DirectorySearch, TellsTheOutputWhoeverPutItThereAndHoweverItIsReached) {
    ScratchDir d;
    d.file("OTHER.WAD");
    HostReplace* pending = nullptr;
    HostFile* out = host_replace_open((d / "NEW.WAD").c_str(), &pending);
    ASSERT_NE(out, nullptr);
    d.file("THEIRS.WAD", "another run's output");
    ASSERT_EQ(rename((d / "THEIRS.WAD").c_str(), (d / "NEW.WAD").c_str()), 0);

    std::vector<std::pair<std::string, bool>> seen;
    HostFind find;
    for (HostFindStatus s = host_findfirst((d / "*.WAD").c_str(), &find); s == HOST_FIND_OK && seen.size() < 10;
         s = host_findnext(&find))
        seen.emplace_back(find.name, find.is_output);
    EXPECT_EQ(seen, (std::vector<std::pair<std::string, bool>>{{"NEW.WAD", true}, {"OTHER.WAD", false}}));
    // Found elsewhere, under a name of its own, it is still the output.
    d.dir("ELSEWHERE");
    d.file("ELSEWHERE/ONE.WAD");
    ASSERT_EQ(link((d / "NEW.WAD").c_str(), (d / "ELSEWHERE/SAME.WAD").c_str()), 0);
    seen.clear();
    for (HostFindStatus s = host_findfirst((d / "ELSEWHERE/*.WAD").c_str(), &find);
         s == HOST_FIND_OK && seen.size() < 10; s = host_findnext(&find))
        seen.emplace_back(find.name, find.is_output);
    EXPECT_EQ(seen, (std::vector<std::pair<std::string, bool>>{{"ONE.WAD", false}, {"SAME.WAD", true}}));

    for (const char* links : {"/dev/fd/*", "/proc/self/fd/*"}) {
        SCOPED_TRACE(links);
        int outputs = 0;
        for (HostFindStatus s = host_findfirst(links, &find); s == HOST_FIND_OK; s = host_findnext(&find)) {
            // Nothing else of this process's own is a regular file of the scratch directory.
            std::string target(4096, '\0');
            std::string path = std::string(links).substr(0, strlen(links) - 1) + find.name;
            ssize_t length = readlink(path.c_str(), target.data(), target.size());
            if (length > 0 && target.compare(0, d.path().size(), d.path()) == 0) {
                EXPECT_TRUE(find.is_output) << find.name << " -> " << target.substr(0, static_cast<size_t>(length));
                ++outputs;
            }
        }
        EXPECT_GT(outputs, 0) << "the unfinished output was not found";
    }
    host_close(out);
    host_replace_abandon(pending);
}

// --- Failures of the host's calls, through the seams above. ---

// A directory is listed at its first search; later searches, by pattern or
// by plain name, go through the names it kept.
TEST(DirectorySearch, DirectoryIsListedOnceForTheRun) {
    ScratchDir d;
    for (const char* name : {"X.A", "Y.B", "Z.C"}) d.file(name);
    EXPECT_EQ(search(d / "*.A").names, Names{"X.A"});
    fail_calls(failing_opendirs, d / "", EIO);
    EXPECT_EQ(search(d / "*.B").names, Names{"Y.B"});
    EXPECT_EQ(search(d / "z.c").names, Names{"Z.C"});
    // A directory first searched now cannot be listed: that is an error.
    ScratchDir never;
    never.file("X.A");
    fail_calls(failing_opendirs, never / "", EIO);
    SearchResult failed = search(never / "*.A");
    EXPECT_EQ(failed.names, Names{});
    EXPECT_EQ(failed.last, HOST_FIND_ERROR);
    EXPECT_EQ(failed.last_errno, EIO);
}

TEST(DirectorySearch, EntryThatCannotBeExaminedIsAnError) {
    ScratchDir d;
    for (const char* name : {"A.LMP", "BAD.LMP", "C.LMP"}) d.file(name);
    fail_calls(failing_stats, d / "BAD.LMP", EIO);

    SearchResult r = search(d / "*.LMP");
    EXPECT_EQ(r.names, Names{"A.LMP"});
    EXPECT_EQ(r.last, HOST_FIND_ERROR);
    EXPECT_EQ(r.last_errno, EIO);

    SearchResult plain = search(d / "bad.lmp");
    EXPECT_EQ(plain.names, Names{});
    EXPECT_EQ(plain.last, HOST_FIND_ERROR);
    EXPECT_EQ(plain.last_errno, EIO);
}

TEST(DirectorySearch, EntryGoneSinceTheListingIsLeftOut) {
    ScratchDir d;
    for (const char* name : {"A.LMP", "GONE.LMP", "C.LMP"}) d.file(name);
    fail_calls(failing_stats, d / "GONE.LMP", ENOENT);
    SearchResult r = search(d / "*.LMP");
    EXPECT_EQ(r.names, (Names{"A.LMP", "C.LMP"}));
    EXPECT_EQ(r.last, HOST_FIND_NONE);
}

TEST(DirectorySearch, ListingThatFailsIsAnError) {
    ScratchDir d;
    d.dir("NOOPEN");
    d.file("NOOPEN/A.LMP");
    d.dir("BROKEN");
    for (const char* name : {"A.LMP", "B.LMP", "C.LMP", "D.LMP", "E.LMP"}) d.file(std::string("BROKEN/") + name);
    fail_calls(failing_opendirs, d / "NOOPEN/", EIO);
    fail_calls(failing_readdirs, d / "BROKEN/", EIO);

    SearchResult at_start = search(d / "NOOPEN/*.LMP");
    EXPECT_EQ(at_start.names, Names{});
    EXPECT_EQ(at_start.last, HOST_FIND_ERROR);
    EXPECT_EQ(at_start.last_errno, EIO);

    // The failure comes after some names were listed: none of them is handed
    // out as if the listing were whole.
    SearchResult part_way = search(d / "BROKEN/*.LMP");
    EXPECT_EQ(part_way.names, Names{});
    EXPECT_EQ(part_way.last, HOST_FIND_ERROR);
    EXPECT_EQ(part_way.last_errno, EIO);
}

TEST(DirectorySearch, DirectoryThatMayNotBeReadMatchesNothing) {
    // Root reads every directory; the refusal comes through the seam.
    ScratchDir d;
    d.dir("LOCKED");
    d.file("LOCKED/A.LMP");
    fail_calls(failing_opendirs, d / "LOCKED/", EACCES);
    SearchResult r = search(d / "LOCKED/*.LMP");
    EXPECT_EQ(r.names, Names{});
    EXPECT_EQ(r.last, HOST_FIND_NONE);
}

}  // namespace
