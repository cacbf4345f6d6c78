// String behaviour that shows on the firmware heap, and misuse that stops the
// system: these run on the virtual CPU.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <functional>
#include <string>
#include <vector>

#include "memmgr.h"
#include "vorn_string.h"
#include "vorn_test.h"

// These figures need the firmware's malloc to reach the firmware heap. The sanitizers' allocator owns every
// allocation of their build, which has no such figures to check: the cases are not built there.
#if !defined(KELU_SANITIZE)
namespace {

bool heap_routed() {
    bool routed = false;
    vorn_test_run([&]() {
        void* probe = calloc(1, 16);
        routed = memmgr_heap_owns(probe);
        free(probe);
    });
    return routed;
}

#define REQUIRE_FIRMWARE_HEAP() ASSERT_TRUE(heap_routed()) << "malloc does not reach the firmware heap"

}  // namespace

TEST(VornStringHeap, ShortTextsLiveInsideTheObject) {
    REQUIRE_FIRMWARE_HEAP();
    size_t empty_cost = 0, six_cost = 0, seven_cost = 0;
    vorn_test_run([&]() {
        auto cost = [](const char* text) {
            size_t before = memmgr_get_free_heap();
            VornString* s = text != nullptr ? vorn_string_alloc_set_str(text) : vorn_string_alloc();
            size_t used = before - memmgr_get_free_heap();
            vorn_string_free(s);
            EXPECT_EQ(memmgr_get_free_heap(), before) << (text ? text : "(empty)");
            return used;
        };
        empty_cost = cost(nullptr);
        six_cost = cost("abcdef");
        seven_cost = cost("abcdefg");
    });
    EXPECT_GT(empty_cost, 0u);
    EXPECT_EQ(six_cost, empty_cost);
    EXPECT_GT(seven_cost, six_cost);
}

// The free heap falls exactly when the text block is replaced by a larger one,
// so it shows each growth: the space goes 7 (inside), 12, 19, 30, 46, 70, 106.
TEST(VornStringHeap, GrowthByHalfAgain) {
    REQUIRE_FIRMWARE_HEAP();
    std::vector<size_t> grew_at;
    grew_at.reserve(100);  // the record itself must not move the heap figures
    size_t final_size = 0;
    vorn_test_run([&]() {
        VornString* s = vorn_string_alloc();
        size_t free_before = memmgr_get_free_heap();
        for (int i = 0; i < 100; i++) {
            vorn_string_push_back(s, static_cast<char>('a' + i % 26));
            size_t free_now = memmgr_get_free_heap();
            if (free_now != free_before) grew_at.push_back(vorn_string_size(s));
            free_before = free_now;
        }
        final_size = vorn_string_size(s);
        vorn_string_free(s);
    });
    EXPECT_EQ(final_size, 100u);
    EXPECT_EQ(grew_at, (std::vector<size_t>{7, 12, 19, 30, 46, 70}));
}

TEST(VornStringHeap, ReleaseGivesEveryBlockBack) {
    REQUIRE_FIRMWARE_HEAP();
    vorn_test_run([]() {
        size_t baseline = memmgr_get_free_heap();
        VornString* dst = vorn_string_alloc_set_str("the destination's own long text");
        VornString* src = vorn_string_alloc_set_str("the source's text, long enough for a block");
        vorn_string_move(dst, src);
        EXPECT_STREQ(vorn_string_get_cstr(dst), "the source's text, long enough for a block");
        vorn_string_free(dst);
        EXPECT_EQ(memmgr_get_free_heap(), baseline) << "move";

        VornString* s = vorn_string_alloc();
        size_t empty = memmgr_get_free_heap();
        vorn_string_printf(s, "%s %d %s", "formatted into a block of its own", 12345, "and more");
        vorn_string_cat_printf(s, " %08x", 0xabcdu);
        vorn_string_replace_at(s, 0, 9, "replaced");
        EXPECT_LT(memmgr_get_free_heap(), empty);
        vorn_string_reset(s);
        EXPECT_EQ(memmgr_get_free_heap(), empty) << "reset";
        vorn_string_free(s);
        EXPECT_EQ(memmgr_get_free_heap(), baseline) << "free";
    });
}
#endif  // !KELU_SANITIZE

// Each misuse stops the system and names the condition that failed.
TEST(VornStringDeathTest, MisuseStopsTheSystem) {
    struct Case {
        const char* name;
        std::function<void(VornString*)> misuse;
        const char* message;
    };
    const Case cases[] = {
        {"get_char at the length", [](VornString* s) { vorn_string_get_char(s, 5); }, "index < string->size"},
        {"search past the end", [](VornString* s) { vorn_string_search_str(s, "a", 6); }, "start <= s->size"},
        {"search_char past the end", [](VornString* s) { vorn_string_search_char(s, 'a', 6); },
         "start <= s->size"},
        {"set_n offset past ref", [](VornString* s) { vorn_string_set_n(s, s, 6, 1); },
         "offset <= ref->size"},
        {"replace_at past the end", [](VornString* s) { vorn_string_replace_at(s, 3, 3, "x"); },
         "position <= string->size && length <= string->size - position"},
        {"null string", [](VornString*) { vorn_string_size(nullptr); }, "string != NULL"},
        {"null text", [](VornString* s) { vorn_string_cat_str(s, nullptr); }, "text != NULL"},
        {"null needle", [](VornString* s) { vorn_string_search_str(s, nullptr, 0); }, "needle != NULL"},
        {"null format",
         [](VornString* s) {
             // Through a plain pointer, so the compiler's format check lets it pass.
             int (*print)(VornString*, const char*, ...) = vorn_string_printf;
             print(s, nullptr);
         },
         "format != NULL"},
    };
    for (const Case& c : cases) {
        VornTestDeath death = vorn_test_run_death([&]() {
            VornString* s = vorn_string_alloc_set_str("hello");
            c.misuse(s);
        });
        EXPECT_EQ(death.status, 3) << c.name;
        EXPECT_NE(death.log.find(std::string("[CRASH][Test] ") + c.message), std::string::npos)
            << c.name << "\n"
            << death.log;
    }
}
