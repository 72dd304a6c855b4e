// Unit tests of the WAD archive: the output builder's byte layout, the WAD
// test, the copying of entry data and whole-file entries.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "mylib/mylib.h"
#include "unit_support.h"
#include "wad_image.h"
#include "wad/wad.h"

namespace {

using unit_support::dir_names;
using unit_support::read_file;
using unit_support::stderr_is;
using unit_support::system_error_re;
using unit_support::write_file;

// --- Small local helpers ---

// Bytes 0, 1, 2, ... each the low 8 bits of its offset times 7 plus 3, so a
// piece copied from the wrong place shows.
std::string pattern(size_t n) {
    // The factor 7 is odd, so the values go through all 256 bytes before they repeat: offset 0
    // gives 3, offset 36 gives 255, and offset 37 gives 262 & 0xff = 6. A shift by a multiple of
    // 256 therefore looks the same; noise() below serves the tests where any distance must show.
    std::string data(n, '\0');
    for (size_t i = 0; i < n; ++i) data[i] = static_cast<char>((i * 7 + 3) & 0xff);
    return data;
}

// The dump of the WAD in FILE, with every byte of each name.
std::string dump_file(const std::string& file) {
    // With ALL_BYTES, bytes after a NUL inside a name reach the comparison too; the default mode
    // would stop at the first NUL and hide them.
    return wad_image::dump_wad(read_file(file), wad_image::Names::ALL_BYTES);
}

// Value-initialising the entry fills the name with NULs, so a short name comes out padded. strnlen
// caps the copy at the field's length: a name that fills the field is stored without a terminator,
// and a name with a NUL inside cannot be built this way.
WadDirEntry entry_of(int32_t offset, int32_t size, const char* name) {
    WadDirEntry entry{};
    entry.offset = offset;
    entry.size = size;
    memcpy(entry.name, name, strnlen(name, ENTRY_NAME_LENGTH));
    return entry;
}

// Each test runs inside the directory that work_ enters, with a fresh src.bin of ten digits. Tests
// may leave files open or stop halfway at a failed ASSERT, because TearDown closes what is left.
class WadTest : public ::testing::Test {
protected:
    void SetUp() override {
        // In this style the child of a death test starts the test program anew and runs the test
        // from its beginning, SetUp included, up to the EXPECT_EXIT. Whatever stands before an
        // EXPECT_EXIT must therefore bear being run a second time.
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        // A fatal failure inside enter() ends SetUp here, so src.bin is not written into whatever
        // directory happens to be current.
        ASSERT_NO_FATAL_FAILURE(work_.enter("lf_wad"));
        my_closeall();
        // Each digit equals its own offset, so the expected data can be read off an entry: offset
        // 2 and size 3 must give "234".
        write_file("src.bin", "0123456789");
    }
    void TearDown() override {
        // Files are closed before the directory is left, since many tests never close src.bin
        // themselves.
        my_closeall();
        work_.leave();
    }
    unit_support::WorkDir work_;
};

// ===================== Byte layout of the output =====================

TEST_F(WadTest, RunWithoutEntriesIsATwelveByteHeader) {
    WadWriter* w = wad_create("out.wad");
    ASSERT_NE(w, nullptr);
    wad_close(w, 0);
    // The length 12 is given because the literal holds NULs; without it the string would end after
    // "PWAD". The directory offset is 12 even for a count of 0: an empty directory right behind
    // the header.
    EXPECT_EQ(read_file("out.wad"), std::string("PWAD\0\0\0\0\x0c\0\0\0", 12));
    // The listing also shows that the writer leaves no other file behind once it is closed.
    EXPECT_EQ(dir_names("."), (std::vector<std::string>{"out.wad", "src.bin"}));
}

TEST_F(WadTest, AnyNonZeroFlagWritesIwad) {
    // 0x100 has a low byte of zero, so it would count as 0 if the flag were narrowed to a byte; -1
    // covers the negative side.
    const std::pair<int, const char*> cases[] = {{0, "PWAD"}, {1, "IWAD"}, {73, "IWAD"}, {-1, "IWAD"}, {0x100, "IWAD"}};
    for (auto [flag, ident] : cases) {
        SCOPED_TRACE(flag);
        WadWriter* w = wad_create("out.wad");
        ASSERT_NE(w, nullptr);
        wad_add_entry(w, nullptr, entry_of(0, 0, "M"));
        wad_close(w, flag);
        EXPECT_EQ(dump_file("out.wad"), std::string(ident) + " count=1 dir=12\nM 12 0\n");
    }
}

TEST_F(WadTest, MarkersTakeTheOffsetWhereTheNextDataWouldBegin) {
    TrackedFile* src = my_fopen("src.bin", "rb");
    WadWriter* w = wad_create("out.wad");
    ASSERT_NE(w, nullptr);
    // The offset in the entry passed in is a place in the source, not in the output. The writer
    // works out the output's offset itself: A is passed 0 and lands at 12, B is passed 2 and lands
    // at 17.
    wad_add_entry(w, nullptr, entry_of(0, 0, "S_START"));
    wad_add_entry(w, src, entry_of(0, 5, "A"));
    wad_add_entry(w, nullptr, entry_of(0, 0, "MID"));
    wad_add_entry(w, src, entry_of(2, 3, "B"));
    wad_add_entry(w, nullptr, entry_of(0, 0, "S_END"));
    wad_close(w, 0);
    // Data: "01234" at 12, "234" at 17; the directory at 20.
    EXPECT_EQ(dump_file("out.wad"),
              "PWAD count=5 dir=20\n"
              "S_START 12 0\n"
              "A 12 5\n"
              "MID 17 0\n"
              "B 17 3\n"
              "S_END 20 0\n");
    // The source ranges 0 to 4 and 2 to 4 overlap, yet both are copied whole: "234" is stored
    // twice, since entries do not share data here.
    EXPECT_EQ(read_file("out.wad").substr(12, 8), "01234234");
}

TEST_F(WadTest, OnlyMarkersAllStandAtTwelve) {
    WadWriter* w = wad_create("out.wad");
    wad_add_entry(w, nullptr, entry_of(0, 0, "F_START"));
    wad_add_entry(w, nullptr, entry_of(0, 0, "F_END"));
    // A name of exactly 8 characters fills its field and leaves no room for a terminator.
    wad_add_entry(w, nullptr, entry_of(0, 0, "ABCDEFGH"));
    wad_close(w, 0);
    EXPECT_EQ(dump_file("out.wad"),
              "PWAD count=3 dir=12\n"
              "F_START 12 0\n"
              "F_END 12 0\n"
              "ABCDEFGH 12 0\n");
}

TEST_F(WadTest, NamesAreStoredByteForByteAndRepeatsAreKept) {
    TrackedFile* src = my_fopen("src.bin", "rb");
    WadWriter* w = wad_create("out.wad");
    WadDirEntry odd{};
    // memcpy puts in all 8 bytes because entry_of would stop at the first NUL and store just "ab".
    memcpy(odd.name, "ab\0XY\0\0\x80", 8);  // lower case, bytes after a NUL, a high byte
    wad_add_entry(w, nullptr, odd);
    // The source is read at 9 and then back at 0, so the data come out as "9" and "01", in the
    // order of the calls and not of the source.
    wad_add_entry(w, src, entry_of(9, 1, "TWICE"));
    wad_add_entry(w, src, entry_of(0, 2, "TWICE"));
    wad_close(w, 0);
    EXPECT_EQ(dump_file("out.wad"),
              "PWAD count=3 dir=15\n"
              "ab\\x00XY\\x00\\x00\\x80 12 0\n"
              "TWICE 12 1\n"
              "TWICE 13 2\n");
    EXPECT_EQ(read_file("out.wad").substr(12, 3), "901");
}

TEST_F(WadTest, EntriesWithoutDataAreRecordedWithoutCopying) {
    TrackedFile* src = my_fopen("src.bin", "rb");
    // Position 4 is neither the start nor the end of any range copied below, so finding it again
    // afterwards shows that wad_add_entry restores the source's position and did not merely happen
    // to stop there.
    my_fseek(src, 4, 0);
    WadWriter* w = wad_create("out.wad");
    wad_add_entry(w, src, entry_of(1, 2, "FIRST"));   // "12"
    wad_add_entry(w, src, entry_of(3, 0, "EMPTY"));   // a source, but no size
    wad_add_entry(w, nullptr, entry_of(3, 7, "NOSRC"));  // a size, but no source
    // The size goes into the directory as given, but the output's position does not move back by
    // 3: LAST still begins at 14. NOSRC differs, as without a source its size of 7 is recorded as
    // 0.
    wad_add_entry(w, src, entry_of(6, -3, "NEG"));    // negative: recorded, not copied
    wad_add_entry(w, src, entry_of(8, 2, "LAST"));    // "89"
    EXPECT_EQ(my_ftell(src), 4);
    wad_close(w, 0);
    EXPECT_EQ(dump_file("out.wad"),
              "PWAD count=5 dir=16\n"
              "FIRST 12 2\n"
              "EMPTY 14 0\n"
              "NOSRC 14 0\n"
              "NEG 14 -3\n"
              "LAST 14 2\n");
    EXPECT_EQ(read_file("out.wad").substr(12, 4), "1289");
}

TEST_F(WadTest, DirectoryGrowsPastEachStepWithEveryEntryIntact) {
    // A directory enlarged in steps of 50 would be just full at 50 entries, enlarged once at 51
    // and twice at 101. Entries added before an enlargement must survive it, so all of them are
    // compared.
    const int counts[] = {50, 51, 101};
    for (int n : counts) {
        SCOPED_TRACE(n);
        TrackedFile* src = my_fopen("src.bin", "rb");
        WadWriter* w = wad_create("out.wad");
        // Each entry has one byte of data, so entry i stands at 12 + i and the directory at 12 +
        // n: for 50 entries the last is at 61 and the directory at 62.
        std::string expected = "PWAD count=" + std::to_string(n) + " dir=" + std::to_string(12 + n) + "\n";
        for (int i = 0; i < n; ++i) {
            std::string name = std::string("E").append(std::to_string(i));
            wad_add_entry(w, src, entry_of(i % 10, 1, name.c_str()));
            expected += name + " " + std::to_string(12 + i) + " 1\n";
        }
        wad_close(w, 0);
        // The source stays open until the writer is closed, and is closed here because each round
        // opens it again.
        my_fclose(src);
        EXPECT_EQ(dump_file("out.wad"), expected);
        std::string data = read_file("out.wad");
        for (int i = 0; i < n; ++i) ASSERT_EQ(data[12 + i], '0' + i % 10) << i;
    }
}

TEST_F(WadTest, DirectoryIsNotCappedAtTheSixteenBitLimit) {
    const int n = 4051;
    WadWriter* w = wad_create("out.wad");
    // The temporary string lives until the end of the whole statement, and entry_of copies its
    // bytes, so the pointer from c_str() is good for as long as it is used.
    for (int i = 0; i < n; ++i) wad_add_entry(w, nullptr, entry_of(0, 0, std::string("M").append(std::to_string(i)).c_str()));
    wad_close(w, 0);
    std::string data = read_file("out.wad");
    // 12 + 16 x 4,051 = 64,828 bytes. The size is asserted first, and the number of entries before
    // the loop, so that the loop cannot index past the parsed entries.
    ASSERT_EQ(data.size(), 12u + 16u * n);
    wad_image::WadImage image = wad_image::parse_wad(data);
    EXPECT_EQ(image.entry_count, n);
    EXPECT_EQ(image.dir_offset, 12);
    ASSERT_EQ(image.entries.size(), static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) {
        const wad_image::WadEntry& entry = image.entries[static_cast<size_t>(i)];
        ASSERT_EQ(entry.offset, 12) << i;
        ASSERT_EQ(entry.size, 0) << i;
        // parse_wad keeps all 8 bytes of a name, so the expected one needs its padding as well:
        // "M4050" is followed by three NULs.
        ASSERT_EQ(entry.name, wad_image::name8("M" + std::to_string(i))) << i;
    }
}

TEST_F(WadTest, NullWriterDoesNothing) {
    TrackedFile* src = my_fopen("src.bin", "rb");
    wad_add_entry(nullptr, src, entry_of(0, 5, "A"));
    wad_add_file(nullptr, src, "x");
    wad_close(nullptr, 1);
    // A position still at 0 shows that the source was not read either, and the listing below that
    // no output was made.
    EXPECT_EQ(my_ftell(src), 0);
    EXPECT_EQ(dir_names("."), (std::vector<std::string>{"src.bin"}));
}

TEST_F(WadTest, EarlierOutputStaysUntilCloseAndSurvivesAFailedRun) {
    write_file("out.wad", "earlier wad");
    TrackedFile* src = my_fopen("src.bin", "rb");
    WadWriter* w = wad_create("out.wad");
    wad_add_entry(w, src, entry_of(0, 10, "DATA"));
    // The entry has already been added at this point, so the old contents show that the new WAD
    // takes the name out.wad no earlier than wad_close.
    EXPECT_EQ(read_file("out.wad"), "earlier wad");
    wad_close(w, 0);
    EXPECT_EQ(dump_file("out.wad"), "PWAD count=1 dir=22\nDATA 12 10\n");
    EXPECT_EQ(dir_names("."), (std::vector<std::string>{"out.wad", "src.bin"}));

    const std::string finished = read_file("out.wad");
    // The child exits inside the second wad_add_entry, so wad_close is not reached although the
    // first entry was copied whole. Exit code 100 keeps a failed wad_create apart from the
    // expected code 2.
    EXPECT_EXIT(
        {
            TrackedFile* source = my_fopen("src.bin", "rb");
            WadWriter* writer = wad_create("out.wad");
            if (writer == nullptr) std::_Exit(100);
            wad_add_entry(writer, source, entry_of(0, 4, "OK"));
            wad_add_entry(writer, source, entry_of(5, 6, "SHORT"));  // one byte beyond the end
            wad_close(writer, 0);
        },
        ::testing::ExitedWithCode(2),
        stderr_is(system_error_re("error reading 1 6-byte entries at 5 from file src.bin")));
    EXPECT_EQ(read_file("out.wad"), finished);
    // No partial output may remain beside the finished WAD after the failed run.
    EXPECT_EQ(dir_names("."), (std::vector<std::string>{"out.wad", "src.bin"}));
}

// ===================== Recognising a WAD =====================

TEST_F(WadTest, IsWadFileLooksAtBytesOneToThreeOfATwelveByteHeader) {
    // The rules the cases pin down: at least 12 bytes must be there, byte 0 may be anything, bytes
    // 1 to 3 must be upper-case "WAD", and the count and offset are not judged, so even eight 0xff
    // bytes pass.
    const std::pair<std::string, int> cases[] = {
        {std::string("PWAD\0\0\0\0\0\0\0", 11), 0},
        {std::string("PWAD\0\0\0\0\x0c\0\0\0", 12), 1},
        {std::string("IWAD\0\0\0\0\x0c\0\0\0", 12), 1},
        {std::string("XWAD\xff\xff\xff\xff\xff\xff\xff\xff", 12), 1},
        {std::string("\0WAD\0\0\0\0\0\0\0\0", 12), 1},
        {std::string("pwad\0\0\0\0\x0c\0\0\0", 12), 0},
        {std::string("PWA\0\0\0\0\0\x0c\0\0\0", 12), 0},
        {std::string("PWAd\0\0\0\0\x0c\0\0\0", 12), 0},
        {std::string("P\0AD\0\0\0\0\x0c\0\0\0", 12), 0},
        {std::string("PWAD") + std::string(100, 'x'), 1},
        {"", 0},
    };
    int index = 0;
    for (const auto& [content, expected] : cases) {
        SCOPED_TRACE(index++);
        write_file("t.bin", content);
        TrackedFile* f = my_fopen("t.bin", "rb");
        ASSERT_NE(f, nullptr);
        // The start at 3 shows that is_wad_file looks from the beginning of the file wherever it
        // stands, and leaves it at 0, also when the file is too short. Unlike copy_file_range, it
        // does not restore the position.
        my_fseek(f, 3, 0);
        EXPECT_EQ(is_wad_file(f), expected);
        EXPECT_EQ(my_ftell(f), 0);
        my_fclose(f);
    }
    EXPECT_EQ(is_wad_file(nullptr), 0);
}

// ===================== Copying =====================

TEST_F(WadTest, CopyBytesMovesExactlyTheCountFromPositionToPosition) {
    const std::string data = pattern(2200000);
    write_file("big.bin", data);
    // Pieces: one whole piece up to 65,532; above it 49,152-byte pieces and
    // a rest; large copies may also go through the kernel.
    const int32_t counts[] = {1, 65532, 65533, 98304, 98305, 2100000};
    for (int32_t count : counts) {
        SCOPED_TRACE(count);
        TrackedFile* src = my_fopen("big.bin", "rb");
        TrackedFile* dst = my_fopen("dst.bin", "wb");
        // The source starts at 7 and the output at 4, so a copy that mixed up the two positions,
        // or began at 0, would not match.
        my_fseek(src, 7, 0);
        my_fwrite("head", 4, 1, dst);
        EXPECT_EQ(copy_bytes(src, dst, count), count);
        EXPECT_EQ(my_ftell(src), 7 + count);
        EXPECT_EQ(my_ftell(dst), 4 + count);
        my_fwrite("tail", 4, 1, dst);
        my_fclose(dst);
        my_fclose(src);
        std::string got = read_file("dst.bin");
        ASSERT_EQ(got.size(), 8u + static_cast<size_t>(count));
        // Comparing inside EXPECT_TRUE keeps a failure from printing megabytes of data; the size
        // was asserted just before.
        EXPECT_TRUE(got == "head" + data.substr(7, static_cast<size_t>(count)) + "tail");
    }
}

// Bytes with no period, so that a piece moved by any distance shows.
std::string noise(size_t n, unsigned seed) {
    // The standard fixes the sequence of mt19937 for a given seed, so a failure comes back with
    // the same bytes on the next run.
    std::mt19937 rng(seed);
    std::string data(n, '\0');
    for (char& c : data) c = static_cast<char>(rng() & 0xff);
    return data;
}

TEST_F(WadTest, CopiesLandExactlyWhateverTheOffsetsOfSourceAndOutput) {
    // The output is written in whole pages, so the offsets within a line and
    // a page, and writes that fill the buffer between copies, are what
    // matters.
    const std::string data = noise(4 * 1024 * 1024, 12);
    write_file("big.bin", data);
    struct Offsets {
        size_t source;  // where the copies start in the source
        size_t prefix;  // bytes written to the output before them
    };
    // Several cases sit around a 4,096-byte page: 4,095 is its last byte, 4,084 is 12 short of it,
    // and 4,108 is 12 past it. 1,048,575 is one byte below 1 MiB and 2,097,152 is exactly 2 MiB.
    const Offsets cases[] = {{0, 12}, {0, 0}, {1, 0}, {12, 12}, {63, 1}, {64, 12}, {4095, 4084},
                             {4108, 4096}, {7, 1048575}, {0, 1500001}, {100, 2097152}};
    for (const Offsets& c : cases) {
        SCOPED_TRACE(std::to_string(c.source) + " into " + std::to_string(c.prefix));
        // The prefix has another seed than the source, so its bytes cannot pass for copied ones.
        const std::string prefix = noise(c.prefix, 7);
        TrackedFile* src = my_fopen("big.bin", "rb");
        TrackedFile* dst = my_fopen("dst.bin", "wb");
        my_fwrite(prefix.data(), 1, prefix.size(), dst);
        my_fseek(src, static_cast<long>(c.source), 0);
        std::string expected = prefix;
        size_t at = c.source;
        // One large copy, then a run of small ones that go on from it, as a
        // WAD's entries do, with a record written between two of them.
        EXPECT_EQ(copy_bytes(src, dst, 1200000), 1200000);
        expected += data.substr(at, 1200000);
        at += 1200000;
        // The source is not positioned again: each copy must leave it right behind the bytes it
        // took. Sizes growing by one make each copy start at a new offset within a page. The 100
        // copies add 105,050 bytes, well inside the 4 MiB source.
        for (int32_t size = 1001; size < 1101; ++size) {
            EXPECT_EQ(copy_bytes(src, dst, size), size);
            expected += data.substr(at, static_cast<size_t>(size));
            at += static_cast<size_t>(size);
            if (size == 1050) {
                // These three bytes go to the output alone, so from here on source and output
                // stand three bytes further apart than before.
                my_fwrite("rec", 3, 1, dst);
                expected += "rec";
            }
        }
        my_fwrite("tail", 4, 1, dst);
        // Going back to overwrite the start, as a header is filled in last, must neither lose
        // bytes still waiting in the buffer nor disturb the copied ones. With a prefix of 0,
        // "HEAD" replaces the first four bytes of the copied data.
        my_fseek(dst, 0, 0);
        my_fwrite("HEAD", 4, 1, dst);
        expected.replace(0, std::min<size_t>(4, expected.size()), "HEAD");
        my_fclose(dst);
        my_fclose(src);
        std::string got = read_file("dst.bin");
        ASSERT_EQ(got.size(), expected.size() + 4);
        EXPECT_TRUE(got == expected + "tail");
    }
}

TEST_F(WadTest, CopiesLandExactlyWhereverTheSourceStandsFromTheBuffer) {
    // A read whose bytes would land a few bytes past their place in the
    // source's pages is made further on and moved down.  Each copy here
    // starts one byte further into the source and 200 bytes further into the
    // output, so over 4,096 copies the two meet at every distance within a
    // page, wherever the buffer lies; 6,000 take the output past one buffer.
    const std::string data = noise(8000, 3);
    write_file("src.bin", data);
    TrackedFile* src = my_fopen("src.bin", "rb");
    TrackedFile* dst = my_fopen("dst.bin", "wb");
    std::string expected;
    // Copy i reads at i and writes at 200 x i, so the two are 199 x i apart. 199 is odd and shares
    // no factor with 4,096, so any 4,096 copies in a row meet each distance within a page once.
    // The last copy ends at 6,199, inside the 8,000 bytes, and the output reaches 1,200,000.
    for (size_t start = 0; start < 6000; ++start) {
        my_fseek(src, static_cast<long>(start), 0);
        EXPECT_EQ(copy_bytes(src, dst, 200), 200);
        expected += data.substr(start, 200);
    }
    my_fclose(dst);
    my_fclose(src);
    std::string got = read_file("dst.bin");
    ASSERT_EQ(got.size(), expected.size());
    EXPECT_TRUE(got == expected);
}

TEST_F(WadTest, CopyBytesOfNothingOrLessTouchesNoFile) {
    // A read or write on a null record would be an internal failure.
    EXPECT_EQ(copy_bytes(nullptr, nullptr, 0), 0);
    // A negative count comes back unchanged rather than as 0. INT32_MIN is tried as well because
    // its negation does not fit in an int32_t.
    EXPECT_EQ(copy_bytes(nullptr, nullptr, -5), -5);
    EXPECT_EQ(copy_bytes(nullptr, nullptr, INT32_MIN), INT32_MIN);
}

// One row drives three tests, through copy_bytes, copy_file_range and wad_add_entry. For the child
// to fail, source_size must be less than offset + count. The name becomes part of the test's name,
// so it must be unique and hold just letters, digits or underscores.
struct ShortCopy {
    const char* name;
    int32_t offset;        // where the range starts in the source
    int32_t count;
    size_t source_size;
    const char* message;   // the failing piece
};

// Which piece fails shows the piece sizes: the first piece that cannot be
// read whole names its size and the position before it.
const ShortCopy short_copies[] = {
    {"RestAfterFirstChunk", 0, 65533, 60000, "error reading 1 16381-byte entries at 49152 from file src.bin"},
    {"FirstChunk", 0, 65533, 40000, "error reading 1 49152-byte entries at 0 from file src.bin"},
    {"SinglePiece", 0, 65532, 65531, "error reading 1 65532-byte entries at 0 from file src.bin"},
    {"SecondOfTwoChunks", 0, 98304, 60000, "error reading 1 49152-byte entries at 49152 from file src.bin"},
    {"OneByteFromEmpty", 0, 1, 0, "error reading 1 1-byte entries at 0 from file src.bin"},
    {"RestFromAnOffset", 100, 65533, 60000, "error reading 1 16381-byte entries at 49252 from file src.bin"},
    // 40 chunks and a rest; the 31st chunk, at 30 x 49,152, is the first short one.
    {"ThirtyFirstOfManyChunks", 0, 2000000, 1500000, "error reading 1 49152-byte entries at 1474560 from file src.bin"},
};

// Example, RestAfterFirstChunk: 65,533 is one above the single-piece limit, so 49,152 bytes are
// read first; of the 60,000-byte source 10,848 are left, too few for the rest of 16,381, and the
// message names that rest at 49,152. The same message from all three tests shows that the three
// ways of copying split the range alike.
class WadShortCopyTest : public WadTest, public ::testing::WithParamInterface<ShortCopy> {};

TEST_P(WadShortCopyTest, CopyBytesReportsTheFirstShortPiece) {
    const ShortCopy& c = GetParam();
    write_file("src.bin", pattern(c.source_size));
    EXPECT_EXIT(
        {
            TrackedFile* src = my_fopen("src.bin", "rb");
            TrackedFile* dst = my_fopen("dst.bin", "wb");
            my_fseek(src, c.offset, 0);
            copy_bytes(src, dst, c.count);
        },
        ::testing::ExitedWithCode(2), stderr_is(system_error_re(c.message)));
}

// The source is not positioned first here: the offset travels in the entry, and copy_file_range
// must go there itself.
TEST_P(WadShortCopyTest, CopyFileRangeReportsTheFirstShortPiece) {
    const ShortCopy& c = GetParam();
    write_file("src.bin", pattern(c.source_size));
    EXPECT_EXIT(
        {
            TrackedFile* src = my_fopen("src.bin", "rb");
            TrackedFile* dst = my_fopen("dst.bin", "wb");
            copy_file_range(dst, src, entry_of(c.offset, c.count, "X"));
        },
        ::testing::ExitedWithCode(2), stderr_is(system_error_re(c.message)));
}

// The error ends the child during wad_add_entry, so the data are read at that call and not put off
// until wad_close.
TEST_P(WadShortCopyTest, AddEntryReportsTheFirstShortPiece) {
    const ShortCopy& c = GetParam();
    write_file("src.bin", pattern(c.source_size));
    EXPECT_EXIT(
        {
            TrackedFile* src = my_fopen("src.bin", "rb");
            WadWriter* w = wad_create("out.wad");
            wad_add_entry(w, src, entry_of(c.offset, c.count, "X"));
        },
        ::testing::ExitedWithCode(2), stderr_is(system_error_re(c.message)));
}

// The last argument names each case after its row, so a failure shows "FirstChunk" and not an
// index.
INSTANTIATE_TEST_SUITE_P(Pieces, WadShortCopyTest, ::testing::ValuesIn(short_copies),
                         [](const ::testing::TestParamInfo<ShortCopy>& info) { return std::string(info.param.name); });

TEST_F(WadTest, CopyFileRangePutsTheSourceBackWhereItWas) {
    const std::string data = pattern(2200000);
    write_file("big.bin", data);
    struct Range {
        int32_t offset, size;
    };
    // The ranges lie after and before the source's position of 37, and cover one piece, a piece
    // with a rest, and many pieces. None starts or ends at 37, so a position of 37 afterwards can
    // come only from being put back.
    const Range ranges[] = {{50, 20}, {0, 1}, {1000, 65533}, {12345, 2000000}};
    for (const Range& r : ranges) {
        SCOPED_TRACE(r.size);
        TrackedFile* src = my_fopen("big.bin", "rb");
        TrackedFile* dst = my_fopen("dst.bin", "wb");
        my_fseek(src, 37, 0);
        copy_file_range(dst, src, entry_of(r.offset, r.size, "X"));
        EXPECT_EQ(my_ftell(src), 37);
        char next;
        // my_ftell alone could report a position that the next read does not follow. Reading a
        // byte checks both: offset 37 of the pattern holds 6, while offset 36 holds 255.
        my_fread(&next, 1, 1, src);
        EXPECT_EQ(next, data[37]);
        my_fclose(dst);
        my_fclose(src);
        EXPECT_TRUE(read_file("dst.bin") == data.substr(static_cast<size_t>(r.offset), static_cast<size_t>(r.size)));
    }
}

TEST_F(WadTest, CopyFileRangeWithNothingToCopyLeavesBothFiles) {
    TrackedFile* src = my_fopen("src.bin", "rb");
    TrackedFile* dst = my_fopen("dst.bin", "wb");
    my_fseek(src, 3, 0);
    // The four calls are a size of 0, a negative size, no output and no source; each must return
    // before it moves or writes anything.
    copy_file_range(dst, src, entry_of(5, 0, "X"));
    copy_file_range(dst, src, entry_of(5, -4, "X"));
    copy_file_range(nullptr, src, entry_of(5, 2, "X"));
    copy_file_range(dst, nullptr, entry_of(5, 2, "X"));
    EXPECT_EQ(my_ftell(src), 3);
    EXPECT_EQ(my_ftell(dst), 0);
    my_fclose(dst);
    EXPECT_EQ(read_file("dst.bin"), "");
}

TEST_F(WadTest, LargeEntriesLandWholeInTheOutput) {
    const std::string data = pattern(2200000);
    write_file("big.bin", data);
    TrackedFile* src = my_fopen("big.bin", "rb");
    WadWriter* w = wad_create("out.wad");
    // The entries take their data from 3, 50,000 and 1, so the source goes forward and back. The
    // output's offsets simply add up: 12 + 5 = 17, 17 + 2,000,000 = 2,000,017, and 65,533 more
    // gives the directory's 2,065,550.
    wad_add_entry(w, src, entry_of(3, 5, "SMALL"));
    wad_add_entry(w, src, entry_of(50000, 2000000, "LARGE"));
    wad_add_entry(w, src, entry_of(1, 65533, "MIDDLE"));
    wad_close(w, 0);
    EXPECT_EQ(dump_file("out.wad"),
              "PWAD count=3 dir=2065550\n"
              "SMALL 12 5\n"
              "LARGE 17 2000000\n"
              "MIDDLE 2000017 65533\n");
    std::string out = read_file("out.wad");
    EXPECT_TRUE(out.substr(12, 5) == data.substr(3, 5));
    EXPECT_TRUE(out.substr(17, 2000000) == data.substr(50000, 2000000));
    EXPECT_TRUE(out.substr(2000017, 65533) == data.substr(1, 65533));
}

// ===================== Entry names and whole files =====================

TEST_F(WadTest, MakeEntryNameUpperCasesAndCutsAtTheFirstDot) {
    // The characters ` and { stand right next to a and z, and @ and [ next to A and Z, so a range
    // off by one would change them. A name that starts with a dot, like an empty one, gives eight
    // NULs.
    const std::pair<std::string, std::string> cases[] = {
        {"e1m1.wad", std::string("E1M1\0\0\0\0", 8)},
        {"my.lmp", std::string("MY\0\0\0\0\0\0", 8)},
        {"demo1", std::string("DEMO1\0\0\0", 8)},
        {"abcdefghijkl", "ABCDEFGH"},
        {"abcdefgh", "ABCDEFGH"},
        {".x", std::string(8, '\0')},
        {"", std::string(8, '\0')},
        {"a.b.c", std::string("A\0\0\0\0\0\0\0", 8)},
        {"Ab_1-9~", std::string("AB_1-9~\0", 8)},
        {"\xe4\xf6z{`@[", std::string("\xe4\xf6Z{`@[\0", 8)},  // only a to z fold
        {"\xff\x80zZ.lmp", std::string("\xff\x80ZZ\0\0\0\0", 8)},
    };
    for (const auto& [source, expected] : cases) {
        SCOPED_TRACE(source);
        // The source gets exactly its characters, with a terminator only when
        // it is shorter than 8: nothing past 8 characters may be read.
        size_t stored = source.size() < 8 ? source.size() + 1 : source.size();
        // An array of exactly this size lets a memory checker catch a read of even one byte too
        // many.
        char* exact = new char[stored];
        memcpy(exact, source.c_str(), stored);
        char dest[9];
        // The filler shows two things: that the padding is really written as NULs and not left as
        // it was, and that byte 8 is not touched.
        memset(dest, '#', sizeof dest);
        EXPECT_EQ(make_entry_name(exact, dest, 8), dest);
        EXPECT_EQ(std::string(dest, 8), expected);
        EXPECT_EQ(dest[8], '#') << "written past the name";
        delete[] exact;
    }
    char dest[6];
    memset(dest, '#', sizeof dest);
    // The width comes from the argument and is not fixed at 8: with 4, "ab" gets two NULs and the
    // last two bytes keep their filler.
    make_entry_name("ab", dest, 4);
    EXPECT_EQ(std::string(dest, 6), std::string("AB\0\0##", 6));
}

TEST_F(WadTest, WholeFileBecomesOneEntryAndTheFileIsLeftAtItsEnd) {
    write_file("empty.bin", "");
    TrackedFile* lump = my_fopen("src.bin", "rb");
    TrackedFile* empty = my_fopen("empty.bin", "rb");
    WadWriter* w = wad_create("out.wad");
    wad_add_file(w, lump, "de.mo");
    EXPECT_EQ(my_ftell(lump), 10);
    // The file stands at its end from the call before, yet all 10 bytes are copied again, so
    // wad_add_file goes back to the start itself.
    wad_add_file(w, lump, "demo1");  // the same file again: a second copy
    EXPECT_EQ(my_ftell(lump), 10);
    wad_add_file(w, empty, "empty.bin");
    EXPECT_EQ(my_ftell(empty), 0);
    char* exact = new char[8];
    memcpy(exact, "abcdefgh", 8);  // no terminator
    wad_add_file(w, lump, exact);
    // The name is freed before wad_close writes the directory, so the writer must have taken its
    // own copy during wad_add_file.
    delete[] exact;
    // A null file adds nothing, hence the count of 4. This differs from wad_add_entry, where a
    // null source gives an entry without data.
    wad_add_file(w, nullptr, "none");
    wad_close(w, 0);
    EXPECT_EQ(dump_file("out.wad"),
              "PWAD count=4 dir=42\n"
              "DE 12 10\n"
              "DEMO1 22 10\n"
              "EMPTY 32 0\n"
              "ABCDEFGH 32 10\n");
    EXPECT_EQ(read_file("out.wad").substr(12, 30), "012345678901234567890123456789");
}

// ===================== Sizes the format cannot hold =====================

TEST_F(WadTest, InputSizeAboveTheFormatsLimitIsRefused) {
    // 2,147,483,648 is 2^31, one more than a signed 4-byte field can hold. The patterns ask for
    // the file's name and the ending of the message and leave the rest of its wording free.
    EXPECT_EXIT(wad_check_input_size("big.bin", 2147483648LL), ::testing::ExitedWithCode(1),
                stderr_is("[^\n]*big\\.bin[^\n]* !\n\n"));
    // The low 32 bits of 2^40 are all zero, so a size narrowed to 32 bits before the test would
    // pass as 0.
    EXPECT_EXIT(wad_check_input_size("huge.lmp", 1LL << 40), ::testing::ExitedWithCode(1),
                stderr_is("[^\n]*huge\\.lmp[^\n]* !\n\n"));
    // Exit code 42 is reached only when both calls return, so the largest size that fits,
    // 2,147,483,647, and 0 are both accepted without a message.
    EXPECT_EXIT(
        {
            wad_check_input_size("edge.bin", 2147483647LL);
            wad_check_input_size("zero.bin", 0);
            exit(42);
        },
        ::testing::ExitedWithCode(42), stderr_is(""));
}

TEST_F(WadTest, TooLargeWholeFileIsRefusedBeforeCopyingAndTheOutputLeftAlone) {
    // A sparse file: its size costs no room.
    write_file("sparse.bin", "");
    // The file is extended to 2^31 bytes, one more than the largest size an entry can hold.
    std::filesystem::resize_file("sparse.bin", 2147483648LL);
    write_file("out.wad", "earlier wad");
    EXPECT_EXIT(
        {
            TrackedFile* f = my_fopen("sparse.bin", "rb");
            WadWriter* w = wad_create("out.wad");
            if (f == nullptr || w == nullptr) std::_Exit(100);
            wad_add_file(w, f, "sparse.bin");
        },
        ::testing::ExitedWithCode(1), stderr_is("[^\n]*sparse\\.bin[^\n]* !\n\n"));
    EXPECT_EQ(read_file("out.wad"), "earlier wad");
    EXPECT_EQ(dir_names("."), (std::vector<std::string>{"out.wad", "sparse.bin", "src.bin"}));
}

TEST_F(WadTest, EntryCarryingTheOutputPastTheLastOffsetIsRefusedBeforeCopying) {
    // 12 + 2,147,483,636 would put the end of the data at 2^31.
    write_file("out.wad", "earlier wad");
    // The source holds just 10 bytes, so a copy that had begun would end with code 2 and a read
    // error. Code 1 shows that the limit is tested first. The message names the source file, not
    // the entry.
    EXPECT_EXIT(
        {
            TrackedFile* src = my_fopen("src.bin", "rb");
            WadWriter* w = wad_create("out.wad");
            if (src == nullptr || w == nullptr) std::_Exit(100);
            wad_add_entry(w, src, entry_of(0, 2147483636, "BIG"));
        },
        ::testing::ExitedWithCode(1), stderr_is("[^\n]*src\\.bin[^\n]* !\n\n"));
    EXPECT_EQ(read_file("out.wad"), "earlier wad");
    EXPECT_EQ(dir_names("."), (std::vector<std::string>{"out.wad", "src.bin"}));
}

TEST_F(WadTest, EntryEndingExactlyAtTheLastOffsetIsCopied) {
    // 12 + 2,147,483,635 = 2^31 - 1 fits; the 10-byte source then runs short
    // on the first chunk, which shows that copying began.
    EXPECT_EXIT(
        {
            TrackedFile* src = my_fopen("src.bin", "rb");
            WadWriter* w = wad_create("out.wad");
            wad_add_entry(w, src, entry_of(0, 2147483635, "EDGE"));
        },
        ::testing::ExitedWithCode(2),
        stderr_is(system_error_re("error reading 1 49152-byte entries at 0 from file src.bin")));
}

}  // namespace
