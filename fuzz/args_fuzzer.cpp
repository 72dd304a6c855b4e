// Fuzzes the specifier grammar.  The input is cut at its NUL bytes into
// specifiers, parsed in turn with one entry-name buffer, as the driver does.
// Each result is checked against what the text itself says: the file part
// is everything before the first "@"; the flags tell a non-empty file part,
// wildcards in it, an "@", a non-empty name part and one longer than 8; the
// name buffer receives the first 8 name bytes NUL-padded, and only when there
// is an "@".  Buffers are allocated at their exact sizes, so a read or write
// past one is caught by the address sanitizer.  The printable form of a name
// and the name derived from a file name are checked the same way.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "driver/driver.h"

namespace {

constexpr unsigned char UNSET = 0xa5;  // bytes of the name buffer before any "@"

[[noreturn]] void fault(const char* what, const std::string& specifier) {
    fprintf(stderr, "\n*** %s\nspecifier (%zu bytes):", what, specifier.size());
    for (unsigned char c : specifier) fprintf(stderr, " %02x", c);
    fprintf(stderr, "\n");
    __builtin_trap();
}

std::string name_bytes(const char* name) { return std::string(name, ENTRY_NAME_LENGTH); }

void check_specifier(const std::string& specifier, char* entry_name, std::string& expected_name) {
    // Exactly the text and its NUL.
    std::unique_ptr<char[]> text(new char[specifier.size() + 1]);
    memcpy(text.get(), specifier.data(), specifier.size());
    text[specifier.size()] = '\0';

    std::string file_part = "left from before";
    const ArgFlags flags = parse_arg_spec(text.get(), entry_name, file_part);

    const size_t at = specifier.find('@');
    const std::string expected_file = specifier.substr(0, at);
    if (file_part != expected_file) fault("the file part is not the text before the first @", specifier);
    if (memcmp(text.get(), specifier.data(), specifier.size() + 1) != 0) fault("the specifier was changed", specifier);

    ArgFlags expected = 0;
    if (!expected_file.empty()) expected |= ARG_FILE;
    if (expected_file.find_first_of("*?") != std::string::npos) expected |= ARG_WILDCARD;
    if (at != std::string::npos) {
        const std::string name_part = specifier.substr(at + 1);
        expected |= ARG_AT;
        if (!name_part.empty()) expected |= ARG_ENTRY_NAME;
        if (name_part.size() > ENTRY_NAME_LENGTH) expected |= ARG_TRUNCATED;
        expected_name = name_part.substr(0, ENTRY_NAME_LENGTH);
        expected_name.resize(ENTRY_NAME_LENGTH, '\0');
    }
    if (flags != expected) fault("the flags do not describe the specifier", specifier);
    if (name_bytes(entry_name) != expected_name)
        fault(at == std::string::npos ? "the entry name changed without an @" : "the entry name is not the name part",
              specifier);

    // The printable form: the 8 bytes and a NUL, in a buffer of just 9.
    std::unique_ptr<char[]> printable(new char[ENTRY_NAME_TEXT_SIZE]);
    if (entry_name_to_str(entry_name, printable.get(), ENTRY_NAME_LENGTH) != printable.get())
        fault("entry_name_to_str returned another buffer", specifier);
    if (name_bytes(printable.get()) != expected_name || printable[ENTRY_NAME_LENGTH] != '\0')
        fault("the printable name is not the 8 bytes and a NUL", specifier);

    // A name derived from the text as a file name reads at most 8 bytes, so
    // the source holds no more than that (and its NUL when it is shorter).
    const size_t source_size = specifier.size() >= ENTRY_NAME_LENGTH ? ENTRY_NAME_LENGTH : specifier.size() + 1;
    std::unique_ptr<char[]> source(new char[source_size]);
    memcpy(source.get(), text.get(), source_size);
    std::unique_ptr<char[]> derived(new char[ENTRY_NAME_LENGTH]);
    memset(derived.get(), UNSET, ENTRY_NAME_LENGTH);
    if (make_entry_name(source.get(), derived.get(), ENTRY_NAME_LENGTH) != derived.get())
        fault("make_entry_name returned another buffer", specifier);
    std::string expected_derived;
    for (size_t i = 0; i < specifier.size() && i < ENTRY_NAME_LENGTH; ++i) {
        char c = specifier[i];
        if (c == '.') break;
        expected_derived += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
    }
    expected_derived.resize(ENTRY_NAME_LENGTH, '\0');
    if (name_bytes(derived.get()) != expected_derived)
        fault("the derived name is not the upper-cased text before the first dot", specifier);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string input(reinterpret_cast<const char*>(data), size);
    // The driver keeps one name buffer for the whole run.
    std::unique_ptr<char[]> entry_name(new char[ENTRY_NAME_LENGTH]);
    memset(entry_name.get(), UNSET, ENTRY_NAME_LENGTH);
    std::string expected_name(ENTRY_NAME_LENGTH, static_cast<char>(UNSET));
    size_t start = 0;
    for (;;) {
        size_t end = input.find('\0', start);
        check_specifier(input.substr(start, end == std::string::npos ? std::string::npos : end - start),
                        entry_name.get(), expected_name);
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return 0;
}

// The program replaces the plain operator new and delete; the fuzzer's
// nothrow new then comes from the sanitizer and meets the program's delete.
extern "C" const char* __asan_default_options() { return "alloc_dealloc_mismatch=0:quarantine_size_mb=16"; }
extern "C" const char* __ubsan_default_options() { return "halt_on_error=1:print_stacktrace=1"; }
