// Fuzzes the copying of entries at scale: the input steers wad_image's
// random_merge (each choice takes four of its bytes, zeros once they run
// out), which lays out source WADs of up to a few MiB and whole files and
// markers around them; a run adds the specifiers as the program does, and
// the output must be byte for byte the WAD that merge_output works out from
// the files alone, with status 0 and the sources unchanged.
#include <cstdint>
#include <string>

#include "driver/driver.h"
#include "fuzz/child_run.h"
#include "tests/wad_image.h"

namespace {

constexpr const char* OUTPUT_NAME = "out.wad";
constexpr int EXIT_SETUP_FAILED = 121;

const wad_image::MergeRun* current = nullptr;

// The run as the program makes it, from the output's creation to its closing.
void add_specifiers() {
    WadWriter* writer = wad_create(OUTPUT_NAME);
    if (writer == nullptr) exit(EXIT_SETUP_FAILED);
    char entry_name[ENTRY_NAME_LENGTH] = {};
    std::string file_part;
    int warned = 0;
    for (const std::string& specifier : current->specifiers)
        warned |= add_specifier(writer, specifier.c_str(), entry_name, file_part);
    wad_close(writer, 0);
    exit(warned);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    child_run_init();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string input(reinterpret_cast<const char*>(data), size);
    wad_image::Choices choices = wad_image::input_choices(input);
    const wad_image::MergeRun run = wad_image::random_merge(choices);
    current = &run;
    ChildOutcome outcome = run_in_child(run.files, add_specifiers);
    if (!outcome.exited) child_fault("the run did not end through exit", outcome, input);
    if (outcome.status != 0 || !outcome.err.empty())
        child_fault(("exit status " + std::to_string(outcome.status) + ", expected 0 and no message").c_str(), outcome,
                    input);
    for (const auto& [path, bytes] : run.files)
        if (outcome.files.count(path) == 0 || outcome.files.at(path) != bytes)
            child_fault(("the source " + path + " was changed").c_str(), outcome, input);
    if (outcome.files.size() != run.files.size() + 1 || outcome.files.count(OUTPUT_NAME) == 0)
        child_fault("a complete run must leave the sources and out.wad alone", outcome, input);
    const std::string difference = wad_image::first_difference(outcome.files.at(OUTPUT_NAME), wad_image::merge_output(run));
    if (!difference.empty()) child_fault(("out.wad differs: " + difference).c_str(), outcome, input);
    return 0;
}

// As for the merge target: sanitizer reports end a child with a status no
// run of the program has, and the program's failed runs end without freeing.
extern "C" const char* __asan_default_options() { return "exitcode=86:detect_leaks=0:alloc_dealloc_mismatch=0:quarantine_size_mb=16"; }
extern "C" const char* __ubsan_default_options() { return "exitcode=86:halt_on_error=1:print_stacktrace=1"; }
