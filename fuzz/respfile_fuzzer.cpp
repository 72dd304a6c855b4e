// Fuzzes the reading of a response file: the input is written as the file
// and read through the driver's own next_arg, in a child, until it hands out
// no more specifiers.  They must be the lines worked out here from the bytes:
// a UTF-8 byte-order mark skipped and a UTF-16 one making the rest UTF-16
// (an unpaired surrogate read as U+FFFD, a last odd byte dropped), then
// every carriage return dropped, the data ended at the first Ctrl-Z, lines
// split at line feeds, a last line without one kept, nothing at all for no
// data, and each text cut at its first NUL as the C string it is.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "driver/driver.h"
#include "fuzz/child_run.h"

namespace {

constexpr const char* RESPONSE_NAME = "resp.txt";
constexpr char CTRL_Z = 0x1a;
constexpr char CARRIAGE_RETURN = 0x0d;
constexpr int EXIT_SLOT_LEFT = 123;

void append_utf8(std::string& out, uint32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xc0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3f));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xe0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3f));
        out += static_cast<char>(0x80 | (c & 0x3f));
    } else {
        out += static_cast<char>(0xf0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3f));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3f));
        out += static_cast<char>(0x80 | (c & 0x3f));
    }
}

// The characters of the UTF-16 BYTES, as UTF-8.
std::string from_utf16(const std::string& bytes, bool little_endian) {
    auto unit = [&](size_t at) {
        uint32_t a = static_cast<unsigned char>(bytes[at]), b = static_cast<unsigned char>(bytes[at + 1]);
        return little_endian ? a | (b << 8) : (a << 8) | b;
    };
    std::string out;
    for (size_t at = 0; at + 2 <= bytes.size();) {
        uint32_t c = unit(at);
        at += 2;
        if (c >= 0xd800 && c < 0xdc00 && at + 2 <= bytes.size() && unit(at) >= 0xdc00 && unit(at) < 0xe000) {
            c = 0x10000 + ((c - 0xd800) << 10) + (unit(at) - 0xdc00);
            at += 2;
        } else if (c >= 0xd800 && c < 0xe000) {
            c = 0xfffd;
        }
        append_utf8(out, c);
    }
    return out;
}

std::vector<std::string> expected_specifiers(const std::string& bytes) {
    std::string file = bytes;
    if (file.compare(0, 3, "\xef\xbb\xbf") == 0)
        file.erase(0, 3);
    else if (file.compare(0, 2, "\xff\xfe") == 0 || file.compare(0, 2, "\xfe\xff") == 0)
        file = from_utf16(file.substr(2), file[0] == '\xff');
    std::string text;
    for (char c : file) {
        if (c == CTRL_Z) break;
        if (c != CARRIAGE_RETURN) text += c;
    }
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        std::string line = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
        lines.push_back(line.substr(0, line.find('\0')));
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return lines;
}

// Hands out every specifier of the file, one a line on standard output (a
// specifier never holds a line feed), as a run reads them.
void read_specifiers() {
    open_response_file(RESPONSE_NAME);
    char* no_args[] = {nullptr};
    while (const char* specifier = next_arg(0, no_args)) my_printf("%s\n", specifier);
    // The file is closed once it is read to its end.
    for (TrackedFile* slot : my_file_slots)
        if (slot != nullptr) exit(EXIT_SLOT_LEFT);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    child_run_init();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string file(reinterpret_cast<const char*>(data), size);
    ChildOutcome outcome = run_in_child({{RESPONSE_NAME, file}}, read_specifiers);
    if (!outcome.exited) child_fault("reading the response file did not end through exit", outcome, file);
    if (outcome.status == EXIT_SLOT_LEFT) child_fault("the response file was left open", outcome, file);
    if (outcome.status != 0) child_fault("reading the response file failed", outcome, file);
    if (!outcome.err.empty()) child_fault("reading the response file wrote to standard error", outcome, file);

    std::string expected;
    for (const std::string& line : expected_specifiers(file)) expected += line + "\n";
    if (outcome.out != expected)
        child_fault(("the specifiers differ; expected \"" + quoted(expected) + "\"").c_str(), outcome, file);
    return 0;
}

// Sanitizer reports end a child with a status that no run of the program
// has.  The program ends its failed runs without freeing, by design.  It
// replaces the plain operator new and delete; the fuzzer's nothrow new then
// comes from the sanitizer and meets the program's delete, which is sound.
extern "C" const char* __asan_default_options() { return "exitcode=86:detect_leaks=0:alloc_dealloc_mismatch=0:quarantine_size_mb=16"; }
extern "C" const char* __ubsan_default_options() { return "exitcode=86:halt_on_error=1:print_stacktrace=1"; }
