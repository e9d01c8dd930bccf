// labels: unit threaded
// Writers that share the store's file lose no change of each other: every
// change is a locked read, modify and replace of the file.

#include "platform/registry.h"
#include "support/RegistrySandbox.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

using namespace platform;

namespace {

TEST(RegistryConcurrency, ParallelWritersLoseNoValue) {
    qvtest::RegistrySandbox sandbox;
    constexpr int kWriters = 4;
    constexpr int kValuesEach = 8;
    std::vector<std::thread> writers;
    for (int w = 0; w < kWriters; ++w) {
        writers.emplace_back([w] {
            RegKey rootKey, key;
            regOpenKey(RegRoot::LocalMachine, "", rootKey);
            regCreateKey(rootKey, "Shared\\Writer" + std::to_string(w), key);
            RegKey shared;
            regOpenKey(RegRoot::LocalMachine, "Shared", shared);
            for (int i = 0; i < kValuesEach; ++i)
                regSetString(shared, "w" + std::to_string(w) + "-" + std::to_string(i), std::to_string(i));
        });
    }
    for (std::thread& t : writers)
        t.join();

    RegKey shared;
    ASSERT_EQ(regOpenKey(RegRoot::LocalMachine, "Shared", shared), reg::Ok);
    std::vector<std::string> names;
    ASSERT_EQ(regEnumValues(shared, names), reg::Ok);
    EXPECT_EQ(names.size(), static_cast<size_t>(kWriters * kValuesEach));
    std::string name;
    int keys = 0;
    while (regEnumKey(shared, static_cast<uint32_t>(keys), name) == reg::Ok)
        ++keys;
    EXPECT_EQ(keys, kWriters);
}

} // namespace
