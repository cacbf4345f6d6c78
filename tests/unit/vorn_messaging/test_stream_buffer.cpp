/*
 * Drives a byte stream buffer from the test task, from a second TestTask and from handler mode.
 * The behaviour tests run as a lambda under sync_test_run, allocate their own buffer and free it
 * at the end. They compare what send and receive return with the bytes that should have moved, and
 * notify_count on the buffer's event loop link with the events that should have been raised.
 * Misuse goes through sync_test_death, which gives back an exit status and a log to search.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include "FreeRTOS.h"
#include "task.h"

#include "kernel.h"
#include "memmgr.h"
#include "sync_test_support.h"
#include "vorn_stream_buffer.h"

namespace {

// All 32 values differ, so a comparison against this table also catches bytes that arrive shifted
// or out of order.
const uint8_t kBytes[32] = {1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15, 16,
                            17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32};

TEST(VornStreamBuffer, HoldsExactlyItsSize) {
    sync_test_run([] {
        VornStreamBuffer* s = vorn_stream_buffer_alloc(16, 1);
        EXPECT_EQ(vorn_stream_buffer_spaces_available(s), 16u);
        // One byte more than the size: 16 fit and, with a timeout of 0, the 17th is left out at
        // once. The return value tells the caller how much was taken.
        EXPECT_EQ(vorn_stream_buffer_send(s, kBytes, 17, 0), 16u);
        EXPECT_EQ(vorn_stream_buffer_bytes_available(s), 16u);
        EXPECT_EQ(vorn_stream_buffer_spaces_available(s), 0u);
        // The Out level stands for room to send, so it is false on a full buffer, just as the In
        // level below is false on an empty one.
        EXPECT_FALSE(vorn_stream_buffer_event_loop_contract.get_level(s, VornEventLoopEventOut));
        EXPECT_EQ(vorn_stream_buffer_send(s, kBytes, 1, 0), 0u);

        uint8_t out[32] = {};
        // Taking 5 bytes and then the remaining 11 shows that the second receive continues where
        // the first stopped, in the same order.
        EXPECT_EQ(vorn_stream_buffer_receive(s, out, 5, 0), 5u);
        EXPECT_EQ(vorn_stream_buffer_receive(s, out + 5, sizeof(out), 0), 11u);
        EXPECT_EQ(memcmp(out, kBytes, 16), 0);
        EXPECT_FALSE(vorn_stream_buffer_event_loop_contract.get_level(s, VornEventLoopEventIn));
        EXPECT_EQ(vorn_stream_buffer_receive(s, out, sizeof(out), 0), 0u);

        // Only sends and receives that moved bytes tell the event loop.
        VornEventLoopLink* link = vorn_stream_buffer_event_loop_get_link(s);
        // In counts the send that stored 16 bytes, not the later one into the full buffer. Out
        // counts the receives of 5 and 11, not the last one, which returned 0.
        EXPECT_EQ(notify_count(link, VornEventLoopEventIn), 1);
        EXPECT_EQ(notify_count(link, VornEventLoopEventOut), 2);
        vorn_stream_buffer_free(s);
    });
}

TEST(VornStreamBuffer, TriggerLevelGatesReaderAndNotification) {
    sync_test_run([] {
        VornStreamBuffer* s = vorn_stream_buffer_alloc(16, 4);
        VornEventLoopLink* link = vorn_stream_buffer_event_loop_get_link(s);
        // Three bytes are stored but not announced. The next one brings the level to 3 + 1 = 4,
        // the trigger, and raises the single In event.
        EXPECT_EQ(vorn_stream_buffer_send(s, kBytes, 3, 0), 3u);
        EXPECT_EQ(notify_count(link, VornEventLoopEventIn), 0);
        EXPECT_EQ(vorn_stream_buffer_send(s, kBytes + 3, 1, 0), 1u);
        EXPECT_EQ(notify_count(link, VornEventLoopEventIn), 1);

        // A reader blocked on the empty buffer sleeps through 3 bytes and
        // wakes, before send returns, on the 4th. It has taken the bytes by
        // then, so there is nothing left to tell the event loop.
        uint8_t drain[16];
        // Empties the buffer so that the reader below has to block; with 4 bytes left over it
        // would return at once.
        ASSERT_EQ(vorn_stream_buffer_receive(s, drain, sizeof(drain), 0), 4u);
        uint8_t got[8] = {};
        size_t received = 0;
        // The reader has to be in its wait before the next send, so its priority must put it ahead
        // of the test task. The same order lets it finish inside the send of the 4th byte, which
        // is why done() is checked without a delay.
        TestTask reader("Reader", 20,
                        [&] { received = vorn_stream_buffer_receive(s, got, sizeof(got), 100); });
        EXPECT_EQ(vorn_stream_buffer_send(s, kBytes, 3, 0), 3u);
        EXPECT_FALSE(reader.done());
        EXPECT_EQ(vorn_stream_buffer_send(s, kBytes + 3, 1, 0), 1u);
        EXPECT_TRUE(reader.done());
        EXPECT_EQ(received, 4u);
        EXPECT_EQ(memcmp(got, kBytes, 4), 0);
        EXPECT_EQ(notify_count(link, VornEventLoopEventIn), 1);
        vorn_stream_buffer_free(s);
    });
}

TEST(VornStreamBuffer, ReaderBelowTheTriggerTakesWhatIsThereAtTheTimeOut) {
    sync_test_run([] {
        VornStreamBuffer* s = vorn_stream_buffer_alloc(16, 4);
        size_t received = 0;
        uint32_t returned_at = 0;
        // Taken before the reader exists, because its wait may begin while the TestTask is still
        // being constructed.
        uint32_t start = vorn_get_tick();
        TestTask reader("Reader", 20, [&] {
            uint8_t got[8];
            received = vorn_stream_buffer_receive(s, got, sizeof(got), 10);
            returned_at = vorn_get_tick();
        });
        // Three bytes stay below the trigger of 4, so the reader sleeps on until its 10 ticks are
        // over and then returns these 3.
        EXPECT_EQ(vorn_stream_buffer_send(s, kBytes, 3, 0), 3u);
        // Reset is refused while the reader is blocked.
        EXPECT_EQ(vorn_stream_buffer_reset(s), VornStatusError);
        // The reader writes received and returned_at, so both are compared after it has ended.
        ASSERT_TRUE(reader.join());
        EXPECT_EQ(received, 3u);
        EXPECT_EQ(returned_at - start, 10u);

        EXPECT_EQ(vorn_stream_buffer_send(s, kBytes, 5, 0), 5u);
        VornEventLoopLink* link = vorn_stream_buffer_event_loop_get_link(s);
        // Compared as a difference, so Out events from the reader's own receive do not disturb the
        // check. Dropping all 5 bytes in the reset adds one event, not five.
        int out_before = notify_count(link, VornEventLoopEventOut);
        EXPECT_EQ(vorn_stream_buffer_reset(s), VornStatusOk);
        EXPECT_EQ(vorn_stream_buffer_bytes_available(s), 0u);
        EXPECT_EQ(notify_count(link, VornEventLoopEventOut), out_before + 1);
        vorn_stream_buffer_free(s);
    });
}

TEST(VornStreamBuffer, ShortRoomWaitsInThreadsOnlyThenCopiesWhatFits) {
    sync_test_run([] {
        VornStreamBuffer* s = vorn_stream_buffer_alloc(8, 1);
        ASSERT_EQ(vorn_stream_buffer_send(s, kBytes, 6, 0), 6u);
        uint32_t start = vorn_get_tick();
        // Room is 8 - 6 = 2 for a request of 4. The send waits its full 5 ticks for more, then
        // stores the 2 bytes that fit instead of giving up with 0.
        EXPECT_EQ(vorn_stream_buffer_send(s, kBytes + 6, 4, 5), 2u);
        EXPECT_EQ(vorn_get_tick() - start, 5u);

        uint8_t drop[8];
        // The full buffer holds kBytes[0] to kBytes[7]; taking 3 leaves kBytes[3] to kBytes[7] and
        // room for 3.
        ASSERT_EQ(vorn_stream_buffer_receive(s, drop, 3, 0), 3u);
        size_t sent_in_isr = 0, received_in_isr = 0;
        uint8_t in_isr[8] = {};
        // A handler cannot block, so both calls act on what is there: the send stores 3 of its 4
        // bytes (5 + 3 = 8), then the receive takes the two oldest, leaving 8 - 2 = 6.
        isr_run([&] {
            sent_in_isr = vorn_stream_buffer_send(s, kBytes + 8, 4, 1000);  // timeout ignored
            received_in_isr = vorn_stream_buffer_receive(s, in_isr, 2, 1000);
        });
        EXPECT_EQ(sent_in_isr, 3u);
        EXPECT_EQ(received_in_isr, 2u);
        EXPECT_EQ(in_isr[0], kBytes[3]);
        EXPECT_EQ(in_isr[1], kBytes[4]);
        EXPECT_EQ(vorn_stream_buffer_bytes_available(s), 6u);
        vorn_stream_buffer_free(s);
    });
}

TEST(VornStreamBuffer, MisuseCrashes) {
    struct CrashCase {
        const char* name;
        const char* text;
        std::function<void()> body;
    };
    const CrashCase cases[] = {
        {"size 0", "vorn_check failed", [] { vorn_stream_buffer_alloc(0, 0); }},
        {"trigger above the size", "vorn_check failed", [] { vorn_stream_buffer_alloc(16, 17); }},
        {"send to null", "vorn_check failed", [] { vorn_stream_buffer_send(nullptr, kBytes, 1, 0); }},
        {"free while subscribed", "vorn_check failed",
         [] {
             VornStreamBuffer* s = vorn_stream_buffer_alloc(4, 1);
             // A non-null item_in makes the link count as subscribed, which is the state free has
             // to refuse.
             vorn_stream_buffer_event_loop_get_link(s)->item_in = fake_item();
             vorn_stream_buffer_free(s);
         }},
        {"reset in an interrupt", "vorn_check failed",
         [] {
             // Allocated before entering the handler, so that the reset is the call under test and
             // not the allocation.
             VornStreamBuffer* s = vorn_stream_buffer_alloc(4, 1);
             isr_run([s] { vorn_stream_buffer_reset(s); });
         }},
        {"level with the edge flag", "Fatal Error",
         [] {
             vorn_stream_buffer_event_loop_get_level(
                 vorn_stream_buffer_alloc(4, 1),
                 (VornEventLoopEvent)(VornEventLoopEventOut | VornEventLoopEventFlagEdge));
         }},
    };
    for (const CrashCase& c : cases) {
        // Each body dies on its own, so the loop can go on to the next case. Status and text must
        // both match: a crash for a different reason does not pass.
        VornTestDeath death = sync_test_death(c.body);
        EXPECT_EQ(death.status, 3) << c.name;
        EXPECT_NE(death.log.find(c.text), std::string::npos) << c.name << "\n" << death.log;
    }
}

// Handlers are refused by the heap itself, not by a check of this module. The firmware's malloc reaches
// that heap in every build but the sanitizers' (their allocator owns every allocation): not built there.
#if !defined(KELU_SANITIZE)
TEST(VornStreamBuffer, AllocInAHandlerStopsInTheHeap) {
    bool routed = false;
    sync_test_run([&routed] {
        // The probe finds out which heap serves malloc. If another allocator did, the missing
        // crash below would say nothing about the runtime heap, so the test stops at the assertion
        // first.
        void* probe = calloc(1, 16);
        routed = memmgr_heap_owns(probe);
        free(probe);
    });
    ASSERT_TRUE(routed) << "firmware malloc does not reach the runtime heap";
    VornTestDeath death = sync_test_death([] { isr_run([] { vorn_stream_buffer_alloc(16, 1); }); });
    EXPECT_EQ(death.status, 3);
    EXPECT_NE(death.log.find("memmgt in ISR"), std::string::npos) << death.log;
}
#endif

}  // namespace
