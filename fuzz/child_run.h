// Runs program logic in a forked child, in a directory of its own.
//
// The program ends every failure with exit(), which inside the fuzzer would
// end the fuzzer itself; so each input is tried in a child.  The child's
// exit status, standard output and error and the files it leaves are handed
// back, and the coverage it gathered is copied into the fuzzer's counters so
// that the search is still guided by the program's code.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

struct ChildOutcome {
    bool exited = false;  // ended through exit() or by returning
    int status = -1;      // exit status when exited
    int signal = 0;       // the signal that ended it otherwise
    std::string out;      // what it wrote to standard output
    std::string err;      // what it wrote to standard error
    // Every name left in its directory, with the bytes of the regular files.
    std::map<std::string, std::string> files;
};

// Seconds a child may run before it is killed (and reported as a hang).
constexpr unsigned CHILD_TIME_LIMIT = 10;

// Sets up the shared coverage area; call once from LLVMFuzzerInitialize.
void child_run_init();

// Writes FILES (name, bytes) into a fresh directory, runs BODY there in a
// child, and collects the outcome.  BODY may end through exit(); returning
// ends the child with status 0.  The directory is removed afterwards.
ChildOutcome run_in_child(const std::vector<std::pair<std::string, std::string>>& files,
                          const std::function<void()>& body);

// Prints WHAT with the outcome and the input to standard error, then traps
// so that the fuzzer keeps the input.
[[noreturn]] void child_fault(const char* what, const ChildOutcome& outcome, const std::string& input);

// Text as a C string literal body: printable ASCII kept, the rest escaped.
std::string quoted(const std::string& text);
