// The Windows host's own mechanisms that only a Windows program shows: the
// unfinished output marked for deletion by the system while it is written,
// so that a run ended by TerminateProcess (taskkill /f) leaves nothing.
// The test program starts itself again as the run that is ended.
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "host/host.h"
#include "wad_image.h"

namespace {

constexpr const char* CHILD_OUTPUT = "LUMPFORGE_TEST_CHILD_OUTPUT";
constexpr auto READY_WAIT = std::chrono::seconds(20);

// Started with CHILD_OUTPUT set, the program is a run that has begun its
// output: it opens the output the variable names, writes to it, says so by
// making NAME.ready, and waits to be ended.
const bool child_run = [] {
    char value[MAX_PATH * 4];
    DWORD n = GetEnvironmentVariableA(CHILD_OUTPUT, value, sizeof value);
    if (n == 0 || n >= sizeof value) return false;
    HostReplace* pending = nullptr;
    HostFile* out = host_replace_open(value, &pending);
    if (out == nullptr || pending == nullptr) ExitProcess(3);
    const std::string data(300000, 'u');
    if (host_write(out, data.data(), data.size()) != data.size() || host_flush(out) != 0) ExitProcess(4);
    wad_image::write_file(std::string(value) + ".ready", "");
    Sleep(INFINITE);
    return true;
}();

std::vector<std::string> names_in(const std::filesystem::path& dir) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// Starts this program as a run writing DIR/out.wad, waits until it has
// written, ends it with TerminateProcess, and gives back what DIR then holds.
std::vector<std::string> names_after_a_terminated_run(const std::filesystem::path& dir) {
    const std::filesystem::path output = dir / "out.wad";
    SetEnvironmentVariableA(CHILD_OUTPUT, output.string().c_str());
    wchar_t program[MAX_PATH];
    GetModuleFileNameW(nullptr, program, MAX_PATH);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    std::wstring command = L"\"" + std::wstring(program) + L"\"";
    BOOL started = CreateProcessW(program, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                                  &process);
    SetEnvironmentVariableA(CHILD_OUTPUT, nullptr);
    EXPECT_TRUE(started);
    if (!started) return {};
    const std::filesystem::path ready = dir / "out.wad.ready";
    auto deadline = std::chrono::steady_clock::now() + READY_WAIT;
    while (!std::filesystem::exists(ready) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_TRUE(std::filesystem::exists(ready)) << "the run never wrote its output";
    // While it is written, the unfinished output stands beside the final name.
    std::vector<std::string> during = names_in(dir);
    EXPECT_TRUE(std::any_of(during.begin(), during.end(), [](const std::string& n) { return n.rfind(".out.wad.", 0) == 0; }))
        << "no unfinished output while the run writes";
    TerminateProcess(process.hProcess, 9);
    WaitForSingleObject(process.hProcess, INFINITE);
    CloseHandle(process.hProcess);
    CloseHandle(process.hThread);
    std::filesystem::remove(ready);
    return names_in(dir);
}

std::filesystem::path fresh_dir(const char* name) {
    std::filesystem::path dir = std::filesystem::temp_directory_path() / name;
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    return dir;
}

// TerminateProcess leaves neither the unfinished output nor a change to an
// earlier one: the system removes the file marked for deletion with its
// last handle.
TEST(WindowsHost, TerminatedRunLeavesNoUnfinishedOutput) {
    const std::filesystem::path dir = fresh_dir("lf_terminated_new");
    EXPECT_EQ(names_after_a_terminated_run(dir), std::vector<std::string>{});
    std::filesystem::remove_all(dir);
}

TEST(WindowsHost, TerminatedRunLeavesTheEarlierOutput) {
    const std::filesystem::path dir = fresh_dir("lf_terminated_earlier");
    ASSERT_TRUE(wad_image::write_file(dir / "out.wad", "earlier"));
    EXPECT_EQ(names_after_a_terminated_run(dir), std::vector<std::string>{"out.wad"});
    EXPECT_EQ(wad_image::read_file(dir / "out.wad"), std::optional<std::string>("earlier"));
    std::filesystem::remove_all(dir);
}

}  // namespace
