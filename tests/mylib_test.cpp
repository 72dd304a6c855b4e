// Unit tests of mylib: failure reports, memory, the tracked-file table and
// the outputs written beside their final name.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "host/host.h"
#include "mylib/mylib.h"
#include "unit_support.h"

#ifdef __SANITIZE_ADDRESS__
// The heap-exhaustion tests need a heap that answers an impossible request
// with null, as the host's own does, instead of the sanitizer's abort.
extern "C" const char* __asan_default_options() { return "allocator_may_return_null=1"; }
#endif

namespace {

using unit_support::ChildEnd;
using unit_support::dir_names;
using unit_support::exited_with;
using unit_support::re_quote;
using unit_support::read_file;
using unit_support::run_in_child;
using unit_support::system_error_re;
using unit_support::write_file;

// --- Small local helpers ---

// A regex that matches TEXT and nothing else.
std::string exactly(const std::string& text) { return "^" + re_quote(text) + "$"; }

// A heap report; a sanitizer's own note on the refused request may come first.
std::string heap_report_re(const std::string& message) {
#ifdef __SANITIZE_ADDRESS__
    const std::string note = "(==[0-9]+==WARNING: AddressSanitizer failed to allocate [^\n]*\n)*";
#else
    const std::string note;
#endif
    return "^" + note + "system error: [^\n]* -- " + re_quote(message) + "\n$";
}

std::string program_error_text(long line) {
    return "\a*** PROGRAM ERROR *** in file mylib line " + std::to_string(line) + "\n";
}

std::vector<std::string> strings(std::initializer_list<const char*> list) {
    std::vector<std::string> v(list.begin(), list.end());
    std::sort(v.begin(), v.end());
    return v;
}

int slot_of(TrackedFile* file) {
    for (int i = 0; i < MY_MAX_FILES; ++i)
        if (my_file_slots[i] == file) return i;
    return -1;
}

std::vector<TrackedFile*> slots() { return {my_file_slots, my_file_slots + MY_MAX_FILES}; }

// A record whose stream lies in the unmapped first page: any operation that
// touches the stream (a transfer, a position query) faults.
char untouchable_name[] = "untouchable";
TrackedFile untouchable{reinterpret_cast<HostFile*>(std::uintptr_t{64}), untouchable_name, nullptr, 0, 0, 0};

// A stream taken out of its record stays reachable from here (a plain
// array: it must outlive the static destructors that run at exit).
HostFile* volatile detached_stream;

class MylibTest : public ::testing::Test {
protected:
    void SetUp() override {
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        ASSERT_NO_FATAL_FAILURE(work_.enter("lf_mylib"));
        my_closeall();
        write_file("five.bin", "12345");
    }
    void TearDown() override {
        my_closeall();
        work_.leave();
    }
    unit_support::WorkDir work_;
};

// ===================== Failure reports =====================

TEST_F(MylibTest, ProgramErrorWritesBelLineAndEndsWithStatus3) {
    EXPECT_EXIT(program_error("mylib", 170), ::testing::ExitedWithCode(3),
                exactly("\a*** PROGRAM ERROR *** in file mylib line 170\n"));
    EXPECT_EXIT(program_error("other", 2147483647L), ::testing::ExitedWithCode(3),
                exactly("\a*** PROGRAM ERROR *** in file other line 2147483647\n"));
    EXPECT_EXIT(program_error("x", -4), ::testing::ExitedWithCode(3),
                exactly("\a*** PROGRAM ERROR *** in file x line -4\n"));
}

TEST_F(MylibTest, SystemErrorFramesTheErrnoTextAndTheFormattedMessage) {
    EXPECT_EXIT(
        {
            errno = ENOENT;
            system_error("value %d and %s", 7, "text");
        },
        ::testing::ExitedWithCode(2), system_error_re("value 7 and text"));
    // The platform text is that of errno as it stands at the report.
    EXPECT_EXIT(
        {
            errno = ENOENT;
            system_error("x");
        },
        ::testing::ExitedWithCode(2), exactly(std::string("system error: ") + strerror(ENOENT) + " -- x\n"));
    // Outside text given as a value is printed, never read as a format.
    EXPECT_EXIT(system_error("open %s", "50%s %d done"), ::testing::ExitedWithCode(2),
                system_error_re("open 50%s %d done"));
}

TEST_F(MylibTest, FatalErrorAppendsBangAndBlankLineWithStatus1) {
    EXPECT_EXIT(fatal_error("bad %s in %d", "thing", 3), ::testing::ExitedWithCode(1),
                exactly("bad thing in 3 !\n\n"));
    EXPECT_EXIT(fatal_error(nullptr), ::testing::ExitedWithCode(1), exactly(""));
}

TEST_F(MylibTest, EveryExitWritesOutWhatWasWrittenToOpenFiles) {
    struct Way {
        const char* name;
        int status;
        std::function<void()> leave;
    };
    const Way ways[] = {
        {"program_error", 3, [] { program_error("mylib", 1); }},
        {"system_error", 2, [] { system_error("stop"); }},
        {"fatal_error", 1, [] { fatal_error("stop"); }},
        {"plain exit", 0, [] { exit(0); }},
    };
    for (const Way& way : ways) {
        SCOPED_TRACE(way.name);
        unlink("data.bin");
        ChildEnd end = run_in_child([&] {
            TrackedFile* f = my_fopen("data.bin", "wb");
            if (f == nullptr) _exit(100);
            my_fwrite("hello", 5, 1, f);
            way.leave();
        });
        EXPECT_TRUE(exited_with(end, way.status)) << end.status;
        EXPECT_EQ(read_file("data.bin"), "hello");
    }
}

// ===================== Internal checks =====================

struct CheckCase {
    const char* name;
    long line;
    std::function<void()> call;
};

char bare_name[] = "bare";
TrackedFile bare_record{nullptr, bare_name, nullptr, 0, 0, 0};  // a record without a stream

TrackedFile* open_five() { return my_fopen("five.bin", "rb"); }

class MylibCheckTest : public MylibTest, public ::testing::WithParamInterface<CheckCase> {};

TEST_P(MylibCheckTest, ReportsItsOwnLine) {
    const CheckCase& c = GetParam();
    EXPECT_EXIT(c.call(), ::testing::ExitedWithCode(3), exactly(program_error_text(c.line)));
}

char buffer64[64];

const CheckCase check_cases[] = {
    {"FreadNullRecord", 170, [] { my_fread(buffer64, 1, 1, nullptr); }},
    {"FreadNullRecordCountZero", 170, [] { my_fread(buffer64, 1, 0, nullptr); }},
    {"FreadNullRecordSizeZero", 170, [] { my_fread(buffer64, 0, 1, nullptr); }},
    {"FreadNullStream", 172, [] { my_fread(buffer64, 1, 1, &bare_record); }},
    {"FreadNullStreamCountZero", 172, [] { my_fread(buffer64, 1, 0, &bare_record); }},
    {"FwriteNullRecord", 195, [] { my_fwrite(buffer64, 1, 1, nullptr); }},
    {"FwriteNullRecordCountZero", 195, [] { my_fwrite(buffer64, 1, 0, nullptr); }},
    {"FwriteNullStream", 197, [] { my_fwrite(buffer64, 1, 1, &bare_record); }},
    {"FwriteNullStreamSizeZero", 197, [] { my_fwrite(buffer64, 0, 1, &bare_record); }},
    {"FseekNullRecord", 217, [] { my_fseek(nullptr, 0, 0); }},
    {"FseekNullRecordRelativeZero", 217, [] { my_fseek(nullptr, 0, 1); }},
    {"FseekNullStream", 219, [] { my_fseek(&bare_record, 0, 1); }},
    {"FseekOrigin3", 248, [] { my_fseek(open_five(), 0, 3); }},
    {"FseekOriginMinus1", 248, [] { my_fseek(open_five(), 0, -1); }},
    {"FeofNullRecord", 257, [] { my_feof(nullptr); }},
    {"FeofNullStream", 259, [] { my_feof(&bare_record); }},
    {"FtellNullRecord", 269, [] { my_ftell(nullptr); }},
    {"FtellNullStream", 271, [] { my_ftell(&bare_record); }},
    {"FcloseUntracked", 153,
     [] {
         TrackedFile* f = open_five();
         TrackedFile copy = *f;
         my_fclose(&copy);
     }},
    {"FcloseBareUntracked", 153, [] { my_fclose(&bare_record); }},
    {"FcloseTrackedWithoutStream", 155,
     [] {
         TrackedFile* f = open_five();
         detached_stream = f->stream;
         f->stream = nullptr;
         my_fclose(f);
     }},
    {"FgetsSizeZero", 282, [] { my_fgets(buffer64, 0, open_five()); }},
    {"FgetsNullBuffer", 282, [] { my_fgets(nullptr, 10, open_five()); }},
    {"FgetsNullRecord", 282, [] { my_fgets(buffer64, 10, nullptr); }},
};

INSTANTIATE_TEST_SUITE_P(Checks, MylibCheckTest, ::testing::ValuesIn(check_cases),
                         [](const ::testing::TestParamInfo<CheckCase>& info) { return std::string(info.param.name); });

// ===================== The slot table =====================

TEST_F(MylibTest, TableStartsEmptyAndIsInitialisedOnFirstUse) {
    // A fresh process: the flag is still set and every slot is null.
    EXPECT_EXIT(
        {
            bool fresh = my_files_need_init == 1 &&
                         std::all_of(my_file_slots, my_file_slots + MY_MAX_FILES, [](TrackedFile* s) { return !s; });
            my_feof(open_five());
            exit(fresh && my_files_need_init == 0 ? 42 : 1);
        },
        ::testing::ExitedWithCode(42), "");
}

// Each of these operations tests the flag first and, when it is set, clears
// it and then every slot.
TEST_F(MylibTest, EveryFileOperationButFgetsAndCloseallInitialisesLazily) {
    struct Op {
        const char* name;
        std::function<void(TrackedFile*)> call;
    };
    char buffer[8];
    const Op ops[] = {
        {"fopen", [](TrackedFile*) { my_fclose(my_fopen("five.bin", "rb")); }},
        {"fopen-missing", [](TrackedFile*) { my_fopen("missing.bin", "rb"); }},
        {"fclose-null", [](TrackedFile*) { my_fclose(nullptr); }},
        {"fread", [&](TrackedFile* f) { my_fread(buffer, 1, 0, f); }},
        {"fwrite", [&](TrackedFile* f) { my_fwrite(buffer, 0, 1, f); }},
        {"fseek", [](TrackedFile* f) { my_fseek(f, 0, 1); }},
        {"ftell", [](TrackedFile* f) { my_ftell(f); }},
        {"feof", [](TrackedFile* f) { my_feof(f); }},
    };
    for (const Op& op : ops) {
        SCOPED_TRACE(op.name);
        TrackedFile* f = open_five();
        ASSERT_NE(f, nullptr);
        ASSERT_EQ(slot_of(f), 0);
        my_files_need_init = 1;
        op.call(f);
        EXPECT_EQ(my_files_need_init, 0);
        EXPECT_EQ(slot_of(f), -1) << "the slots were not cleared";
        // The record is no longer tracked; give it back by hand.
        host_close(f->stream);
        my_free(f->file_name);
        my_free(f);
        my_init_files();
    }

    TrackedFile* f = open_five();
    my_files_need_init = 1;
    ASSERT_NE(my_fgets(buffer, sizeof buffer, f), nullptr);
    EXPECT_EQ(my_files_need_init, 1);
    EXPECT_EQ(slot_of(f), 0);
    my_files_need_init = 0;
    my_closeall();
    // With every slot free my_closeall calls nothing and leaves the flag.
    my_files_need_init = 1;
    my_closeall();
    EXPECT_EQ(my_files_need_init, 1);
    my_files_need_init = 0;
}

TEST_F(MylibTest, EleventhOpenEndsTheRunEvenForAMissingFile) {
    const char* eleventh[] = {"missing.bin", "five.bin"};
    for (const char* name : eleventh) {
        SCOPED_TRACE(name);
        EXPECT_EXIT(
            {
                for (int i = 0; i < MY_MAX_FILES; ++i)
                    if (open_five() == nullptr) exit(100);
                my_fopen(name, "rb");
            },
            ::testing::ExitedWithCode(2), system_error_re(std::string("no available FILE slots to open ") + name));
    }
    // my_fcreate shares the table.
    EXPECT_EXIT(
        {
            for (int i = 0; i < MY_MAX_FILES; ++i)
                if (open_five() == nullptr) exit(100);
            my_fcreate("out.wad");
        },
        ::testing::ExitedWithCode(2), system_error_re("no available FILE slots to open out.wad"));
}

TEST_F(MylibTest, TenFilesFitTheTable) {
    std::vector<TrackedFile*> files;
    for (int i = 0; i < MY_MAX_FILES; ++i) {
        files.push_back(open_five());
        ASSERT_NE(files.back(), nullptr);
        EXPECT_EQ(slot_of(files.back()), i);
    }
    my_closeall();
    EXPECT_EQ(slots(), std::vector<TrackedFile*>(MY_MAX_FILES, nullptr));
}

TEST_F(MylibTest, FailedOpensLeaveTheTableAsItWas) {
    TrackedFile* a = open_five();
    TrackedFile* b = open_five();
    TrackedFile* c = open_five();
    my_fclose(b);
    std::vector<TrackedFile*> before = slots();
    for (int i = 0; i < 12; ++i) {
        errno = 0;
        EXPECT_EQ(my_fopen("missing.bin", "rb"), nullptr);
        EXPECT_EQ(errno, ENOENT) << "the platform's reason is kept";
    }
    ASSERT_EQ(mkdir("adir", 0755), 0);
    EXPECT_EQ(my_fopen("adir", "wb"), nullptr);
    EXPECT_EQ(my_fcreate("adir"), nullptr);
    EXPECT_EQ(my_fcreate("nodir/out.wad"), nullptr);
    EXPECT_EQ(my_fcreate(""), nullptr);
    EXPECT_EQ(slots(), before);
    // Nothing is left of the outputs that could not be made.
    EXPECT_TRUE(dir_names("adir").empty());
    EXPECT_EQ(dir_names("."), strings({"adir", "five.bin"}));
    TrackedFile* d = open_five();
    EXPECT_EQ(slot_of(d), 1);
    EXPECT_EQ(slot_of(a), 0);
    EXPECT_EQ(slot_of(c), 2);
}

TEST_F(MylibTest, TheLowestFreeSlotIsTakenAgain) {
    TrackedFile* a = open_five();
    TrackedFile* b = open_five();
    TrackedFile* c = open_five();
    ASSERT_EQ(slot_of(c), 2);
    my_fclose(a);
    EXPECT_EQ(slot_of(nullptr), 0);
    TrackedFile* d = open_five();
    EXPECT_EQ(slot_of(d), 0);
    my_fclose(b);
    my_fclose(d);
    TrackedFile* e = open_five();
    EXPECT_EQ(slot_of(e), 0);
    TrackedFile* g = open_five();
    EXPECT_EQ(slot_of(g), 1);
}

TEST_F(MylibTest, ClosingNullDoesNothing) {
    TrackedFile* a = open_five();
    std::vector<TrackedFile*> before = slots();
    my_fclose(nullptr);
    my_fcommit(nullptr);
    EXPECT_EQ(slots(), before);
    EXPECT_EQ(slot_of(a), 0);
}

TEST_F(MylibTest, RecordKeepsItsOwnCopyOfTheName) {
    std::string name = "five.bin";
    TrackedFile* f = my_fopen(name.c_str(), "rb");
    ASSERT_NE(f, nullptr);
    EXPECT_NE(f->file_name, name.c_str());
    name = "changed!";
    EXPECT_STREQ(f->file_name, "five.bin");
}

TEST_F(MylibTest, CloseallClosesEverySlotAndWritesOutBufferedData) {
    TrackedFile* w = my_fopen("w.bin", "wb");
    open_five();
    open_five();
    my_fwrite("abc", 1, 3, w);
    my_closeall();
    EXPECT_EQ(slots(), std::vector<TrackedFile*>(MY_MAX_FILES, nullptr));
    EXPECT_EQ(read_file("w.bin"), "abc");
}

// ===================== Reads and writes =====================

TEST_F(MylibTest, WholeItemsGoThroughAndTheCountIsReturned) {
    TrackedFile* w = my_fopen("items.bin", "wb");
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(my_fwrite("abcdefghijkl", 4, 3, w), 3u);
    EXPECT_EQ(my_ftell(w), 12);
    my_fclose(w);
    TrackedFile* r = my_fopen("items.bin", "rb");
    char got[13] = {};
    EXPECT_EQ(my_fread(got, 6, 2, r), 2u);
    EXPECT_STREQ(got, "abcdefghijkl");
    EXPECT_EQ(my_feof(r), 0);
}

TEST_F(MylibTest, NothingToTransferTouchesNoStream) {
    // Any stream call or position query on this record would fault.
    EXPECT_EXIT(
        {
            char buffer[16];
            bool ok = my_fread(buffer, 12, 0, &untouchable) == 0 && my_fread(buffer, 0, 7, &untouchable) == 7 &&
                      my_fwrite(buffer, 0, 3, &untouchable) == 3 && my_fwrite(buffer, 5, 0, &untouchable) == 0;
            exit(ok ? 42 : 1);
        },
        ::testing::ExitedWithCode(42), "");

    // At the end of a regular file the indicator and position stay.
    char buffer[16];
    TrackedFile* f = open_five();
    ASSERT_NE(my_fgets(buffer, sizeof buffer, f), nullptr);
    ASSERT_EQ(my_fgets(buffer, sizeof buffer, f), nullptr);
    ASSERT_NE(my_feof(f), 0);
    EXPECT_EQ(my_fread(buffer, 0, 4, f), 4u);
    EXPECT_EQ(my_fread(buffer, 4, 0, f), 0u);
    EXPECT_EQ(my_fwrite(buffer, 4, 0, f), 0u);
    EXPECT_NE(my_feof(f), 0);
    EXPECT_EQ(my_ftell(f), 5);
}

TEST_F(MylibTest, ShortReadNamesCountSizePositionAndFile) {
    EXPECT_EXIT(
        {
            char buffer[12];
            my_fread(buffer, 12, 1, open_five());
        },
        ::testing::ExitedWithCode(2), system_error_re("error reading 1 12-byte entries at 0 from file five.bin"));
    // The count comes before the item size; the position is the one before.
    EXPECT_EXIT(
        {
            char buffer[12];
            TrackedFile* f = open_five();
            my_fseek(f, 3, 0);
            my_fread(buffer, 1, 3, f);
        },
        ::testing::ExitedWithCode(2), system_error_re("error reading 3 1-byte entries at 3 from file five.bin"));
    EXPECT_EXIT(
        {
            char buffer[12];
            my_fread(buffer, 2, 3, open_five());
        },
        ::testing::ExitedWithCode(2), system_error_re("error reading 3 2-byte entries at 0 from file five.bin"));
}

TEST_F(MylibTest, ShortReadWithoutEarlierFailureShowsTheTextForZero) {
    EXPECT_EXIT(
        {
            char buffer[12];
            TrackedFile* f = open_five();
            errno = 0;
            my_fread(buffer, 12, 1, f);
        },
        ::testing::ExitedWithCode(2),
        exactly(std::string("system error: ") + strerror(0) +
                " -- error reading 1 12-byte entries at 0 from file five.bin\n"));
    // An earlier failure's errno is neither cleared nor replaced.
    EXPECT_EXIT(
        {
            char buffer[12];
            TrackedFile* f = open_five();
            my_fopen("missing.bin", "rb");
            my_fread(buffer, 12, 1, f);
        },
        ::testing::ExitedWithCode(2),
        exactly(std::string("system error: ") + strerror(ENOENT) +
                " -- error reading 1 12-byte entries at 0 from file five.bin\n"));
}

char big_item[4 << 20];

TEST_F(MylibTest, FailedWriteAndFailedCloseAreSystemErrors) {
    // An item larger than any stream buffer meets the full device at once.
    EXPECT_EXIT(
        {
            TrackedFile* f = my_fopen("/dev/full", "wb");
            my_fwrite(big_item, sizeof big_item, 1, f);
        },
        ::testing::ExitedWithCode(2),
        system_error_re("error writing 1 " + std::to_string(sizeof big_item) + "-byte entries at 0 to file /dev/full"));
    // A small item may wait in the buffer: then the close reports it.
    EXPECT_EXIT(
        {
            TrackedFile* f = my_fopen("/dev/full", "wb");
            my_fwrite("abcd", 4, 1, f);
            my_fclose(f);
        },
        ::testing::ExitedWithCode(2),
        "^system error: [^\n]* -- (error closing file /dev/full|error writing 1 4-byte entries at 0 to file "
        "/dev/full)\n$");
}

// ===================== Seeks =====================

TEST_F(MylibTest, RelativeSeekByZeroMakesNoCall) {
    EXPECT_EXIT(exit(my_fseek(&untouchable, 0, 1) == 0 ? 42 : 1), ::testing::ExitedWithCode(42), "");
}

TEST_F(MylibTest, RelativeSeekMovesFromTheCurrentPosition) {
    TrackedFile* f = open_five();
    EXPECT_EQ(my_fseek(f, 1, 0), 0);
    EXPECT_EQ(my_fseek(f, 3, 1), 0);
    EXPECT_EQ(my_ftell(f), 4);
    EXPECT_EQ(my_fseek(f, -2, 1), 0);
    EXPECT_EQ(my_ftell(f), 2);
    char c;
    my_fread(&c, 1, 1, f);
    EXPECT_EQ(c, '3');
    EXPECT_EXIT(
        {
            TrackedFile* g = open_five();
            my_fseek(g, 2, 0);
            my_fseek(g, -10, 1);
        },
        ::testing::ExitedWithCode(2), system_error_re("error incrementing current position 2 by -10 in file five.bin"));
}

TEST_F(MylibTest, SeekFromStartToTheCurrentPositionKeepsTheEndIndicator) {
    TrackedFile* f = open_five();
    char buffer[16];
    ASSERT_NE(my_fgets(buffer, sizeof buffer, f), nullptr);
    ASSERT_EQ(my_fgets(buffer, sizeof buffer, f), nullptr);
    ASSERT_NE(my_feof(f), 0);
    ASSERT_EQ(my_ftell(f), 5);
    EXPECT_EQ(my_fseek(f, 5, 0), 0);
    EXPECT_NE(my_feof(f), 0) << "a seek was made to where the stream already was";
    // A real seek clears the indicator.
    EXPECT_EQ(my_fseek(f, 0, 0), 0);
    EXPECT_EQ(my_feof(f), 0);
    ASSERT_EQ(my_fgets(buffer, sizeof buffer, f), buffer);
    ASSERT_EQ(my_fgets(buffer, sizeof buffer, f), nullptr);
    EXPECT_EQ(my_fseek(f, 0, 2), 0);
    EXPECT_EQ(my_feof(f), 0);
}

TEST_F(MylibTest, SeekFromEndAndPastTheEnd) {
    TrackedFile* f = open_five();
    EXPECT_EQ(my_fseek(f, 0, 2), 0);
    EXPECT_EQ(my_ftell(f), 5);
    EXPECT_EQ(my_fseek(f, -2, 2), 0);
    EXPECT_EQ(my_ftell(f), 3);
    EXPECT_EQ(my_fseek(f, 100, 0), 0);
    EXPECT_EQ(my_ftell(f), 100);
    EXPECT_EQ(my_fseek(f, 7, 2), 0);
    EXPECT_EQ(my_ftell(f), 12);
}

TEST_F(MylibTest, FailedSeeksAreSystemErrors) {
    EXPECT_EXIT(my_fseek(open_five(), -5, 0), ::testing::ExitedWithCode(2),
                system_error_re("error fseeking to -5 in file five.bin"));
    EXPECT_EXIT(my_fseek(open_five(), -100, 2), ::testing::ExitedWithCode(2),
                system_error_re("error fseeking -100 from end of file five.bin"));
}

// ===================== Text mode =====================

TEST_F(MylibTest, TextModeDropsCarriageReturnsAndEndsAtCtrlZ) {
    write_file("resp.txt", std::string("ab\r\ncd\r\n\re\rf\n\r\r\nlast") + "\x1a" + "never\r\nread\n");
    TrackedFile* f = my_fopen("resp.txt", "rt");
    ASSERT_NE(f, nullptr);
    char buffer[64];
    const char* expected[] = {"ab\n", "cd\n", "ef\n", "\n"};
    for (const char* line : expected) {
        ASSERT_EQ(my_fgets(buffer, sizeof buffer, f), buffer);
        EXPECT_STREQ(buffer, line);
    }
    EXPECT_EQ(my_feof(f), 0);
    // The last line has no line feed: Ctrl-Z ends it and the data.
    ASSERT_EQ(my_fgets(buffer, sizeof buffer, f), buffer);
    EXPECT_STREQ(buffer, "last");
    EXPECT_NE(my_feof(f), 0);
    EXPECT_EQ(my_fgets(buffer, sizeof buffer, f), nullptr);
    EXPECT_NE(my_feof(f), 0);
    EXPECT_EQ(my_fgets(buffer, sizeof buffer, f), nullptr);
}

TEST_F(MylibTest, TextModeEdgeCases) {
    char buffer[8];
    // Ctrl-Z first: no data at all.
    write_file("z.txt", std::string("\x1a") + "abc\n");
    TrackedFile* f = my_fopen("z.txt", "rt");
    EXPECT_EQ(my_fgets(buffer, sizeof buffer, f), nullptr);
    EXPECT_NE(my_feof(f), 0);
    my_fclose(f);

    // A long run of carriage returns is not the end of the data.
    write_file("cr.txt", std::string(20000, '\r') + "x\r\n");
    f = my_fopen("cr.txt", "rt");
    ASSERT_EQ(my_fgets(buffer, sizeof buffer, f), buffer);
    EXPECT_STREQ(buffer, "x\n");
    EXPECT_EQ(my_fgets(buffer, sizeof buffer, f), nullptr);
    my_fclose(f);

    // At most size - 1 bytes per call; "rb" keeps the carriage returns.
    write_file("long.txt", "abcdefghij\r\n");
    f = my_fopen("long.txt", "rt");
    ASSERT_EQ(my_fgets(buffer, 4, f), buffer);
    EXPECT_STREQ(buffer, "abc");
    my_fclose(f);
    f = my_fopen("long.txt", "rb");
    char whole[16];
    ASSERT_EQ(my_fgets(whole, sizeof whole, f), whole);
    EXPECT_STREQ(whole, "abcdefghij\r\n");
}

TEST_F(MylibTest, FgetsNullAfterAFailedReadIsNotTheEnd) {
    ASSERT_EQ(mkdir("adir", 0755), 0);
    TrackedFile* f = my_fopen("adir", "rt");
    if (f == nullptr) GTEST_SKIP() << "this host does not open a directory for reading";
    char buffer[8];
    EXPECT_EQ(my_fgets(buffer, sizeof buffer, f), nullptr);
    EXPECT_EQ(my_feof(f), 0);
}

// ===================== Memory =====================

TEST_F(MylibTest, BlocksCopiesAndNull) {
    char* empty = my_strdup("");
    ASSERT_NE(empty, nullptr);
    EXPECT_EQ(empty[0], '\0');
    my_free(empty);
    char* copy = my_strdup("lump");
    EXPECT_STREQ(copy, "lump");
    copy = static_cast<char*>(my_realloc(copy, 100000));
    EXPECT_STREQ(copy, "lump");
    my_free(copy);
    my_free(nullptr);
    void* zero = my_malloc(0);
    EXPECT_NE(zero, nullptr);
    my_free(zero);
}

TEST_F(MylibTest, ImpossibleAllocationsEndTheRunWithAReport) {
    const size_t huge = SIZE_MAX / 2;
    const std::string huge_text = std::to_string(huge);
    EXPECT_EXIT(my_malloc(huge), ::testing::ExitedWithCode(2), heap_report_re("error allocating " + huge_text + " bytes"));
    EXPECT_EXIT(
        {
            static void* block = my_malloc(16);  // still held while the report runs
            my_realloc(block, huge);
        },
        ::testing::ExitedWithCode(2), heap_report_re("error reallocating to " + huge_text + " bytes"));
}

TEST_F(MylibTest, ImpossibleContainerAllocationsEndTheSameWay) {
    // Within max_size, so the request reaches the heap.
    const size_t huge = static_cast<size_t>(PTRDIFF_MAX) / 2;
    const std::string message = "error allocating " + std::to_string(huge) + " bytes";
    EXPECT_EXIT(
        {
            std::vector<char> v;
            v.reserve(huge);
        },
        ::testing::ExitedWithCode(2), heap_report_re(message));
    EXPECT_EXIT(
        {
            std::string s;
            s.reserve(huge - 1);  // room for the terminator too
        },
        ::testing::ExitedWithCode(2), heap_report_re(message));
    EXPECT_EXIT(
        {
            char* volatile block = new char[huge];
            block[0] = 1;
            delete[] block;
        },
        ::testing::ExitedWithCode(2), heap_report_re(message));
}

// ===================== Outputs written beside their final name =====================

TEST_F(MylibTest, EarlierOutputIsReplacedOnlyOnCommit) {
    write_file("out.wad", "earlier");
    TrackedFile* f = my_fcreate("out.wad");
    ASSERT_NE(f, nullptr);
    EXPECT_STREQ(f->file_name, "out.wad");
    my_fwrite("brand new data", 14, 1, f);
    EXPECT_EQ(read_file("out.wad"), "earlier");
    // Unfinished, the output has no name where the host can make one so,
    // and a hidden one beside the final name elsewhere.
    std::vector<std::string> unfinished = dir_names(".");
    if (unit_support::HOST_MAKES_NAMELESS_FILES) {
        EXPECT_EQ(unfinished, strings({"five.bin", "out.wad"}));
    } else {
        ASSERT_EQ(unfinished.size(), 3u);
        EXPECT_EQ(unfinished[0].rfind(".out.wad.", 0), 0u) << unfinished[0];
    }
    my_fcommit(f);
    EXPECT_EQ(slot_of(f), -1);
    EXPECT_EQ(read_file("out.wad"), "brand new data");
    EXPECT_EQ(dir_names("."), strings({"five.bin", "out.wad"}));
}

TEST_F(MylibTest, ClosingAnUncommittedOutputDiscardsIt) {
    write_file("out.wad", "earlier");
    TrackedFile* f = my_fcreate("out.wad");
    my_fwrite("new", 3, 1, f);
    my_fclose(f);
    EXPECT_EQ(read_file("out.wad"), "earlier");
    EXPECT_EQ(dir_names("."), strings({"five.bin", "out.wad"}));
    // With no earlier file, nothing at all is left.
    f = my_fcreate("fresh.wad");
    my_fwrite("new", 3, 1, f);
    my_fclose(f);
    EXPECT_EQ(dir_names("."), strings({"five.bin", "out.wad"}));
}

TEST_F(MylibTest, EveryExitRemovesTheUnfinishedOutput) {
    struct Way {
        const char* name;
        int status;
        std::function<void()> leave;
    };
    const Way ways[] = {
        {"system_error", 2, [] { system_error("stop"); }},
        {"program_error", 3, [] { program_error("mylib", 1); }},
        {"fatal_error", 1, [] { fatal_error("stop"); }},
        {"short read", 2,
         [] {
             char buffer[12];
             my_fread(buffer, 12, 1, open_five());
         }},
        {"plain exit", 0, [] { exit(0); }},
    };
    const std::string earlier("earlier\0bytes\xff", 14);
    for (const Way& way : ways) {
        SCOPED_TRACE(way.name);
        write_file("out.wad", earlier);
        ChildEnd end = run_in_child([&] {
            TrackedFile* f = my_fcreate("out.wad");
            if (f == nullptr) _exit(100);
            my_fwrite("partial output", 14, 1, f);
            way.leave();
        });
        EXPECT_TRUE(exited_with(end, way.status)) << end.status << " " << end.err;
        EXPECT_EQ(read_file("out.wad"), earlier);
        EXPECT_EQ(dir_names("."), strings({"five.bin", "out.wad"}));
    }
}

// A FIFO could never be finished (the header is written last, at offset 0)
// and opening it would wait for a reader: it is refused unopened.
TEST_F(MylibTest, FifoIsRefusedWithoutWaitingForAReader) {
    ASSERT_EQ(mkfifo("pipe.wad", 0644), 0);
    errno = 0;
    TrackedFile* f = my_fcreate("pipe.wad");
    EXPECT_EQ(f, nullptr);
    EXPECT_EQ(errno, ESPIPE);
    struct stat info {};
    ASSERT_EQ(lstat("pipe.wad", &info), 0);
    EXPECT_TRUE(S_ISFIFO(info.st_mode));
    EXPECT_EQ(dir_names("."), strings({"five.bin", "pipe.wad"}));
}

TEST_F(MylibTest, DeviceIsWrittenInPlace) {
    TrackedFile* f = my_fcreate("/dev/null");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->pending, nullptr);
    my_fwrite("gone", 4, 1, f);
    my_fcommit(f);
    struct stat info {};
    ASSERT_EQ(stat("/dev/null", &info), 0);
    EXPECT_TRUE(S_ISCHR(info.st_mode));
}

TEST_F(MylibTest, FailedRenameIsASystemErrorAndLeavesNoHiddenFile) {
    ChildEnd end = run_in_child([] {
        TrackedFile* f = my_fcreate("out.wad");
        if (f == nullptr) _exit(100);
        my_fwrite("new", 3, 1, f);
        // The name now holds a non-empty directory, which no rename replaces.
        mkdir("out.wad", 0755);
        write_file("out.wad/keep", "kept");
        my_fcommit(f);
    });
    EXPECT_TRUE(exited_with(end, 2)) << end.status;
    EXPECT_TRUE(std::regex_match(end.err, std::regex(system_error_re("error renaming the finished output to out.wad"))))
        << end.err;
    EXPECT_EQ(dir_names("."), strings({"five.bin", "out.wad"}));
    EXPECT_EQ(read_file("out.wad/keep"), "kept");
}

}  // namespace
