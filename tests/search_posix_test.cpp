// The host's directory search on POSIX hosts: symbolic links and special
// files, names in one directory that differ only in case, the output
// reached through the descriptor links, and failures of the host's calls
// through stand-ins for them.
#include <dirent.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "call_seam.h"
#include "host/host.h"
#include "search_support.h"

// --- Stand-ins for the host's calls: what the test makes fail. ---
//
// Each hands every call the test has not named on to the entry's earlier
// call (the C library's, through the sanitizer's interceptor in that build).

namespace {

using call_seam::Failure;
using call_seam::fail_calls;
using call_seam::failure_for;
using call_seam::refused;

std::vector<Failure> failing_stats;
// Directories (with their trailing "/") whose stat and lstat find a name
// under any spelling of its ASCII letters, as a FAT or case-folding file
// system does; the listing still hands out the names as stored.
std::vector<std::string> case_folding_dirs;
std::vector<Failure> failing_opendirs;
std::vector<Failure> failing_readdirs;  // by directory path

struct BrokenListing {
    DIR* dir;
    int error;
    int entries_left;  // handed out before the failure
};
std::vector<BrokenListing> broken_listings;

using StatCall = int (*)(const char*, struct stat*) noexcept;
StatCall next_stat, next_lstat;
using OpendirCall = DIR* (*)(const char*);
OpendirCall next_opendir;
using ReaddirCall = struct dirent* (*)(DIR*);
ReaddirCall next_readdir;

bool same_but_case(const std::string& a, const char* b) {
    return a.size() == strlen(b) && std::equal(a.begin(), a.end(), b, [](char x, char y) {
               return toupper(static_cast<unsigned char>(x)) == toupper(static_cast<unsigned char>(y));
           });
}

// PATH, or the stored spelling of its last name in a case-folding directory.
std::string as_the_file_system_finds(const char* path) {
    std::string wanted = path;
    size_t slash = wanted.rfind('/');
    if (slash == std::string::npos) return wanted;
    std::string dir = wanted.substr(0, slash + 1), name = wanted.substr(slash + 1);
    if (std::find(case_folding_dirs.begin(), case_folding_dirs.end(), dir) == case_folding_dirs.end())
        return wanted;
    DIR* listing = opendir(dir.c_str());
    if (listing == nullptr) return wanted;
    while (struct dirent* entry = readdir(listing)) {
        if (same_but_case(name, entry->d_name)) {
            wanted = dir + entry->d_name;
            break;
        }
    }
    closedir(listing);
    return wanted;
}

int refusing_stat(const char* path, struct stat* info) noexcept {
    if (refused(failing_stats, path)) return -1;
    return next_stat(as_the_file_system_finds(path).c_str(), info);
}

int folding_lstat(const char* path, struct stat* info) noexcept {
    return next_lstat(as_the_file_system_finds(path).c_str(), info);
}

DIR* refusing_opendir(const char* path) {
    if (refused(failing_opendirs, path)) return nullptr;
    DIR* dir = next_opendir(path);
    if (int error = failure_for(failing_readdirs, path); error != 0 && dir != nullptr)
        broken_listings.push_back({dir, error, 3});
    return dir;
}

struct dirent* breaking_readdir(DIR* dir) {
    for (auto it = broken_listings.begin(); it != broken_listings.end(); ++it) {
        if (it->dir != dir) continue;
        if (it->entries_left-- > 0) break;
        // The caller closes the directory now; its pointer may come back
        // for another listing.
        int error = it->error;
        broken_listings.erase(it);
        errno = error;
        return nullptr;
    }
    return next_readdir(dir);
}

const bool stand_ins_placed = [] {
    call_seam::stand_in("stat", refusing_stat, &next_stat);
    call_seam::stand_in("lstat", folding_lstat, &next_lstat);
    call_seam::stand_in("opendir", refusing_opendir, &next_opendir);
    call_seam::stand_in("readdir", breaking_readdir, &next_readdir);
    return true;
}();

}  // namespace

namespace {

using search_support::Names;
using search_support::outputs_among;
using search_support::search;
using search_support::SearchResult;

struct ScratchDir : search_support::ScratchDir {
    // Makes NAME inside a symbolic link to TARGET, which need not exist.
    void link(const std::string& target, const std::string& name) const {
        ASSERT_EQ(symlink(target.c_str(), (*this / name).c_str()), 0) << name;
    }
};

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
    case_folding_dirs.push_back(d / "");
    struct stat info;
    StatCall host_stat = reinterpret_cast<StatCall>(host_get_call("stat"));
    ASSERT_EQ(host_stat((d / "E1M1.WAD").c_str(), &info), 0);  // the host's call, as stood in for, folds case
    EXPECT_EQ(search(d / "E1M1.WAD").names, Names{"e1m1.wad"});
    EXPECT_EQ(search(d / "x.lmp").names, Names{"X.LMP"});
    EXPECT_EQ(search(d / "E1M1.WAD").names, Names{"e1m1.wad"});
}

