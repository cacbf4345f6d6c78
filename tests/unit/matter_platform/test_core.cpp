// The stack surface's own pieces: error values and texts, checks, spans,
// pools, statistics, device events.

#include <gtest/gtest.h>

#include <string>

#include <lib/core/CHIPError.h>
#include <lib/core/Optional.h>
#include <lib/support/BitFlags.h>
#include <lib/support/CHIPMem.h>
#include <lib/support/CodeUtils.h>
#include <lib/support/Pool.h>
#include <lib/support/Span.h>
#include <platform/CHIPDeviceEvent.h>
#include <app/data-model/Nullable.h>

#include "matter_test_support.h"

using namespace chip;

namespace {

// Pins the numbers, since code may compare or log them as plain integers. For the operating
// system's range the top byte is 1 and the low 24 bits hold the status, so -2 becomes 0xFFFFFE and
// the whole 0x01FFFFFE.
TEST(MatterCore, ErrorValuesAreTheOnesTheLayersCompare) {
    const struct {
        CHIP_ERROR error;
        uint32_t value;
    } cases[] = {
        {CHIP_NO_ERROR, 0x00},
        {CHIP_ERROR_INCORRECT_STATE, 0x03},
        {CHIP_ERROR_NO_MEMORY, 0x0B},
        {CHIP_ERROR_INTEGRITY_CHECK_FAILED, 0x13},
        {CHIP_ERROR_INVALID_SIGNATURE, 0x14},
        {CHIP_ERROR_BUFFER_TOO_SMALL, 0x19},
        {CHIP_ERROR_DUPLICATE_KEY_ID, 0x1A},
        {CHIP_ERROR_KEY_PAIR_NOT_INITIALIZED, 0x1C},
        {CHIP_ERROR_INVALID_STRING_LENGTH, 0x1E},
        {CHIP_ERROR_NOT_IMPLEMENTED, 0x2D},
        {CHIP_ERROR_INVALID_ARGUMENT, 0x2F},
        {CHIP_ERROR_TIMEOUT, 0x32},
        {CHIP_ERROR_CERT_NOT_FOUND, 0x53},
        {CHIP_ERROR_UNSUPPORTED_CHIP_FEATURE, 0x6C},
        {CHIP_ERROR_NOT_AVAILABLE, 0x86},
        {CHIP_ERROR_INVALID_INTEGER_VALUE, 0x8F},
        {CHIP_ERROR_PERSISTED_STORAGE_FAILED, 0x9F},
        {CHIP_ERROR_PERSISTED_STORAGE_VALUE_NOT_FOUND, 0xA0},
        {CHIP_ERROR_INTERNAL, 0xAC},
        {CHIP_ERROR_WRITE_FAILED, 0xAF},
        {CHIP_ERROR_REAL_TIME_NOT_SYNCED, 0xBF},
        {CHIP_ERROR_MAC_ADDRESS_NOT_AVAILABLE, 0xD8},
        {CHIP_DEVICE_ERROR_CONFIG_NOT_FOUND, 0x201},
        // A runtime status in the operating system's range: a time-out (-2) and a refusal (-3).
        {CHIP_ERROR_OS(-2), 0x01FFFFFE},
        {CHIP_ERROR_OS(-3), 0x01FFFFFD},
    };
    for (const auto& c : cases) EXPECT_EQ(c.error.AsInteger(), c.value);
    // The range is read back from the top byte, so a negative status must not spill into it.
    EXPECT_TRUE(CHIP_ERROR_OS(-2).IsRange(ChipError::Range::kOS));
}

TEST(MatterCore, ErrorTextsComeFromTheRegisteredFormatters) {
    // The list of formatters is global to the process, so the child keeps the registrations away
    // from other tests.
    matter_test_run([] {
        // With no formatter registered the text is the bare number.
        EXPECT_STREQ(ErrorStr(CHIP_ERROR_TIMEOUT), "Error 0x00000032");
        RegisterCHIPLayerErrorFormatter();
        RegisterCHIPLayerErrorFormatter();  // once in the list
        RegisterLwIPErrorFormatter();
        EXPECT_STREQ(ErrorStr(CHIP_ERROR_TIMEOUT), "CHIP Error 0x00000032: Timeout");
        EXPECT_STREQ(ErrorStr(CHIP_DEVICE_ERROR_CONFIG_NOT_FOUND),
                     "CHIP Error 0x00000201: Configuration value not found");
        // The top byte 3 marks the range; here -1 is kept in one byte, 0xFF, and not in 24 bits as
        // for the operating system's errors.
        EXPECT_STREQ(ErrorStr(CHIP_ERROR_LWIP(-1)), "LwIP Error 0x030000FF: Out of memory error");
        // Neither registered formatter takes this range, so the text falls back to the bare
        // number.
        EXPECT_STREQ(ErrorStr(CHIP_ERROR_OS(-2)), "Error 0x01FFFFFE");
        EXPECT_STREQ(ErrorStr(CHIP_NO_ERROR), "Success");
    });
}

// Writes reached only after both checks pass, so its value tells the caller how far the function
// got. With fail set, the first check returns before reached is looked at.
CHIP_ERROR early_return(bool fail, int* reached) {
    ReturnErrorOnFailure(fail ? CHIP_ERROR_INTERNAL : CHIP_NO_ERROR);
    VerifyOrReturnError(*reached == 0, CHIP_ERROR_INVALID_ARGUMENT);
    *reached = 1;
    return CHIP_NO_ERROR;
}

TEST(MatterCore, EarlyReturnsPassTheirError) {
    // Shared by the three calls: the first leaves it 0, the second sets it to 1, and that 1 makes
    // the third fail its second check.
    int reached = 0;
    EXPECT_EQ(early_return(true, &reached), CHIP_ERROR_INTERNAL);
    EXPECT_EQ(reached, 0);
    EXPECT_EQ(early_return(false, &reached), CHIP_NO_ERROR);
    EXPECT_EQ(reached, 1);
    EXPECT_EQ(early_return(false, &reached), CHIP_ERROR_INVALID_ARGUMENT);
}

// The failed check logs its place and condition, then calls abort(), which the test support turns
// into the "AbortHandler" crash because the body runs as firmware.
TEST(MatterCore, VerifyOrDieEndsInTheCrashReportThroughAbort) {
    std::string log;
    EXPECT_TRUE(matter_test_crashed_with(
        [] {
            // Volatile, so the compiler can't work out the comparison beforehand.
            volatile int value = 1;
            VerifyOrDie(value == 2);
        },
        {"AbortHandler", "VerifyOrDie failure at", "value == 2"}, &log))
        << log;
}

TEST(MatterCore, SpansViewWithoutCopying) {
    const uint8_t bytes[] = {1, 2, 3, 4, 5};
    ByteSpan span(bytes);
    EXPECT_EQ(span.size(), 5u);
    EXPECT_TRUE(span.SubSpan(1, 3).data_equal(ByteSpan(bytes + 1, 3)));
    // Offset 4 with length 2 would need a sixth byte; the result is empty, not cut to the one byte
    // left.
    EXPECT_TRUE(span.SubSpan(4, 2).empty());  // past the end
    // An offset equal to the size is the end itself and also gives an empty span.
    EXPECT_TRUE(span.SubSpan(5).empty());
    uint8_t out[4];
    MutableByteSpan small(out);
    // Five bytes don't fit in four: the copy fails and the target keeps its size.
    EXPECT_EQ(CopySpanToMutableSpan(span, small), CHIP_ERROR_BUFFER_TOO_SMALL);
    EXPECT_EQ(small.size(), 4u);
    MutableByteSpan fits(out);
    EXPECT_EQ(CopySpanToMutableSpan(span.SubSpan(0, 2), fits), CHIP_NO_ERROR);
    // A successful copy shrinks the target to the bytes copied, so a span that is used again no
    // longer shows the buffer's full room.
    EXPECT_EQ(fits.size(), 2u);
    EXPECT_EQ(out[1], 2);
    CharSpan text = CharSpan::fromCharString("WL0");
    // The length leaves out the terminating zero.
    EXPECT_EQ(text.size(), 3u);
    // The size comes from the type, so only the first four of the five bytes are seen.
    FixedByteSpan<4> fixed(bytes);
    EXPECT_TRUE(ByteSpan(fixed).data_equal(ByteSpan(bytes, 4)));
}

TEST(MatterCore, OptionalNullableAndFlagsHoldTheirValue) {
    Optional<uint32_t> missing;
    EXPECT_FALSE(missing.HasValue());
    // The fallback is returned and not stored.
    EXPECT_EQ(missing.ValueOr(7u), 7u);
    Optional<uint32_t> present = MakeOptional(5u);
    EXPECT_EQ(present.Value(), 5u);
    // An empty Optional differs from one with a value, whatever that value is.
    EXPECT_NE(present, missing);
    // Starts out null, with no call needed.
    app::DataModel::Nullable<uint8_t> mode;
    EXPECT_TRUE(mode.IsNull());
    mode.SetNonNull(2);
    EXPECT_EQ(mode.Value(), 2);
    mode.SetNull();
    EXPECT_TRUE(mode.IsNull());
    enum class Flag : uint8_t { kA = 1, kB = 4 };
    BitFlags<Flag> flags(Flag::kA);
    flags.Set(Flag::kB);
    // The flags are joined as bits, 1 | 4 = 5, and clearing kA leaves 4.
    EXPECT_EQ(flags.Raw(), 5);
    flags.Clear(Flag::kA);
    EXPECT_FALSE(flags.Has(Flag::kA));
    EXPECT_TRUE(flags.Has(Flag::kB));
}

// The pool has three slots and does not grow, so a caller must be ready for nullptr from the
// fourth request.
TEST(MatterCore, ObjectPoolHandsOutNAndKeepsItsHighWaterMark) {
    ObjectPool<int, 3> pool;
    int* a = pool.CreateObject(1);
    int* b = pool.CreateObject(2);
    int* c = pool.CreateObject(3);
    EXPECT_EQ(pool.CreateObject(4), nullptr);
    EXPECT_TRUE(pool.Exhausted());
    pool.ReleaseObject(b);
    // The slot of b is the only free one, so the new object must land there; b must not be used or
    // released from here on.
    int* d = pool.CreateObject(5);
    EXPECT_EQ(d, b);  // the freed slot is reused
    EXPECT_EQ(*d, 5);
    pool.ReleaseObject(a);
    pool.ReleaseObject(c);
    pool.ReleaseObject(d);
    EXPECT_EQ(pool.Allocated(), 0u);
    // The mark keeps the peak of 3 after everything is released; the reuse of a slot did not raise
    // it to 4, as no more than three objects lived at once.
    EXPECT_EQ(pool.HighWaterMark(), 3u);
}

TEST(MatterCore, MemoryIsTheFirmwareHeap) {
    matter_test_run([] {
        EXPECT_EQ(Platform::MemoryInit(), CHIP_NO_ERROR);
        static uint8_t arena[16];
        // A caller's own arena is refused, since the memory comes from the heap.
        EXPECT_EQ(Platform::MemoryInit(arena, sizeof arena), CHIP_ERROR_INVALID_ARGUMENT);
        // Four items of four bytes, and each must read zero although the heap may hand out used
        // memory.
        uint32_t* zeroed = static_cast<uint32_t*>(Platform::MemoryCalloc(4, sizeof(uint32_t)));
        ASSERT_NE(zeroed, nullptr);
        for (int i = 0; i < 4; i++) EXPECT_EQ(zeroed[i], 0u);
        Platform::MemoryFree(zeroed);
        // Counts live objects, to show that New runs the constructor with its argument and Delete
        // the destructor; bare allocation would leave the count at 0.
        struct Counted {
            explicit Counted(int* counter) : counter_(counter) {
                (*counter_)++;
            }
            ~Counted() {
                (*counter_)--;
            }
            int* counter_;
        };
        int alive = 0;
        Counted* object = Platform::New<Counted>(&alive);
        EXPECT_EQ(alive, 1);
        Platform::Delete(object);
        EXPECT_EQ(alive, 0);
    });
}

// The values are checked at compile time, so a changed number stops the build before a test runs.
// Only IsPublic and the lambda event need to run.
TEST(MatterCore, DeviceEventTypesHaveTheirValues) {
    using namespace chip::DeviceLayer;
    static_assert(DeviceEventType::kNoOp == 1 && DeviceEventType::kCallWorkFunct == 2 &&
                      DeviceEventType::kChipLambdaEvent == 3,
                  "internal event types");
    static_assert(DeviceEventType::kWiFiConnectivityChange == 0x8000 &&
                      DeviceEventType::kInternetConnectivityChange == 0x8002 &&
                      DeviceEventType::kInterfaceIpAddressChanged == 0x800E &&
                      DeviceEventType::kCommissioningComplete == 0x800F &&
                      DeviceEventType::kFailSafeTimerExpired == 0x8010 &&
                      DeviceEventType::kDnssdRestartNeeded == 0x8013 &&
                      DeviceEventType::kSecureSessionEstablished == 0x8018,
                  "public event types");
    static_assert(kConnectivity_Established == 1 && kConnectivity_NoChange == 0 && kConnectivity_Lost == -1,
                  "connectivity changes");
    static_assert(static_cast<int>(InterfaceIpChangeType::kIpV6_Assigned) == 2 &&
                      static_cast<int>(InterfaceIpChangeType::kIpV6_Lost) == 3,
                  "address changes");
    static_assert(static_cast<int>(SecureSessionType::kPASE) == 1, "PASE");
    // 0x8013 lies in the public range that begins at 0x8000; the internal type 2 lies below it.
    EXPECT_TRUE(DeviceEventType::IsPublic(DeviceEventType::kDnssdRestartNeeded));
    EXPECT_FALSE(DeviceEventType::IsPublic(DeviceEventType::kCallWorkFunct));
    // The queue copies events as bytes: the lambda travels inside.
    int called = 0;
    // The lambda captures this pointer by value, so its bytes can be copied and each copy still
    // counts in the same variable.
    int* target = &called;
    ChipDeviceEvent event;
    event.Type = DeviceEventType::kChipLambdaEvent;
    event.LambdaEvent.Initialize([target] { (*target)++; });
    ChipDeviceEvent copy;
    memcpy(&copy, &event, sizeof copy);
    // Only the copy is run, so a count of 1 shows that the byte copy carried both the code to call
    // and the captured pointer.
    copy.LambdaEvent();
    EXPECT_EQ(called, 1);
}

}  // namespace
