// The host's own mechanisms at the run's edges: outputs made without a name
// or beside their final one and put in place through the directory as
// opened, the fallback to writing in place, links the host will not follow,
// inputs opened without waiting, and errno left alone by calls that succeed.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "call_seam.h"
#include "host/host.h"
#include "mylib/mylib.h"
#include "unit_support.h"
#include "wad_image.h"

// --- Stand-ins for the host's calls: what the host may be refused. ---
//
// Each hands every call the test has not named on to the entry's earlier
// call (the C library's, through the sanitizer's interceptor in that build).

namespace {

using call_seam::Failure;
using call_seam::fail_calls;
using call_seam::refused;

// Set by a test: the file system makes no nameless files, or the directory
// may not be written, so no file at all can be made beside an output.
bool no_nameless_files = false;
bool no_new_files_beside = false;
std::vector<Failure> failing_stats;

using OpenatCall = int (*)(int, const char*, int, mode_t);
OpenatCall next_openat;
using StatCall = int (*)(const char*, struct stat*) noexcept;
StatCall next_stat;

int refusing_openat(int dir, const char* path, int flags, mode_t mode) {
    bool nameless = (flags & O_TMPFILE) == O_TMPFILE;
    bool new_file = nameless || (flags & (O_CREAT | O_EXCL)) == (O_CREAT | O_EXCL);
    if (nameless && no_nameless_files) {
        errno = EOPNOTSUPP;
        return -1;
    }
    if (new_file && no_new_files_beside) {
        errno = EACCES;
        return -1;
    }
    return next_openat(dir, path, flags, mode);
}

int refusing_stat(const char* path, struct stat* info) noexcept {
    if (refused(failing_stats, path)) return -1;
    return next_stat(path, info);
}

// While set by a test: every transfer between memory and a file, as the
// place in memory and the place in the file of its first byte, and its length.
struct Transfer {
    uintptr_t memory;
    long long file;
    size_t length;
};
bool recording_transfers = false;
std::vector<Transfer> reads, writes;
// While set by a test: the most bytes one write takes, as a pipe or a
// signal may cut a write short without failing it.
size_t write_most = 0;

using PreadCall = ssize_t (*)(int, void*, size_t, off_t);
PreadCall next_pread;
using WriteCall = ssize_t (*)(int, const void*, size_t);
WriteCall next_write;
using WritevCall = ssize_t (*)(int, const iovec*, int);
WritevCall next_writev;

ssize_t recording_pread(int fd, void* data, size_t n, off_t at) {
    if (recording_transfers) reads.push_back({reinterpret_cast<uintptr_t>(data), at, n});
    return next_pread(fd, data, n, at);
}

ssize_t recording_write(int fd, const void* data, size_t n) {
    if (recording_transfers && fd > STDERR_FILENO)
        writes.push_back({reinterpret_cast<uintptr_t>(data), lseek(fd, 0, SEEK_CUR), n});
    if (write_most > 0 && fd > STDERR_FILENO) n = std::min(n, write_most);
    return next_write(fd, data, n);
}

ssize_t recording_writev(int fd, const iovec* pieces, int count) {
    if (recording_transfers && fd > STDERR_FILENO) {
        long long at = lseek(fd, 0, SEEK_CUR);
        for (int i = 0; i < count; ++i) {
            writes.push_back({reinterpret_cast<uintptr_t>(pieces[i].iov_base), at, pieces[i].iov_len});
            at += static_cast<long long>(pieces[i].iov_len);
        }
    }
    if (write_most > 0 && fd > STDERR_FILENO) {
        // The pieces that make up the first WRITE_MOST bytes, the last one cut.
        std::vector<iovec> taken;
        for (size_t left = write_most; left > 0 && static_cast<int>(taken.size()) < count;) {
            iovec piece = pieces[taken.size()];
            piece.iov_len = std::min(piece.iov_len, left);
            left -= piece.iov_len;
            taken.push_back(piece);
        }
        return next_writev(fd, taken.data(), static_cast<int>(taken.size()));
    }
    return next_writev(fd, pieces, count);
}

// While set by a test: the names links are made under, and the renames.
bool recording_links = false;
std::vector<std::string> linked_names;
int renamed = 0;

using LinkatCall = int (*)(int, const char*, int, const char*, int) noexcept;
LinkatCall next_linkat;
using RenameatCall = int (*)(int, const char*, int, const char*) noexcept;
RenameatCall next_renameat;

int recording_linkat(int from_dir, const char* from, int to_dir, const char* to, int flags) noexcept {
    if (recording_links) linked_names.push_back(to);
    return next_linkat(from_dir, from, to_dir, to, flags);
}

int recording_renameat(int from_dir, const char* from, int to_dir, const char* to) noexcept {
    if (recording_links) ++renamed;
    return next_renameat(from_dir, from, to_dir, to);
}

const bool stand_ins_placed = [] {
    call_seam::stand_in("linkat", recording_linkat, &next_linkat);
    call_seam::stand_in("renameat", recording_renameat, &next_renameat);
    call_seam::stand_in("openat", refusing_openat, &next_openat);
    call_seam::stand_in("stat", refusing_stat, &next_stat);
    call_seam::stand_in("pread", recording_pread, &next_pread);
    call_seam::stand_in("write", recording_write, &next_write);
    call_seam::stand_in("writev", recording_writev, &next_writev);
    return true;
}();

}  // namespace

