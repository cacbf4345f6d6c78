/*
 * Calls create, open and close with no vorn_record_init before them, each in its own child, and
 * expects "vorn_check failed"; a test that makes a registry must not share this process.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "record.h"
#include "record_test_support.h"

namespace {

// Runs in a process where no registry was ever made.
TEST(VornRecordUninit, EveryOperationBeforeInitCrashes) {
    static int value = 0;
    const std::function<void()> bodies[] = {
        [] { vorn_record_create("a", &value); },
        [] { vorn_record_open("a"); },
        [] { vorn_record_close("a"); },
    };
    for (const std::function<void()>& body : bodies) {
        std::string log;
        EXPECT_TRUE(crashed_with(body, "vorn_check failed", &log)) << log;
    }
}

}  // namespace
