// Differential tests of copying, against the program as a user runs it:
// every byte of every entry of a merge must come out as the source holds
// it, whatever the layout.  Sources are larger than every buffer of the
// program, every byte of them is a function of its place, and the output
// that must result is worked out from the files alone (wad_image's
// merge_output).  Rows of fixed layouts come first, then random merges from
// a fixed seed (wad_image's random_merge, which fuzz/copy_fuzzer drives from
// its input too).
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "cli_support.h"

namespace {

using wad_image::MergeRun;
using wad_image::WadEntry;

// How a run stores its lumps: each copied, or with --share each of equal
// data once.
enum class Storing { COPIED, SHARED };

// The merge RUN gives exactly the output its files define, with status 0.
void expect_exact(const MergeRun& run, Storing storing = Storing::COPIED) {
    cli::Sandbox box;
    for (const auto& [path, bytes] : run.files) box.create(cli::file(path, bytes));
    std::vector<std::string> args{"out.wad"};
    if (storing == Storing::SHARED) args.insert(args.begin(), "--share");
    args.insert(args.end(), run.specifiers.begin(), run.specifiers.end());
    cli::RunResult result = box.run(args);
    ASSERT_EQ(result.status, 0) << run.name << "\n" << result.err;
    std::optional<std::string> out = box.read("out.wad");
    ASSERT_TRUE(out.has_value()) << run.name;
    std::string expected = wad_image::merge_output(run);
    if (storing == Storing::SHARED) expected = wad_image::shared_output(expected);
    EXPECT_EQ(wad_image::first_difference(*out, expected), "") << run.name;
}

// --- Fixed layouts: a source of SIZE bytes whose directory (at its end)
// lists ENTRIES, merged alone. ---

struct Layout {
    const char* title;
    size_t data;  // bytes between the header and the directory
    std::vector<std::pair<int32_t, int32_t>> entries;  // offset, size
};

void PrintTo(const Layout& layout, std::ostream* out) { *out << layout.title; }

MergeRun layout_run(const Layout& layout) {
    std::vector<WadEntry> entries;
    for (size_t i = 0; i < layout.entries.size(); ++i)
        entries.push_back({layout.entries[i].first, layout.entries[i].second, std::string(1, static_cast<char>('A' + i))});
    const int32_t dir_offset = static_cast<int32_t>(wad_image::HEADER_SIZE + layout.data);
    const size_t size = static_cast<size_t>(dir_offset) + wad_image::DIR_ENTRY_SIZE * entries.size();
    MergeRun run;
    run.name = layout.title;
    run.files.push_back({"src.wad", wad_image::layout_wad(size, dir_offset, entries, 7)});
    run.specifiers = {"src.wad"};
    return run;
}

const std::vector<Layout> LAYOUTS = {
    // The second entry lies inside the first, which is larger than a window.
    {"SecondInsideTheFirst", 3200000, {{1003520, 2116611}, {2940444, 2}}},
    // A byte, then a large entry, then one inside that one.
    {"ThirdInsideTheSecond", 3200000, {{15927, 1}, {53248, 970659}, {854378, 21581}}},
    // In order, later entries sharing the data of earlier ones, as
    // lump-sharing tools write them.
    {"SharedDataInOrder",
     1928000,
     {{12, 900000}, {12, 900000}, {900012, 64000}, {964012, 900000}, {964012, 900000}, {1864012, 64000},
      {964012, 900000}}},
    // Backwards: each entry before the one listed ahead of it.
    {"EntriesBackwards", 2500000, {{2000012, 500000}, {1500012, 500000}, {700012, 800000}, {12, 700000}}},
    // In file order from the output's own offsets within a page, so that the
    // kernel copies them and copies ahead; then a large entry two pages past
    // the last one's end, still at the output's offsets within a page, which
    // the bytes copied ahead must not serve.
    {"KernelCopiesThenAJumpOfWholePages",
     2800000,
     {{12, 300000}, {300012, 300000}, {600012, 300000}, {900012, 300000}, {1208204, 1500000}}},
    // Entries that start in the header and in the directory itself.
    {"IntoTheHeaderAndTheDirectory", 900000, {{0, 12}, {5, 900000}, {900012, 48}, {900020, 8}}},
};

class FixedLayout : public testing::TestWithParam<Layout> {};

TEST_P(FixedLayout, EveryEntryIsExact) { expect_exact(layout_run(GetParam())); }

TEST_P(FixedLayout, EveryEntryIsExactWithLumpsShared) { expect_exact(layout_run(GetParam()), Storing::SHARED); }

INSTANTIATE_TEST_SUITE_P(Copies, FixedLayout, testing::ValuesIn(LAYOUTS),
                         [](const testing::TestParamInfo<Layout>& info) { return std::string(info.param.title); });

// --- Random merges. ---

constexpr uint64_t RANDOM_MERGE_SEED = 0x19c0de;
constexpr int RANDOM_MERGES = 300;

class RandomMerge : public testing::TestWithParam<int> {};

TEST_P(RandomMerge, EveryEntryIsExact) {
    wad_image::Choices choices = wad_image::seeded_choices(RANDOM_MERGE_SEED + static_cast<uint64_t>(GetParam()));
    MergeRun run = wad_image::random_merge(choices);
    run.name = "random merge " + std::to_string(GetParam()) + " (" + run.name + ")";
    expect_exact(run);
}

INSTANTIATE_TEST_SUITE_P(Copies, RandomMerge, testing::Range(0, RANDOM_MERGES));

// The same merges with --share: the sources repeat entries, share data and
// come twice, so that many lumps are equal and are stored once.
constexpr int RANDOM_SHARED_MERGES = 100;

class RandomSharedMerge : public testing::TestWithParam<int> {};

TEST_P(RandomSharedMerge, EveryEntryIsExactAndEqualDataStoredOnce) {
    wad_image::Choices choices = wad_image::seeded_choices(RANDOM_MERGE_SEED + static_cast<uint64_t>(GetParam()));
    MergeRun run = wad_image::random_merge(choices);
    run.name = "random merge " + std::to_string(GetParam()) + " (" + run.name + ") with --share";
    expect_exact(run, Storing::SHARED);
}

INSTANTIATE_TEST_SUITE_P(Copies, RandomSharedMerge, testing::Range(0, RANDOM_SHARED_MERGES));

// --- Lumps nearly equal: --share compares every byte, past the first and
// last pages and past the pieces it compares at a time. ---

struct NearLumps {
    const char* title;
    size_t size;
    std::vector<size_t> changed;  // a byte changed in each copy after the first, by place
};

void PrintTo(const NearLumps& lumps, std::ostream* out) { *out << lumps.title; }

const std::vector<NearLumps> NEAR_LUMPS = {
    {"OneByteLumps", 1, {0}},
    {"DifferAtEitherEnd", 5000, {0, 4999}},
    {"DifferBetweenTheSampledEnds", 20000, {4096, 10000, 15903}},
    {"DifferPastTheFirstPieceCompared", 3000000, {65536, 65535, 2000000, 2999999 - 4096}},
};

class NearlyEqualLumps : public testing::TestWithParam<NearLumps> {};

// Each copy of a lump with one byte changed is stored, and an exact copy of
// each is shared with it.
TEST_P(NearlyEqualLumps, AreStoredEachAndTheirExactCopiesShared) {
    const NearLumps& lumps = GetParam();
    MergeRun run;
    run.name = lumps.title;
    const std::string first = wad_image::positional_bytes(lumps.size, 11);
    std::vector<std::string> copies = {first};
    for (size_t at : lumps.changed) {
        std::string copy = first;
        copy[at] = static_cast<char>(copy[at] ^ 0x5a);
        copies.push_back(copy);
    }
    for (size_t i = 0; i < copies.size(); ++i) {
        run.files.push_back({"l" + std::to_string(i) + ".lmp", copies[i]});
        run.specifiers.push_back("l" + std::to_string(i) + ".lmp");
    }
    for (size_t i = 0; i < copies.size(); ++i) run.specifiers.push_back("l" + std::to_string(i) + ".lmp@C" + std::to_string(i));
    expect_exact(run, Storing::SHARED);
}

INSTANTIATE_TEST_SUITE_P(Copies, NearlyEqualLumps, testing::ValuesIn(NEAR_LUMPS),
                         [](const testing::TestParamInfo<NearLumps>& info) { return std::string(info.param.title); });

}  // namespace
