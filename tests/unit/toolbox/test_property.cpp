/*
 * Checks how property_value_out joins key parts, formats the value and hands both to a callback.
 * The context carries the two work strings, the separator, the last flag and the callback's own
 * pointer, here the vector that collect appends to. The context is reused across calls and changed
 * in between.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "property.h"
#include "vorn_string.h"
#include "vorn_test.h"

namespace {

struct Pair {
    std::string key, value;
    bool last;
};

void collect(const char* key, const char* value, bool last, void* context) {
    // Pair copies both texts, so a recorded entry does not depend on strings that the next call
    // reuses.
    static_cast<std::vector<Pair>*>(context)->push_back(Pair{key, value, last});
}

}  // namespace

TEST(Property, KeyPartsAndValue) {
    std::vector<Pair> pairs;
    PropertyValueContext context = {vorn_string_alloc(), vorn_string_alloc(), collect, '.', false, &pairs};

    // The number counts the key parts that follow it. With a null format, the next argument is the
    // value itself; otherwise the format's arguments come there.
    property_value_out(&context, nullptr, 3, "hardware", "radio", "name", "SiWx917");
    property_value_out(&context, "%u.%02u", 2, "firmware", "version", 1u, 7u);
    context.sep = '_';
    context.last = true;
    property_value_out(&context, "%s-%d", 1, "single", "x", -3);
    property_value_out(&context, nullptr, 0, "no key");

    ASSERT_EQ(pairs.size(), 4u);
    EXPECT_EQ(pairs[0].key, "hardware.radio.name");
    EXPECT_EQ(pairs[0].value, "SiWx917");
    EXPECT_FALSE(pairs[0].last);
    EXPECT_EQ(pairs[1].key, "firmware.version");
    EXPECT_EQ(pairs[1].value, "1.07");
    EXPECT_EQ(pairs[2].key, "single");
    EXPECT_EQ(pairs[2].value, "x--3");
    EXPECT_TRUE(pairs[2].last);
    // Zero key parts must give an empty key, not the "single" left from the call before.
    EXPECT_EQ(pairs[3].key, "");
    EXPECT_EQ(pairs[3].value, "no key");

    vorn_string_free(context.key);
    vorn_string_free(context.value);
}

TEST(PropertyDeathTest, NullContextStopsTheSystem) {
    VornTestDeath death = vorn_test_run_death([]() { property_value_out(nullptr, nullptr, 1, "k", "v"); });
    EXPECT_EQ(death.status, 3);
    EXPECT_NE(death.log.find("[CRASH][Test] vorn_check failed"), std::string::npos) << death.log;
}