TEST(DirectorySearch, LinkToAFileHasItsTargetsLength) {
    ScratchDir d;
    d.file("BIG.LMP", std::string(70000, 'b'));
    d.link("BIG.LMP", "TOBIG.LMP");
    SearchResult r = search(d / "*.LMP");
    EXPECT_EQ(r.names, (Names{"BIG.LMP", "TOBIG.LMP"}));
    EXPECT_EQ(r.sizes, (std::vector<long long>{70000, 70000}));
}

// This run's own unfinished output is an output too when it is reached
// through the host's links to the process's descriptors.
TEST(DirectorySearch, TellsTheOutputReachedThroughTheDescriptorLinks) {
    ScratchDir d;
    HostReplace* pending = nullptr;
    HostFile* out = host_replace_open((d / "NEW.WAD").c_str(), &pending);
    ASSERT_NE(out, nullptr);
    HostFind find;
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

// --- Failures of the host's calls, through the stand-ins above. ---

// Sets DIR's modification time well into the past, as if its names had
// last changed long before: a listing of it is then settled.
void settle(const std::string& dir) {
    std::filesystem::last_write_time(dir, std::filesystem::last_write_time(dir) - std::chrono::hours(1));
}

// A directory is listed at its first search; while it stands unchanged,
// later searches, by pattern or by plain name, go through the names it kept.
TEST(DirectorySearch, UnchangedDirectoryIsListedOnce) {
    ScratchDir d;
    for (const char* name : {"X.A", "Y.B", "Z.C"}) d.file(name);
    settle(d.path());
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

// A search sees the directory as it stands: a file made or removed since an
// earlier search of it is found or not, by pattern and by plain name,
// whether the earlier listing was settled or made in the same tick of the
// file clock as the change.
TEST(DirectorySearch, FilesMadeOrRemovedSinceAnEarlierSearchAreSeen) {
    for (bool settled : {true, false}) {
        SCOPED_TRACE(settled ? "settled listing" : "listing in the same tick");
        ScratchDir d;
        d.file("ONE.LMP");
        if (settled) settle(d.path());
        EXPECT_EQ(search(d / "*.LMP").names, Names{"ONE.LMP"});
        d.file("TWO.LMP");
        EXPECT_EQ(search(d / "*.LMP").names, (Names{"ONE.LMP", "TWO.LMP"}));
        d.file("THREE.LMP");
        EXPECT_EQ(search(d / "three.lmp").names, Names{"THREE.LMP"});
        std::filesystem::remove(d / "ONE.LMP");
        EXPECT_EQ(search(d / "*.LMP").names, (Names{"THREE.LMP", "TWO.LMP"}));
        // A twin under another case, made since, matches the plain name too.
        d.file("two.lmp");
        EXPECT_EQ(search(d / "Two.Lmp").names, (Names{"TWO.LMP", "two.lmp"}));
    }
}

// A directory that may be searched but not listed (execute permission
// alone): a plain name is looked up under its exact spelling and added when
// it is a regular file; a pattern there matches nothing, and a hidden name
// stays hidden.
TEST(DirectorySearch, UnlistableDirectoryFindsAPlainNameAsSpelled) {
    ScratchDir d;
    d.dir("P");
    d.file("P/A.LMP", "abc");
    d.file("P/.H.LMP");
    fail_calls(failing_opendirs, d / "P/", EACCES);
    SearchResult exact = search(d / "P/A.LMP");
    EXPECT_EQ(exact.names, Names{"A.LMP"});
    EXPECT_EQ(exact.sizes, std::vector<long long>{3});
    EXPECT_EQ(search(d / "P/a.lmp").names, Names{}) << "another spelling cannot be found without the listing";
    EXPECT_EQ(search(d / "P/*.LMP").names, Names{});
    EXPECT_EQ(search(d / "P/.H.LMP").names, Names{});
    EXPECT_EQ(search(d / "P/NONE.LMP").last, HOST_FIND_NONE);
}

// A path the host refuses as too long is an error with that reason, never
// a directory without matches: the file may well exist.
TEST(DirectorySearch, PathTooLongForTheHostIsAnError) {
    ScratchDir d;
    std::string deep = d.path();
    while (deep.size() <= PATH_MAX) deep += "/" + std::string(200, 'd');
    for (const std::string& pattern : {deep + "/*.LMP", deep + "/A.LMP"}) {
        SearchResult r = search(pattern);
        EXPECT_EQ(r.last, HOST_FIND_ERROR);
        EXPECT_EQ(r.last_errno, ENAMETOOLONG);
    }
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
    // Root reads every directory; the refusal comes through the stand-in.
    ScratchDir d;
    d.dir("LOCKED");
    d.file("LOCKED/A.LMP");
    fail_calls(failing_opendirs, d / "LOCKED/", EACCES);
    SearchResult r = search(d / "LOCKED/*.LMP");
    EXPECT_EQ(r.names, Names{});
    EXPECT_EQ(r.last, HOST_FIND_NONE);
}

}  // namespace
