/*
 * Checks a registry that maps names to data pointers, where an open of a name not yet created
 * blocks until its create. Opener threads outrank the test thread, so they are waiting by the time
 * the test goes on to create the record. Inner blocks end the openers' lifetime: the TestThread
 * destructor joins them, after which their results can be read. Each test calls vorn_record_init
 * first, and misuse runs in a child that does the same.
 */
#include <gtest/gtest.h>

#include <stdio.h>

#include <functional>
#include <string>

#include "kernel.h"
#include "record.h"
#include "record_test_support.h"

namespace {

// Openers run above the test thread, so each reaches its wait at once.
constexpr uint32_t kOpenerPriority = VornThreadPriorityHigh;

TEST(VornRecord, OpenWaitsForTheCreateAcrossThreads) {
    vorn_test_run([] {
        vorn_record_init();
        int service = 0;
        void* got_a = nullptr;
        void* got_b = nullptr;
        {
            TestThread a("OpenerA", kOpenerPriority, [&] { got_a = vorn_record_open("svc"); });
            TestThread b("OpenerB", kOpenerPriority, [&] { got_b = vorn_record_open("svc"); });
            vorn_delay_tick(50);
            // After 50 ticks both are still blocked, so open neither gives up nor returns null for
            // an unknown name.
            EXPECT_FALSE(a.done());
            EXPECT_FALSE(b.done());

            // One create releases both early openers.
            vorn_record_create("svc", &service);
            // Gives up the processor briefly so that both released openers can finish before
            // done() is read.
            vorn_delay_tick(1);
            EXPECT_TRUE(a.done());
            EXPECT_TRUE(b.done());
        }
        EXPECT_EQ(got_a, &service);
        EXPECT_EQ(got_b, &service);

        uint32_t before = vorn_get_tick();
        EXPECT_EQ(vorn_record_open("svc"), &service);
        EXPECT_EQ(vorn_get_tick(), before) << "an open after the create returns at once";
        // Matches the three opens: OpenerA, OpenerB and the test thread. A fourth close would
        // crash, as the misuse cases show.
        for (int i = 0; i < 3; ++i) vorn_record_close("svc");
    });
}

TEST(VornRecord, NullDataIsACreationToo) {
    vorn_test_run([] {
        vorn_record_init();
        // Starts as a non-null pointer, so the null checked below must have come from open.
        void* got = &got;
        {
            TestThread opener("Opener", kOpenerPriority, [&] { got = vorn_record_open("network"); });
            vorn_delay_tick(10);
            EXPECT_FALSE(opener.done());
            vorn_record_create("network", nullptr);
        }
        EXPECT_EQ(got, nullptr);
        // The second open does not wait either: a created record is told apart from a missing one
        // by more than its data pointer.
        EXPECT_EQ(vorn_record_open("network"), nullptr);
    });
}

// A waiter keeps using its entry after it let the registry go: entries must
// not move while many more names are added.
TEST(VornRecord, WaiterSurvivesTheRegistryGrowing) {
    vorn_test_run([] {
        vorn_record_init();
        // Static storage keeps the 50 names of 16 bytes, 800 bytes in all, off the test thread's
        // stack.
        static int values[50];
        static char names[50][16];
        int early = 0;
        void* got = nullptr;
        {
            TestThread opener("Opener", kOpenerPriority, [&] { got = vorn_record_open("early"); });
            vorn_delay_tick(1);
            // The opener's entry for "early" exists before any of these 50, so growth takes place
            // while a thread is waiting on it.
            for (int i = 0; i < 50; ++i) {
                snprintf(names[i], sizeof names[i], "name%02d", i);
                vorn_record_create(names[i], &values[i]);
            }
            vorn_delay_tick(1);
            // Creating other names must not release this waiter.
            EXPECT_FALSE(opener.done());
            vorn_record_create("early", &early);
        }
        EXPECT_EQ(got, &early);
        // Looks every name up again, so an entry lost or mixed up during the growth shows as a
        // wrong pointer.
        for (int i = 0; i < 50; ++i) EXPECT_EQ(vorn_record_open(names[i]), &values[i]) << names[i];
    });
}

TEST(VornRecord, TheNameIsCopied) {
    vorn_test_run([] {
        vorn_record_init();
        char name[] = "input";
        int value = 0;
        vorn_record_create(name, &value);
        // The caller's array now reads "Xnput". A registry that kept the pointer would no longer
        // find "input", and the open would wait for ever.
        name[0] = 'X';
        EXPECT_EQ(vorn_record_open("input"), &value);
    });
}

struct RecordCrash {
    const char* name;
    const char* text;
    std::function<void()> body;
};

TEST(VornRecord, MisuseCrashes) {
    // Static, so the lambdas below can use it without a capture.
    static int value = 0;
    const RecordCrash cases[] = {
        {"create twice with data", "vorn_check failed",
         [] {
             vorn_record_create("a", &value);
             vorn_record_create("a", &value);
         }},
        // A record first created with null must not later change what openers get.
        {"create with null, then with data", "vorn_check failed",
         [] {
             vorn_record_create("a", nullptr);
             vorn_record_create("a", &value);
         }},
        {"create twice with null", "vorn_check failed",
         [] {
             vorn_record_create("a", nullptr);
             vorn_record_create("a", nullptr);
         }},
        {"close a name never seen", "vorn_check failed", [] { vorn_record_close("never"); }},
        // Holders would wrap below zero.
        {"close more often than opened", "vorn_check failed",
         [] {
             vorn_record_create("a", &value);
             vorn_record_open("a");
             // The single open is balanced here; the next close is the one too many.
             vorn_record_close("a");
             vorn_record_close("a");
         }},
        {"create a null name", "vorn_check failed", [] { vorn_record_create(nullptr, &value); }},
        {"open a null name", "vorn_check failed", [] { vorn_record_open(nullptr); }},
        {"close a null name", "vorn_check failed", [] { vorn_record_close(nullptr); }},
        {"create in an interrupt", "vorn_check failed",
         [] { isr_run([] { vorn_record_create("a", &value); }); }},
    };
    for (const RecordCrash& c : cases) {
        std::string log;
        EXPECT_TRUE(crashed_with(
            [&] {
                // The child needs a registry before the body runs. Without one the operations
                // crash with the same "vorn_check failed", and the cases would pass for the wrong
                // reason.
                vorn_record_init();
                c.body();
            },
            c.text, &log))
            << c.name << "\n"
            << log;
    }
}

}  // namespace