namespace {

using unit_support::ChildEnd;
using unit_support::dir_names;
using unit_support::read_file;
using unit_support::run_in_child;
using unit_support::write_file;

ino_t inode_of(const std::string& path) {
    struct stat info {};
    return stat(path.c_str(), &info) == 0 ? info.st_ino : 0;
}

class HostTest : public ::testing::Test {
protected:
    void SetUp() override {
        no_nameless_files = no_new_files_beside = false;
        write_most = 0;
        ASSERT_NO_FATAL_FAILURE(work_.enter("lf_host"));
    }
    void TearDown() override {
        no_nameless_files = no_new_files_beside = false;
        write_most = 0;
        work_.leave();
    }
    unit_support::WorkDir work_;
};

// Writes DATA as the whole output NAME and puts it in place.
void write_output(HostFile* out, HostReplace* pending, const std::string& data) {
    ASSERT_NE(out, nullptr);
    ASSERT_EQ(host_write(out, data.data(), data.size()), data.size());
    ASSERT_EQ(host_close(out), 0);
    if (pending != nullptr) {
        ASSERT_EQ(host_replace_commit(pending), 0) << strerror(errno);
    }
}

// --- The unfinished output and its putting in place ---

// Whichever way the unfinished output is made, it goes where the directory
// opened at the start now stands, and nothing is left under the old path.
TEST_F(HostTest, OutputGoesToItsDirectoryEvenWhenTheDirectoryMoves) {
    for (bool named : {false, true}) {
        SCOPED_TRACE(named ? "named" : "nameless");
        no_nameless_files = named;
        ASSERT_EQ(mkdir("before", 0755), 0);
        write_file("before/out.wad", "earlier");
        HostReplace* pending = nullptr;
        HostFile* out = host_replace_open("before/out.wad", &pending);
        ASSERT_NE(out, nullptr);
        ASSERT_NE(pending, nullptr);
        // A named unfinished output is hidden beside the final name.
        const bool hidden = named || !unit_support::HOST_MAKES_NAMELESS_FILES;
        std::vector<std::string> beside = dir_names("before");
        EXPECT_EQ(beside.size(), hidden ? 2u : 1u);
        if (hidden) {
            EXPECT_EQ(beside[0].size(), std::string(".out.wad.XXXXXX").size()) << beside[0];
        }
        ASSERT_EQ(rename("before", "after"), 0);
        write_output(out, pending, "the new output");
        EXPECT_EQ(read_file("after/out.wad"), "the new output");
        EXPECT_EQ(dir_names("after"), std::vector<std::string>{"out.wad"});
        EXPECT_EQ(dir_names("."), std::vector<std::string>{"after"});
        ASSERT_EQ(unlink("after/out.wad"), 0);
        ASSERT_EQ(rmdir("after"), 0);
    }
}

TEST_F(HostTest, AbandonedOutputLeavesNothingInItsMovedDirectory) {
    no_nameless_files = true;
    ASSERT_EQ(mkdir("before", 0755), 0);
    write_file("before/out.wad", "earlier");
    HostReplace* pending = nullptr;
    HostFile* out = host_replace_open("before/out.wad", &pending);
    ASSERT_NE(out, nullptr);
    ASSERT_EQ(rename("before", "after"), 0);
    host_close(out);
    host_replace_abandon(pending);
    EXPECT_EQ(dir_names("after"), std::vector<std::string>{"out.wad"});
    EXPECT_EQ(read_file("after/out.wad"), "earlier");
}

// Where no file can be made beside the output, a rename could not put one
// in place: the output is written where it stands, as a plain create writes.
TEST_F(HostTest, OutputThatNoRenameCouldReplaceIsWrittenInPlace) {
    no_new_files_beside = true;
    write_file("out.wad", "an earlier output, longer than the new one");
    ASSERT_EQ(chmod("out.wad", 0640), 0);
    ino_t before = inode_of("out.wad");
    HostReplace* pending = nullptr;
    HostFile* out = host_replace_open("out.wad", &pending);
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(pending, nullptr);
    write_output(out, pending, "new");
    EXPECT_EQ(read_file("out.wad"), "new");
    EXPECT_EQ(inode_of("out.wad"), before);
    EXPECT_EQ(dir_names("."), std::vector<std::string>{"out.wad"});
    // A new output in such a directory is the plain create's.
    HostFile* fresh = host_replace_open("fresh.wad", &pending);
    ASSERT_NE(fresh, nullptr);
    EXPECT_EQ(pending, nullptr);
    write_output(fresh, pending, "fresh");
    EXPECT_EQ(read_file("fresh.wad"), "fresh");
}

// A symbolic link is followed by the host, with the protections it applies
// to links for the user: when it refuses, the output is refused, whatever
// the link's text names.
TEST_F(HostTest, LinkTheHostWillNotFollowRefusesTheOutput) {
    ASSERT_EQ(mkdir("real", 0755), 0);
    write_file("real/target.wad", "earlier");
    ASSERT_EQ(symlink("real/target.wad", "planted.wad"), 0);
    fail_calls(failing_stats, "planted.wad", EACCES);
    HostReplace* pending = nullptr;
    errno = 0;
    EXPECT_EQ(host_replace_open("planted.wad", &pending), nullptr);
    EXPECT_EQ(errno, EACCES);
    EXPECT_EQ(pending, nullptr);
    EXPECT_EQ(read_file("real/target.wad"), "earlier");
    EXPECT_EQ(dir_names("real"), std::vector<std::string>{"target.wad"});
}

// Every signal whose default ends the process removes the unfinished
// output, named or nameless, whether it is sent or raised by a fault of the
// processor, and the process then ends by it as it would have.
TEST_F(HostTest, EveryEndingSignalRemovesTheUnfinishedOutput) {
    struct Way {
        int signal_number;
        bool fault;  // raised by the processor rather than sent
    };
    std::vector<Way> ways = {{SIGINT, false}, {SIGTERM, false}, {SIGHUP, false}, {SIGPIPE, false},
                             {SIGQUIT, false}, {SIGUSR1, false}, {SIGUSR2, false}, {SIGALRM, false},
                             {SIGVTALRM, false}, {SIGPROF, false}, {SIGXCPU, false}, {SIGABRT, false},
                             {SIGSYS, false}, {SIGRTMIN, false}};
#ifndef __SANITIZE_ADDRESS__
    // The sanitizer's own handler reports these and ends with its own status.
    ways.push_back({SIGSEGV, false});
    ways.push_back({SIGSEGV, true});
#endif
    // A page that may not be written: a store there is the processor's fault.
    void* page = mmap(nullptr, static_cast<size_t>(sysconf(_SC_PAGESIZE)), PROT_READ,
                      MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(page, MAP_FAILED);
    for (bool named : {true, false})
    for (const Way& way : ways) {
        SCOPED_TRACE(testing::Message() << strsignal(way.signal_number) << (way.fault ? " (fault)" : "")
                                        << (named ? ", named" : ", nameless"));
        no_nameless_files = named;
        struct sigaction current {};
        sigaction(way.signal_number, nullptr, &current);
        if (current.sa_handler == SIG_IGN) continue;  // ignored by whoever started the tests
        write_file("out.wad", "earlier");
        const bool hidden = named || !unit_support::HOST_MAKES_NAMELESS_FILES;
        ChildEnd end = run_in_child([&] {
            HostReplace* pending = nullptr;
            HostFile* out = host_replace_open("out.wad", &pending);
            if (out == nullptr || dir_names(".").size() != (hidden ? 2u : 1u)) _exit(100);
            host_write(out, "partial", 7);
            if (way.fault)
                *static_cast<volatile char*>(page) = 1;
            else
                raise(way.signal_number);
            _exit(101);
        });
        EXPECT_TRUE(WIFSIGNALED(end.status) && WTERMSIG(end.status) == way.signal_number) << end.status;
        EXPECT_EQ(read_file("out.wad"), "earlier");
        EXPECT_EQ(dir_names("."), std::vector<std::string>{"out.wad"});
    }
}

// --- The output's mode and links ---

mode_t mode_of(const std::string& path) {
    struct stat info {};
    return stat(path.c_str(), &info) == 0 ? info.st_mode & 07777 : static_cast<mode_t>(-1);
}

// Writes DATA as the output NAME, made under the file-mode mask MASK.
void write_output_under(const std::string& name, mode_t mask, const std::string& data) {
    mode_t saved = umask(mask);
    HostReplace* pending = nullptr;
    HostFile* out = host_replace_open(name.c_str(), &pending);
    umask(saved);
    write_output(out, pending, data);
}

// A new output gets the mode a plain create would give it, whichever way
// its unfinished file was made.
TEST_F(HostTest, NewOutputGetsThePlainCreateMode) {
    for (bool named : {false, true}) {
        no_nameless_files = named;
        for (mode_t mask : {mode_t{027}, mode_t{022}, mode_t{077}, mode_t{0}}) {
            SCOPED_TRACE(testing::Message() << (named ? "named" : "nameless") << " umask " << std::oct << mask);
            unlink("new.wad");
            ASSERT_NO_FATAL_FAILURE(write_output_under("new.wad", mask, "x"));
            EXPECT_EQ(mode_of("new.wad"), 0666 & ~mask);
            EXPECT_EQ(read_file("new.wad"), "x");
        }
    }
}

// A replaced output keeps its permission bits, but set-user-ID and
// set-group-ID, which any write to the file would have cleared.
TEST_F(HostTest, ReplacedOutputKeepsItsMode) {
    const std::pair<mode_t, mode_t> modes[] = {{0600, 0600}, {0640, 0640}, {0604, 0604}, {0755, 0755},
                                               {04755, 0755}, {02750, 0750}, {06711, 0711}};
    for (auto [mode, kept] : modes) {
        SCOPED_TRACE(testing::Message() << "mode " << std::oct << mode);
        write_file("out.wad", "earlier");
        ASSERT_EQ(chmod("out.wad", mode), 0);
        ASSERT_NO_FATAL_FAILURE(write_output_under("out.wad", 022, "new"));
        EXPECT_EQ(mode_of("out.wad"), kept);
        EXPECT_EQ(read_file("out.wad"), "new");
        EXPECT_EQ(dir_names("."), std::vector<std::string>{"out.wad"});
    }
}

// A file the superuser replaces keeps its owner and group, as sed -i keeps
// them: the user it belongs to can still rebuild it.
TEST_F(HostTest, ReplacedOutputKeepsItsOwnerAndGroup) {
    if (geteuid() != 0) GTEST_SKIP() << "only the superuser may give a file to another user";
    for (bool named : {false, true}) {
        SCOPED_TRACE(named ? "named" : "nameless");
        no_nameless_files = named;
        write_file("out.wad", "earlier");
        ASSERT_EQ(chown("out.wad", 65534, 65533), 0);
        ASSERT_NO_FATAL_FAILURE(write_output_under("out.wad", 022, "new"));
        struct stat info {};
        ASSERT_EQ(stat("out.wad", &info), 0);
        EXPECT_EQ(info.st_uid, 65534u);
        EXPECT_EQ(info.st_gid, 65533u);
        EXPECT_EQ(read_file("out.wad"), "new");
    }
}

// Where no earlier file stands, the finished output gets its final name at
// once: no hidden name is ever linked, so nothing can be left under one.
// An earlier file is replaced through a hidden name, renamed over it.
TEST_F(HostTest, NewOutputIsLinkedUnderItsFinalNameAtOnce) {
    if (!unit_support::HOST_MAKES_NAMELESS_FILES) GTEST_SKIP() << "this build's host makes no nameless file to link";
    for (bool earlier : {false, true}) {
        SCOPED_TRACE(earlier ? "earlier output" : "no earlier output");
        unlink("out.wad");
        if (earlier) write_file("out.wad", "earlier");
        linked_names.clear();
        renamed = 0;
        recording_links = true;
        ASSERT_NO_FATAL_FAILURE(write_output_under("out.wad", 022, "new"));
        recording_links = false;
        EXPECT_EQ(read_file("out.wad"), "new");
        ASSERT_EQ(linked_names.size(), 1u);
        if (earlier) {
            EXPECT_EQ(linked_names[0].rfind(".out.wad.", 0), 0u) << linked_names[0];
            EXPECT_EQ(renamed, 1);
        } else {
            EXPECT_EQ(linked_names[0], "out.wad");
            EXPECT_EQ(renamed, 0);
        }
        EXPECT_EQ(dir_names("."), std::vector<std::string>{"out.wad"});
    }
}

// An output that cannot be sought could never be finished, its header being
// written last, at offset 0: a FIFO (refused unopened, as opening it would
// wait for a reader), a socket, and a pipe reached through a descriptor link.
// A device that can be sought is written in place.
TEST_F(HostTest, OutputsThatCannotBeSoughtAreRefused) {
    ASSERT_EQ(mkfifo("fifo.wad", 0644), 0);
    int socket_fd = socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(socket_fd, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    strcpy(address.sun_path, "socket.wad");
    ASSERT_EQ(bind(socket_fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    int pipe_fds[2];
    ASSERT_EQ(pipe(pipe_fds), 0);
    const std::string pipe_link = "/dev/fd/" + std::to_string(pipe_fds[1]);
    for (const std::string& name : {std::string("fifo.wad"), std::string("socket.wad"), pipe_link}) {
        SCOPED_TRACE(name);
        HostReplace* pending = nullptr;
        errno = 0;
        EXPECT_EQ(host_replace_open(name.c_str(), &pending), nullptr);
        EXPECT_NE(errno, 0);
        EXPECT_EQ(pending, nullptr);
    }
    close(pipe_fds[1]);
    char byte;
    EXPECT_EQ(read(pipe_fds[0], &byte, 1), 0) << "the pipe's reader got bytes";
    close(pipe_fds[0]);
    close(socket_fd);
    HostReplace* pending = nullptr;
    HostFile* null_device = host_replace_open("/dev/null", &pending);
    ASSERT_NE(null_device, nullptr);
    EXPECT_EQ(pending, nullptr);
    EXPECT_EQ(host_close(null_device), 0);
}

// The link stays; the file it designates receives the output, keeps its
// mode, and nothing is made beside the link or the target.
TEST_F(HostTest, LinkIsKeptAndItsTargetReplaced) {
    ASSERT_EQ(mkdir("real", 0755), 0);
    write_file("real/target.wad", "earlier");
    ASSERT_EQ(chmod("real/target.wad", 0604), 0);
    ASSERT_EQ(symlink("real/target.wad", "out.wad"), 0);
    HostReplace* pending = nullptr;
    HostFile* out = host_replace_open("out.wad", &pending);
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(dir_names("."), (std::vector<std::string>{"out.wad", "real"}));
    write_output(out, pending, "new");

    struct stat info {};
    ASSERT_EQ(lstat("out.wad", &info), 0);
    EXPECT_TRUE(S_ISLNK(info.st_mode));
    char target[64] = {};
    ASSERT_GT(readlink("out.wad", target, sizeof target - 1), 0);
    EXPECT_STREQ(target, "real/target.wad");
    EXPECT_EQ(read_file("real/target.wad"), "new");
    EXPECT_EQ(mode_of("real/target.wad"), 0604u);
    EXPECT_EQ(dir_names("."), (std::vector<std::string>{"out.wad", "real"}));
    EXPECT_EQ(dir_names("real"), std::vector<std::string>{"target.wad"});
}

// A link to a file that does not exist yet gets that file made.
TEST_F(HostTest, DanglingLinkGetsItsTargetMade) {
    ASSERT_EQ(mkdir("real", 0755), 0);
    ASSERT_EQ(symlink("real/target.wad", "out.wad"), 0);
    HostReplace* pending = nullptr;
    HostFile* out = host_replace_open("out.wad", &pending);
    ASSERT_NO_FATAL_FAILURE(write_output(out, pending, "new"));
    struct stat info {};
    ASSERT_EQ(lstat("out.wad", &info), 0);
    EXPECT_TRUE(S_ISLNK(info.st_mode));
    EXPECT_EQ(read_file("real/target.wad"), "new");
    EXPECT_EQ(dir_names("."), (std::vector<std::string>{"out.wad", "real"}));
    EXPECT_EQ(dir_names("real"), std::vector<std::string>{"target.wad"});
}

// --- Inputs ---

// The file a search found is opened without waiting and must still be that
// regular file: a FIFO put in its place would hold the open until a writer
// came.
TEST_F(HostTest, FoundFileThatChangedSinceTheSearchIsRefusedAtOnce) {
    const std::vector<std::pair<std::string, std::function<void()>>> changes = {
        {"a FIFO", [] { ASSERT_EQ(mkfifo("a.lmp", 0644), 0); }},
        {"a directory", [] { ASSERT_EQ(mkdir("a.lmp", 0755), 0); }},
        {"another file", [] { write_file("a.lmp", "another"); }},
    };
    for (const auto& [what, change] : changes) {
        SCOPED_TRACE(what);
        ASSERT_EQ(mkdir("d", 0755), 0);
        ASSERT_EQ(chdir("d"), 0);
        write_file("a.lmp", "found");
        HostFind find;
        ASSERT_EQ(host_findfirst("a.lmp", &find), HOST_FIND_OK);
        ASSERT_EQ(rename("a.lmp", "b.lmp"), 0);  // the found file keeps its identity elsewhere
        change();
        ChildEnd end = run_in_child([&] {
            alarm(10);  // a hang ends the child by SIGALRM
            errno = 0;
            HostFile* in = host_open_found(&find);
            _exit(in == nullptr && errno != 0 ? 0 : 1);
        });
        EXPECT_TRUE(unit_support::exited_with(end, 0)) << end.status;
        ASSERT_EQ(chdir(".."), 0);
        ASSERT_EQ(system("rm -rf d"), 0);
    }
}

TEST_F(HostTest, FoundFileIsOpenedForReading) {
    write_file("a.lmp", "found");
    HostFind find;
    ASSERT_EQ(host_findfirst("A.LMP", &find), HOST_FIND_OK);
    HostFile* in = host_open_found(&find);
    ASSERT_NE(in, nullptr);
    char data[8] = {};
    EXPECT_EQ(host_read(in, data, sizeof data), 5u);
    EXPECT_STREQ(data, "found");
    EXPECT_EQ(host_close(in), 0);
}

// --- errno ---

// A call that succeeds leaves errno as it was, however many of its own
// look-ups failed on the way, so that a later report that meets no error of
// its own (a read at the end of a file) shows the reason it should.
TEST_F(HostTest, CallsThatSucceedLeaveErrnoAsTheyFoundIt) {
    constexpr int SENTINEL = 12345;
    write_file("a.lmp", "a");
    ASSERT_EQ(symlink("missing.lmp", "dangling.lmp"), 0);
    ASSERT_EQ(symlink("nowhere/new.wad", "dangling.wad"), 0);
    HostFind find;
    HostReplace* pending = nullptr;
    HostFile* out = nullptr;
    const std::vector<std::pair<std::string, std::function<void()>>> calls = {
        {"a plain name that is missing", [&] { EXPECT_EQ(host_findfirst("missing.lmp", &find), HOST_FIND_NONE); }},
        {"a plain name found", [&] { EXPECT_EQ(host_findfirst("A.LMP", &find), HOST_FIND_OK); }},
        {"a pattern over a dangling link", [&] { EXPECT_EQ(host_findfirst("*.lmp", &find), HOST_FIND_OK); }},
        {"the end of the search", [&] { EXPECT_EQ(host_findnext(&find), HOST_FIND_NONE); }},
        {"a directory that is missing", [&] { EXPECT_EQ(host_findfirst("nodir/*.*", &find), HOST_FIND_NONE); }},
        {"a new output", [&] { out = host_replace_open("new.wad", &pending); EXPECT_NE(out, nullptr); }},
        {"its commit", [&] { write_output(out, pending, "x"); }},
        {"standard output", [&] { EXPECT_NE(host_standard_output(), nullptr); }},
    };
    for (const auto& [what, call] : calls) {
        SCOPED_TRACE(what);
        errno = SENTINEL;
        call();
        EXPECT_EQ(errno, SENTINEL);
    }
}

// --- Copies and the kernel's copy between memory and files ---

// SOURCE written as src.bin and opened for reading, and out.bin opened as
// an output put in place at the end.
struct CopyFiles {
    HostFile* in = nullptr;
    HostFile* out = nullptr;
    HostReplace* pending = nullptr;
};

void open_copy_files(const std::string& source, CopyFiles* files) {
    write_file("src.bin", source);
    files->in = host_open("src.bin", "rb");
    ASSERT_NE(files->in, nullptr);
    files->out = host_replace_open("out.bin", &files->pending);
    ASSERT_NE(files->out, nullptr);
}

// The kernel copies a byte between a file's pages and memory at a fraction of
// its speed when the destination lies 1 to 31 bytes past the source within a
// span of 4 KiB.  Whatever the offsets of source and output, no read of a
// copy and no write of the output meets that case, and the bytes land
// exactly.
TEST_F(HostTest, CopiesKeepClearOfTheKernelsSlowCopyDistance) {
    const std::string source = wad_image::positional_bytes(3 << 20, 5);
    CopyFiles files;
    ASSERT_NO_FATAL_FAILURE(open_copy_files(source, &files));
    HostFile *in = files.in, *out = files.out;
    HostReplace* pending = files.pending;

    reads.clear();
    writes.clear();
    recording_transfers = true;
    std::string expected(12, 'h');
    ASSERT_EQ(host_write(out, expected.data(), expected.size()), expected.size());
    // Copies of every size class from places that put the output 0 to 40
    // and 4,090 or more bytes past the source within a page, forward with
    // gaps, then again from the start, behind the bytes read before.
    const size_t sizes[] = {7, 600, 10000, 70000, 300000, 900000};
    const long long distances[] = {0, 1, 5, 12, 17, 24, 31, 32, 40, 4090, 4093, 4095};
    for (int round = 0; round < 2; ++round) {
        long long cursor = 4096;
        for (long long distance : distances) {
            for (size_t size : sizes) {
                const long long to = host_tell(out);
                long long from = cursor + ((to - distance - cursor) % 4096 + 4096) % 4096;
                if (from + static_cast<long long>(size) > static_cast<long long>(source.size()))
                    from = ((to - distance) % 4096 + 4096) % 4096;
                ASSERT_EQ(host_seek(in, from, SEEK_SET), 0);
                ASSERT_EQ(host_copy_items(in, out, size, 1), 1u) << "at " << from << ", " << size << " bytes";
                expected += source.substr(static_cast<size_t>(from), size);
                cursor = from + static_cast<long long>(size) + 3;
            }
        }
    }
    // From a source opened afresh, whose window its first copy reads:
    // entries that come back 1 to 31 bytes into the one before, so that
    // their bytes in the window stand that far behind their place; then
    // entries each 1, 2, 3, ... bytes past the end of the one before, so
    // that the window's bytes stand further and further ahead of their
    // place, through every distance within a page, the slow ones among them.
    HostFile* again = host_open("src.bin", "rb");
    ASSERT_NE(again, nullptr);
    long long from = 100000;
    ASSERT_EQ(host_seek(again, from, SEEK_SET), 0);
    for (long long back = 1; back <= 31; back += 5) {
        ASSERT_EQ(host_copy_items(again, out, 20000, 1), 1u);
        expected += source.substr(static_cast<size_t>(from), 20000);
        from += 20000 - back;
        ASSERT_EQ(host_seek(again, from, SEEK_SET), 0);
    }
    for (long long gap = 1; gap <= 100; ++gap) {
        ASSERT_EQ(host_copy_items(again, out, 2000, 1), 1u);
        expected += source.substr(static_cast<size_t>(from), 2000);
        from += 2000 + gap;
        ASSERT_EQ(host_seek(again, from, SEEK_SET), 0);
    }
    EXPECT_EQ(host_close(again), 0);
    // A large write from memory that stands 5 bytes short of its place.
    const std::string block = wad_image::positional_bytes(400000 + 4096, 6);
    const long long place = static_cast<long long>(reinterpret_cast<uintptr_t>(block.data()) % 4096);
    const size_t skew = static_cast<size_t>(((host_tell(out) - place - 5) % 4096 + 4096) % 4096);
    ASSERT_EQ(host_write(out, block.data() + skew, 400000), 400000u);
    expected += block.substr(skew, 400000);
    ASSERT_EQ(host_close(out), 0);
    recording_transfers = false;
    ASSERT_EQ(host_replace_commit(pending), 0) << strerror(errno);
    EXPECT_EQ(host_close(in), 0);

    auto slow = [](uintptr_t from, uintptr_t to) {
        uintptr_t distance = (to - from) % 4096;
        return distance >= 1 && distance <= 31;
    };
    ASSERT_FALSE(reads.empty());
    ASSERT_FALSE(writes.empty());
    for (const Transfer& t : reads)
        EXPECT_FALSE(slow(static_cast<uintptr_t>(t.file), t.memory)) << "a read of " << t.length << " bytes at " << t.file;
    for (const Transfer& t : writes)
        EXPECT_FALSE(slow(t.memory, static_cast<uintptr_t>(t.file))) << "a write of " << t.length << " bytes at " << t.file;
    EXPECT_TRUE(read_file("out.bin") == expected);
}

// An output reads back exactly what was given to it so far, the bytes the
// kernel copied and those still gathered among them, whichever way its
// unfinished file was made; its position stays, so what is written next
// lands after them.  Past the end written, the read fails.
TEST_F(HostTest, OutputReadsBackWhatWasWrittenAndStaysWhereItWas) {
    const std::string source = wad_image::positional_bytes(3 << 20, 8);
    for (bool named : {false, true}) {
        SCOPED_TRACE(named ? "a hidden file beside its name" : "a nameless file");
        no_nameless_files = named;
        CopyFiles files;
        ASSERT_NO_FATAL_FAILURE(open_copy_files(source, &files));
        HostFile *in = files.in, *out = files.out;
        std::string expected(12, 'h');
        ASSERT_EQ(host_write(out, expected.data(), expected.size()), expected.size());
        // At the output's own place within a page (copied in the kernel),
        // elsewhere (through memory), and small (gathered).
        const std::pair<long long, size_t> copies[] = {{12, 1 << 20}, {5000, 700000}, {300, 77}, {2000000, 5}};
        for (const auto& [from, size] : copies) {
            ASSERT_EQ(host_seek(in, from, SEEK_SET), 0);
            ASSERT_EQ(host_copy_items(in, out, size, 1), 1u);
            expected += source.substr(static_cast<size_t>(from), size);
            const long long end = static_cast<long long>(expected.size());
            for (long long at : {0LL, 11LL, 12LL, 4096LL, end - 77, end - 5, end - 1}) {
                if (at < 0) continue;
                std::string back(static_cast<size_t>(end - at), '\0');
                ASSERT_TRUE(host_read_back(out, at, back.data(), back.size())) << strerror(errno);
                EXPECT_TRUE(back == expected.substr(static_cast<size_t>(at))) << "from " << at;
            }
            EXPECT_EQ(host_tell(out), end);
            char past[2];
            EXPECT_FALSE(host_read_back(out, end - 1, past, 2));
        }
        const std::string tail = "after the reads";
        ASSERT_EQ(host_write(out, tail.data(), tail.size()), tail.size());
        expected += tail;
        ASSERT_EQ(host_close(out), 0);
        ASSERT_EQ(host_replace_commit(files.pending), 0) << strerror(errno);
        EXPECT_EQ(host_close(in), 0);
        EXPECT_TRUE(read_file("out.bin") == expected);
    }
}

// An output written in place is open for writing only: it cannot be read
// back, and is written as ever.
TEST_F(HostTest, OutputWrittenInPlaceIsNotReadBack) {
    no_new_files_beside = true;
    write_file("out.wad", "earlier");
    HostReplace* pending = nullptr;
    HostFile* out = host_replace_open("out.wad", &pending);
    ASSERT_NE(out, nullptr);
    ASSERT_EQ(pending, nullptr);
    ASSERT_EQ(host_write(out, "new", 3), 3u);
    char back[3];
    EXPECT_FALSE(host_read_back(out, 0, back, 3));
    ASSERT_EQ(host_write(out, "er", 2), 2u);
    ASSERT_EQ(host_close(out), 0);
    EXPECT_EQ(read_file("out.wad"), "newer");
}

// A file's modification time is made now, for make to see the output as
// newer than the folders putting it in place changed.
TEST_F(HostTest, TouchMakesAFilesTimeNow) {
    write_file("out.wad", "x");
    struct timespec long_ago[2] = {{1000000000, 0}, {1000000000, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, "out.wad", long_ago, 0), 0);
    struct timespec before;
    ASSERT_EQ(clock_gettime(CLOCK_REALTIME, &before), 0);
    ASSERT_EQ(host_touch("out.wad"), 0) << strerror(errno);
    struct stat info;
    ASSERT_EQ(stat("out.wad", &info), 0);
    EXPECT_GE(info.st_mtim.tv_sec, before.tv_sec - 1);
    EXPECT_EQ(host_touch("missing.wad"), -1);
    EXPECT_EQ(errno, ENOENT);
}

// A copy that meets the end of its source in the middle of an item copies
// the whole items before it and no byte of that one: the output's position
// stands just after them, and what is written next lands there.
TEST_F(HostTest, CopyStopsAtTheFirstItemItCannotCopyWhole) {
    const std::string source = wad_image::positional_bytes(2 << 20, 9);
    for (size_t size : {size_t{300}, size_t{49152}}) {
        SCOPED_TRACE(size);
        CopyFiles files;
        ASSERT_NO_FATAL_FAILURE(open_copy_files(source, &files));
        HostFile *in = files.in, *out = files.out;
        HostReplace* pending = files.pending;
        ASSERT_EQ(host_write(out, "header", 6), 6u);
        // From 100 bytes before the end of the source's first item-sized run
        // to its end: the last item asked for runs past the end.
        const long long from = static_cast<long long>(source.size() - 3 * size - size / 2);
        ASSERT_EQ(host_seek(in, from, SEEK_SET), 0);
        EXPECT_EQ(host_copy_items(in, out, size, 4), 3u);
        EXPECT_EQ(host_tell(in), from + 3 * static_cast<long long>(size));
        EXPECT_EQ(host_tell(out), 6 + 3 * static_cast<long long>(size));
        ASSERT_EQ(host_write(out, "end", 3), 3u);
        ASSERT_EQ(host_close(out), 0);
        ASSERT_EQ(host_replace_commit(pending), 0);
        EXPECT_EQ(host_close(in), 0);
        EXPECT_TRUE(read_file("out.bin") == "header" + source.substr(static_cast<size_t>(from), 3 * size) + "end");
    }
}

// A write the host takes only in part, as a pipe or a signal may cut it
// short, goes on from the byte where it stopped: in the middle of a piece of
// the window, of the gathered bytes, or between them.
TEST_F(HostTest, WritesTheHostTakesInPartGoOnWhereTheyStopped) {
    const std::string source = wad_image::positional_bytes(1 << 20, 11);
    CopyFiles files;
    ASSERT_NO_FATAL_FAILURE(open_copy_files(source, &files));
    HostFile *in = files.in, *out = files.out;
    HostReplace* pending = files.pending;
    write_most = 1237;
    std::string expected = "head";
    ASSERT_EQ(host_write(out, "head", 4), 4u);
    // In file order with gaps: slices of the window, and short ones gathered.
    long long from = 3;
    for (size_t size : {size_t{5000}, size_t{17}, size_t{9000}, size_t{300}, size_t{40000}, size_t{2}, size_t{7000}}) {
        ASSERT_EQ(host_seek(in, from, SEEK_SET), 0);
        ASSERT_EQ(host_copy_items(in, out, size, 1), 1u);
        expected += source.substr(static_cast<size_t>(from), size);
        from += static_cast<long long>(size) + 3;
    }
    const std::string large = wad_image::positional_bytes(300000, 12);
    ASSERT_EQ(host_write(out, large.data(), large.size()), large.size());
    expected += large;
    ASSERT_EQ(host_close(out), 0);
    write_most = 0;
    ASSERT_EQ(host_replace_commit(pending), 0);
    EXPECT_EQ(host_close(in), 0);
    EXPECT_TRUE(read_file("out.bin") == expected);
}

}  // namespace
