// Fuzzes the merge of a WAD file: the input is written as src.wad and added
// to a new out.wad as a run does for the specifier "src.wad".  The outcome
// is checked against the one worked out here from the input bytes alone:
// - a complete out.wad whose entries are the source's (all 8 name bytes,
//   sizes, data, order), status 0;
// - or a stop with status 2 and one "system error: " line naming the read
//   or seek that failed, or with status 1 for an entry too large for the
//   format, and then no out.wad and no hidden unfinished output left.
// Inputs that are no WAD (under 12 bytes, or no "WAD" at bytes 1 to 3)
// become one entry SRC holding the whole file.
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "driver/driver.h"
#include "fuzz/child_run.h"
#include "tests/wad_image.h"

namespace {

using wad_image::DIR_ENTRY_SIZE;
using wad_image::get_le32;
using wad_image::HEADER_SIZE;
using wad_image::WadEntry;

constexpr const char* SOURCE_NAME = "src.wad";
constexpr const char* OUTPUT_NAME = "out.wad";
constexpr int EXIT_SETUP_FAILED = 121;

struct Expected {
    int status = 0;
    std::string out;          // standard output, exactly
    std::string error;        // status 2: the message after " -- "
    std::string data;         // status 0: the data bytes after the header
    std::vector<WadEntry> entries;
};

std::string read_error(long long count, long long size, long long at) {
    return "error reading " + std::to_string(count) + " " + std::to_string(size) + "-byte entries at " +
           std::to_string(at) + " from file " + SOURCE_NAME;
}

std::string seek_error(long long offset) {
    return "error fseeking to " + std::to_string(offset) + " in file " + SOURCE_NAME;
}

// What a run must do with SRC as its only specifier.
Expected expect(const std::string& src) {
    Expected e;
    const long long length = static_cast<long long>(src.size());
    if (length < HEADER_SIZE || src.compare(1, 3, "WAD") != 0) {
        e.out = std::string("adding file ") + SOURCE_NAME + " as entry SRC;\n";
        e.entries.push_back({HEADER_SIZE, static_cast<int32_t>(length), wad_image::name8("SRC")});
        e.data = src;
        return e;
    }
    const int32_t entry_count = get_le32(src, 4);
    const int32_t dir_offset = get_le32(src, 8);
    e.out = std::string("adding entries from WAD file ") + SOURCE_NAME + ":\n";
    if (dir_offset < 0) {
        e.status = 2;
        e.error = seek_error(dir_offset);
        return e;
    }
    long long position = dir_offset;
    long long out_position = HEADER_SIZE;
    for (int32_t done = 0; done < entry_count; ++done) {
        if (position + DIR_ENTRY_SIZE > length) {
            e.status = 2;
            e.error = read_error(1, DIR_ENTRY_SIZE, position);
            return e;
        }
        const int32_t offset = get_le32(src, static_cast<size_t>(position));
        const int32_t size = get_le32(src, static_cast<size_t>(position + 4));
        const std::string name = src.substr(static_cast<size_t>(position + 8), 8);
        position += DIR_ENTRY_SIZE;
        if (size != 0) {
            if (size > 0 && out_position + size > INT32_MAX) {
                e.status = 1;
                return e;
            }
            if (offset < 0) {
                e.status = 2;
                e.error = seek_error(offset);
                return e;
            }
            if (size > 0) {
                const long long piece = size <= COPY_SINGLE_MAX ? size : COPY_CHUNK_SIZE;
                long long at = offset;
                for (long long pieces = size / piece; pieces > 0; --pieces, at += piece) {
                    if (at + piece > length) {
                        e.status = 2;
                        e.error = read_error(1, piece, at);
                        return e;
                    }
                }
                const long long rest = size % piece;
                if (rest > 0 && at + rest > length) {
                    e.status = 2;
                    e.error = read_error(1, rest, at);
                    return e;
                }
                e.data += src.substr(static_cast<size_t>(offset), static_cast<size_t>(size));
            }
        }
        e.entries.push_back({static_cast<int32_t>(out_position), size, name});
        if (size > 0) out_position += size;
        e.out += "\t" + wad_image::name_text(name) + ";\n";
    }
    e.out += "added " + std::to_string(entry_count) + " entries from " + SOURCE_NAME + ";\n";
    return e;
}

// The merge as a run makes it, from the output's creation to its closing.
void merge_source() {
    WadWriter* writer = wad_create(OUTPUT_NAME);
    if (writer == nullptr) exit(EXIT_SETUP_FAILED);
    char entry_name[ENTRY_NAME_LENGTH] = {};
    if (add_matching_files(writer, SOURCE_NAME, ARG_FILE, entry_name)) my_printf("[a warning was reported]\n");
    wad_close(writer, 0);
}

bool only_source_left(const ChildOutcome& outcome) {
    return outcome.files.size() == 1 && outcome.files.count(SOURCE_NAME) == 1;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    child_run_init();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string src(reinterpret_cast<const char*>(data), size);
    ChildOutcome outcome = run_in_child({{SOURCE_NAME, src}}, merge_source);
    if (!outcome.exited) child_fault("the run did not end through exit", outcome, src);

    const Expected e = expect(src);
    if (outcome.status != e.status) {
        std::string what = "exit status " + std::to_string(outcome.status) + ", expected " + std::to_string(e.status);
        if (e.status == 2) what += " with \"" + e.error + "\"";
        child_fault(what.c_str(), outcome, src);
    }
    if (outcome.out != e.out)
        child_fault(("standard output differs; expected \"" + quoted(e.out) + "\"").c_str(), outcome, src);

    switch (e.status) {
        case 0: {
            if (!outcome.err.empty()) child_fault("a complete run wrote to standard error", outcome, src);
            if (outcome.files.size() != 2 || outcome.files.count(OUTPUT_NAME) != 1)
                child_fault("a complete run must leave exactly src.wad and out.wad", outcome, src);
            if (outcome.files.at(SOURCE_NAME) != src) child_fault("the source was changed", outcome, src);
            const std::string wad = wad_image::assemble_wad("PWAD", e.data, e.entries);
            const std::string& got = outcome.files.at(OUTPUT_NAME);
            if (got != wad) {
                size_t at = 0;
                while (at < got.size() && at < wad.size() && got[at] == wad[at]) ++at;
                std::string what = "out.wad differs from the source's entries at byte " + std::to_string(at) +
                                   " (" + std::to_string(got.size()) + " bytes, expected " +
                                   std::to_string(wad.size()) + ")";
                child_fault(what.c_str(), outcome, src);
            }
            break;
        }
        case 1: {
            // The refusal of an entry too large for the format names the
            // file and ends as every user-level stop does.
            const std::string& err = outcome.err;
            if (err.find(SOURCE_NAME) == std::string::npos || err.size() < 4 ||
                err.compare(err.size() - 4, 4, " !\n\n") != 0 || err.find('\n') != err.size() - 2)
                child_fault("the refusal of a too large entry is not one message naming src.wad", outcome, src);
            if (!only_source_left(outcome)) child_fault("a stopped run left files behind", outcome, src);
            break;
        }
        case 2: {
            const std::string& err = outcome.err;
            const std::string tail = " -- " + e.error + "\n";
            if (err.rfind("system error: ", 0) != 0 || err.size() < tail.size() ||
                err.compare(err.size() - tail.size(), tail.size(), tail) != 0 || err.find('\n') != err.size() - 1)
                child_fault(("standard error is not the one line \"system error: ... -- " + e.error + "\"").c_str(),
                            outcome, src);
            if (!only_source_left(outcome)) child_fault("a failed run left files behind", outcome, src);
            break;
        }
    }
    return 0;
}

// Sanitizer reports end a child with a status that no run of the program
// has.  The program ends its failed runs without freeing, by design.  It
// replaces the plain operator new and delete; the fuzzer's nothrow new then
// comes from the sanitizer and meets the program's delete, which is sound.
extern "C" const char* __asan_default_options() { return "exitcode=86:detect_leaks=0:alloc_dealloc_mismatch=0:quarantine_size_mb=16"; }
extern "C" const char* __ubsan_default_options() { return "exitcode=86:halt_on_error=1:print_stacktrace=1"; }
