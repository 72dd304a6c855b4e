// DOS's name rules, on fields of any length: the matching of a pattern and
// the key order in which the names a plain name matches stand together.
// Portable; nothing here fails.
#include <cstring>
#include <string>
#include <utility>

#include "host/host.h"
#include "host/host_core.h"

namespace {

char fold(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

bool match_field(const char* pattern, size_t pattern_length, const char* name, size_t name_length) {
    size_t n = 0;
    for (size_t p = 0; p < pattern_length; ++p) {
        if (pattern[p] == '*') return true;
        if (pattern[p] == '?') {
            if (n < name_length) ++n;
            continue;
        }
        if (n >= name_length || fold(pattern[p]) != fold(name[n])) return false;
        ++n;
    }
    return n == name_length;
}

// Splits at the last ".": [0, dot) is the base, (dot, end) the extension.
size_t field_split(const char* text, size_t length) {
    for (size_t at = length; at > 0; --at)
        if (text[at - 1] == '.') return at - 1;
    return length;
}

// The extension field of TEXT, whose base ends at DOT: empty without a ".".
std::pair<const char*, size_t> extension_field(const char* text, size_t length, size_t dot) {
    return dot < length ? std::pair(text + dot + 1, length - dot - 1) : std::pair(text + length, size_t{0});
}

}  // namespace

bool host_has_wildcard(const std::string& text) { return text.find_first_of("*?") != std::string::npos; }

HostKey host_key_of(const char* name) {
    size_t length = strlen(name);
    return {name, length, field_split(name, length)};
}

int host_key_compare(const char* a, const char* b) { return host_key_compare(host_key_of(a), host_key_of(b)); }

int host_key_compare(const HostKey& a_key, const HostKey& b_key) {
    const char *a = a_key.name, *b = b_key.name;
    size_t a_length = a_key.length, b_length = b_key.length;
    size_t a_dot = a_key.dot, b_dot = b_key.dot;
    auto field = [](const char* x, size_t x_length, const char* y, size_t y_length) {
        for (size_t i = 0; i < x_length && i < y_length; ++i) {
            unsigned char cx = static_cast<unsigned char>(fold(x[i])), cy = static_cast<unsigned char>(fold(y[i]));
            if (cx != cy) return cx < cy ? -1 : 1;
        }
        return x_length == y_length ? 0 : (x_length < y_length ? -1 : 1);
    };
    if (int order = field(a, a_dot, b, b_dot)) return order;
    auto [a_ext, a_ext_length] = extension_field(a, a_length, a_dot);
    auto [b_ext, b_ext_length] = extension_field(b, b_length, b_dot);
    return field(a_ext, a_ext_length, b_ext, b_ext_length);
}

bool host_dos_match(const char* pattern, const char* name) {
    size_t pattern_length = strlen(pattern), name_length = strlen(name);
    size_t pattern_dot = field_split(pattern, pattern_length);
    size_t name_dot = field_split(name, name_length);
    auto [pattern_ext, pattern_ext_length] = extension_field(pattern, pattern_length, pattern_dot);
    auto [name_ext, name_ext_length] = extension_field(name, name_length, name_dot);
    return match_field(pattern, pattern_dot, name, name_dot) &&
           match_field(pattern_ext, pattern_ext_length, name_ext, name_ext_length);
}

