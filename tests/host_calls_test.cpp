// The host's table of system calls (host/host_calls.h), on every host: each
// entry it lists can be stood in for by name and put back, and a name it
// does not have is refused.
#include <gtest/gtest.h>

#include <cerrno>
#include <set>
#include <string>
#include <vector>

#include "host/host_calls.h"

namespace {

void stand_in() {}
void other_stand_in() {}

// Walks the table by name: null asks for the first entry, each name returned asks for the one
// after it, and null ends the walk.
std::vector<std::string> listed_names() {
    std::vector<std::string> names;
    for (const char* name = host_next_call(nullptr); name != nullptr; name = host_next_call(name))
        names.push_back(name);
    return names;
}

TEST(HostCalls, EveryListedEntryIsStoodInForAndPutBackByName) {
    std::vector<std::string> names = listed_names();
    ASSERT_FALSE(names.empty());
    EXPECT_EQ(std::set<std::string>(names.begin(), names.end()).size(), names.size()) << "a name listed twice";
    for (const std::string& name : names) {
        SCOPED_TRACE(name);
        // Read before anything is installed, as the last check of the loop compares against it.
        HostCall own = host_get_call(name.c_str());
        ASSERT_NE(own, nullptr);
        ASSERT_EQ(host_set_call(name.c_str(), stand_in), 0);
        EXPECT_EQ(host_get_call(name.c_str()), stand_in);
        ASSERT_EQ(host_set_call(name.c_str(), other_stand_in), 0);
        EXPECT_EQ(host_get_call(name.c_str()), other_stand_in);
        ASSERT_EQ(host_set_call(name.c_str(), nullptr), 0);
        EXPECT_EQ(host_get_call(name.c_str()), own);
    }
}

TEST(HostCalls, NullNamePutsEveryEntryBack) {
    std::vector<std::string> names = listed_names();
    std::vector<HostCall> own;
    for (const std::string& name : names) {
        // Kept at the same index as its name, for the comparison after the single reset.
        own.push_back(host_get_call(name.c_str()));
        ASSERT_EQ(host_set_call(name.c_str(), stand_in), 0) << name;
    }
    ASSERT_EQ(host_set_call(nullptr, nullptr), 0);
    for (size_t i = 0; i < names.size(); ++i) EXPECT_EQ(host_get_call(names[i].c_str()), own[i]) << names[i];
}

TEST(HostCalls, NameTheHostDoesNotHaveIsRefused) {
    for (const char* name : {"no such call", ""}) {
        SCOPED_TRACE(name);
        // Cleared before each call, so that ENOENT cannot be left over from an earlier one.
        errno = 0;
        EXPECT_EQ(host_set_call(name, stand_in), -1);
        EXPECT_EQ(errno, ENOENT);
        errno = 0;
        EXPECT_EQ(host_get_call(name), nullptr);
        EXPECT_EQ(errno, ENOENT);
        EXPECT_EQ(host_next_call(name), nullptr);
    }
}

}  // namespace
