// The make rule of --depfile (driver/driver.h): what the run read, noted as
// it reads it, written once the output is in place.
#include <set>
#include <string>
#include <vector>

#include "driver/driver.h"

namespace {

bool noting = false;
std::vector<std::string> read_paths;  // in the order first read
std::set<std::string> seen;

void note(const std::string& path) {
    if (noting && seen.insert(path).second) read_paths.push_back(path);
}

// PATH as make and ninja read a name in a rule: a blank, "#" and ":" after
// a "\", "$" doubled.
std::string escaped(const std::string& path) {
    std::string text;
    for (char c : path) {
        if (c == ' ' || c == '#' || c == ':') text += '\\';
        if (c == '$') text += '$';
        text += c;
    }
    return text;
}

}  // namespace

void depfile_begin() { noting = true; }

void depfile_note_file(const std::string& path) { note(path); }

void depfile_note_directory(const std::string& prefix) {
    // A prefix keeps its separator ("flats/"); the directory is named without it.
    std::string directory = prefix.empty() ? "." : prefix;
    if (directory.size() > 1 && (directory.back() == '/' || directory.back() == '\\')) directory.pop_back();
    note(directory);
}

void write_depfile(const char* depfile, const char* output) {
    std::string rule = escaped(output) + ":";
    for (const std::string& path : read_paths) rule += " \\\n " + escaped(path);
    rule += "\n";
    // An empty rule for each, as make would otherwise stop at one removed.
    for (const std::string& path : read_paths) rule += "\n" + escaped(path) + ":\n";
    TrackedFile* file = my_fcreate(depfile);
    if (file == nullptr) fatal_message("fatal error: cannot open dependency file %s.\n", depfile);
    my_fwrite(rule.data(), 1, rule.size(), file);
    my_fcommit(file);
    // Putting the output and this file in place changed their directories,
    // which may be among the prerequisites: the output is made newer.  An
    // output whose time the host will not set (a device) costs make no more
    // than a needless rebuild.
    (void)try_touch(output);
}
