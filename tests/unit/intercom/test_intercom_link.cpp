// The link against a scripted host in stepped time: synchronisation, status,
// transmit, receive, the meta channel, heartbeats and the error paths.
#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

#include "fake_host.h"
#include "intercom_i.h"
#include "kernel.h"
#include "log.h"
#include "record.h"
#include "thread.h"
#include "vorn_test.h"

namespace {

int32_t link_thread(void* context) {
    (void)context;
    intercom_run(&fake_host_port);
}

// Boots the link as the service table would and returns the published object.
Intercom* boot_link(const FakeHostScript& script) {
    // The record store has to be ready before the link thread starts, because the link publishes
    // its object there and the open below looks it up.
    vorn_record_init();
    vorn_log_set_level(VornLogLevelDebug);  // as the start-up sets it
    fake_host_reset(script);
    vorn_thread_start(vorn_thread_alloc_service("IntercomSrv", 2048, link_thread, nullptr));
    return (Intercom*)vorn_record_open("intercom");
}

IntercomStatus link_status(Intercom* intercom) {
    IntercomStatus status;
    vorn_state_get(intercom_get_state(intercom), &status);
    return status;
}

// The predicate runs once per millisecond and once more at the end, so a condition that comes true
// during the last delay still counts. It is called many times and must be free of side effects.
// The delay is what lets the link and the fake host make progress.
template <typename Predicate>
bool wait_until(Predicate predicate, uint32_t limit_ms) {
    for (uint32_t t = 0; t < limit_ms && !predicate(); t++) vorn_delay_ms(1);
    return predicate();
}

// The limit of 3000 ms lies well beyond the 2000 ms the link gives its synchronisation, so a
// result of Unknown means that the link never decided.
IntercomStatus wait_settled(Intercom* intercom) {
    wait_until([&] { return link_status(intercom) != IntercomStatusUnknown; }, 3000);
    return link_status(intercom);
}

// Synchronised, with the first heartbeat received.
Intercom* boot_synchronised() {
    Intercom* intercom = boot_link(FakeHostScript());
    EXPECT_EQ(wait_settled(intercom), IntercomStatusOk);
    // Waiting for the heartbeat here gives tests a known starting point for counting frames.
    // EXPECT is used because gtest's ASSERT macros return without a value and do not compile in a
    // function that returns one.
    EXPECT_TRUE(wait_until([] { return fake_host_frame_count() >= 1; }, 100));
    return intercom;
}

// The frame is only queued. The link handles it after its reception is armed, so a test that
// depends on the announcement waits for it or sends with a time-out.
void host_announce(uint8_t channel) {
    const uint8_t ready[2] = {IntercomMetaFrameTypeChannelReady, channel};
    fake_host_send_frame(IntercomChannelIdMax, ready, 2);
}

// Stricter than the link's own test of incoming heartbeats, which ignores the second byte: the
// firmware has to send it as 0.
bool is_heartbeat(const IntercomFrame& frame) {
    return frame.channel_id == 11 && frame.data_size == 2 && frame.data[0] == 1 && frame.data[1] == 0;
}

size_t count_of(const std::string& text, const std::string& needle) {
    size_t n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) n++;
    return n;
}

// Positions of the lines, in the order given; npos where one is missing or out of order.
bool in_order(const std::string& log, const std::vector<std::string>& lines) {
    size_t at = 0;
    for (const std::string& line : lines) {
        // The next search starts where this match begins, not after it, so the same text listed
        // twice is satisfied by one occurrence.
        at = log.find(line, at);
        if (at == std::string::npos) return false;
    }
    return true;
}

const char* const kSyncFailed = "Failed to sync with the other side";
const char* const kSuspending = "Unrecoverable error encountered. Suspending service...";

// ------------------------------------------------------------ synchronisation

TEST(IntercomSync, PresenceByCtsReadings) {
    struct Case {
        const char* name;
        const char* readings;
        bool repeat;
        uint32_t low_from_ms;
        uint32_t present_at;  // 0: never
    };
    const Case cases[] = {
        {"low throughout", "", false, 0, 10},
        {"one high first", "H", false, 0, 11},
        {"one high after the first low", "LH", false, 0, 12},
        {"three highs first", "HHH", false, 0, 13},
        {"alternating", "LH", true, 0, 0},
        {"low from 1900 ms", "", false, 1900, 1},  // present late, handshake in the rest
        {"low from 1995 ms", "", false, 1995, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        IntercomStatus status = IntercomStatusUnknown;
        uint32_t readings = 0, settled_at = 0;
        vorn_test_run([&] {
            FakeHostScript script;
            script.cts_readings = c.readings;
            script.cts_repeat = c.repeat;
            script.cts_low_from_ms = c.low_from_ms;
            // Taken before the boot, so the measured time includes the start-up; the upper bound
            // of 2100 ms leaves room for that.
            uint32_t start = vorn_get_tick();
            Intercom* intercom = boot_link(script);
            status = wait_settled(intercom);
            settled_at = vorn_get_tick() - start;
            readings = fake_host_readings_at_first_byte();
        });
        std::string log = vorn_test_log();
        if (c.present_at == 0) {
            EXPECT_EQ(status, IntercomStatusErrorSync);
            EXPECT_TRUE(in_order(log, {"No presence signal from the other side", kSyncFailed, kSuspending}))
                << log;
            EXPECT_EQ(readings, 0u) << "nothing may be sent without presence";
            EXPECT_GE(settled_at, 2000u);
            EXPECT_LT(settled_at, 2100u);
        } else {
            EXPECT_EQ(status, IntercomStatusOk) << log;
            // When CTS goes low late, the number of readings depends on how often the link polled
            // before, so present_at only says that presence is found and its value is not
            // compared.
            if (c.low_from_ms == 0) {
                EXPECT_EQ(readings, c.present_at);
            }
        }
    }
}

TEST(IntercomSync, Handshake) {
    // The hash is asked of the firmware in a run of its own, so the cases below hold for whatever
    // hash this build has, provided it is eight characters long.
    const std::string own = [] {
        std::string hash;
        vorn_test_run([&] { hash = intercom_get_control_string(); });
        return hash;
    }();
    ASSERT_EQ(own.size(), 8u);
    std::string wrong_first = own, wrong_fifth = own, wrong_last = own;
    // Replaces one character by a different digit: '0' becomes '1' and anything else becomes '0',
    // so the result is certain to differ in that place.
    wrong_first[0] = own[0] == '0' ? '1' : '0';
    wrong_fifth[4] = own[4] == '0' ? '1' : '0';
    wrong_last[7] = own[7] == '0' ? '1' : '0';
    std::string spray;
    // Makes 128 characters. The first hash character is found in the first group of sixteen, the
    // second in the next group at the latest, and so on, so eight groups are enough for eight
    // characters.
    for (int i = 0; i < 8; i++) spray += "0123456789abcdef";
    // Noise with hex digits, but never the hash's first one.
    std::string digits;
    for (char d : std::string("0123456789abcdef")) {
        if (d != own[0] && digits.size() < 3) digits += d;
    }
    // The length 2 is given because the first byte is a NUL, which would otherwise end the string
    // at once. For the same reason the script gets preamble_size and does not rely on strlen.
    std::string noise = std::string("\x00\xff", 2) + "zz" + digits;
    // What a host meets after a reset: a stray byte that is the hash's first
    // character, a stale frame, random bytes; each may hold hash characters,
    // and each is dropped byte by byte while the firmware waits.
    std::string stray(1, own[0]);
    std::string stale(1024, '\0');
    std::string random_bytes(1000, '\0');
    {
        uint32_t x = 12345;
        // Every third byte is a true hash character and the others have one bit flipped. Index 0
        // holds own[0] and index 3 holds own[3], while index 1 holds own[1] with 0x20 changed, so
        // real and false matches are mixed.
        for (size_t i = 0; i < stale.size(); i++) stale[i] = own[i % 8] ^ (i % 3 == 0 ? 0 : 0x20);
        for (char& c : random_bytes) {
            // A small generator with a fixed start gives the same bytes in every run. The top
            // eight bits are taken, as the low bits of such a generator repeat after short
            // periods.
            x = x * 1103515245u + 12345u;
            c = static_cast<char>(x >> 24);
        }
        // Guarantees at least one byte that looks like the first answer, whatever the generator
        // produced.
        random_bytes[500] = own[0];
    }
    struct Case {
        const char* name;
        FakeHostScript script;
        bool ok;
        size_t firmware_bytes;  // handshake bytes the host received
    };
    // The script keeps only a pointer into bytes, so the string passed in must outlive the runs
    // below. A temporary would leave the pointer dangling.
    auto with_preamble = [](const std::string& bytes) {
        FakeHostScript script;
        script.preamble = bytes.c_str();
        script.preamble_size = bytes.size();
        return script;
    };
    std::vector<Case> cases;
    cases.push_back({"exact answers", FakeHostScript(), true, 8});
    FakeHostScript s;
    s.preamble = noise.c_str();
    s.preamble_size = noise.size();
    cases.push_back({"noise before the first answer", s, true, 8});
    cases.push_back({"the hash's first character as a stray byte before", with_preamble(stray), true, 8});
    cases.push_back({"a stale frame holding hash characters before", with_preamble(stale), true, 8});
    cases.push_back({"1000 random bytes before", with_preamble(random_bytes), true, 8});
    s = FakeHostScript();
    s.hash = wrong_first.c_str();
    // The last number tells how far the firmware gets: it sends a character and goes on only after
    // the right answer. A wrong first answer thus leaves one byte sent, a wrong fifth leaves five.
    cases.push_back({"another build's hash", s, false, 1});
    s.hash = wrong_fifth.c_str();
    cases.push_back({"mismatch at the fifth character", s, false, 5});
    // The last answer is compared too: a host off by its last character only never brings the link up.
    s.hash = wrong_last.c_str();
    cases.push_back({"mismatch at the last character", s, false, 8});
    s = FakeHostScript();
    s.answer_count = 3;
    // Three answers release the second, third and fourth characters; the fourth stays unanswered,
    // so the host has seen four.
    cases.push_back({"only three answers", s, false, 4});
    s = FakeHostScript();
    s.reply_delay_ms = 300;
    // Presence takes about 10 ms. Six answers at 300 ms each end near 1810 ms and release the
    // seventh character, whose answer would come near 2110 ms, after the window of 2000 ms.
    cases.push_back({"answers too late for the window", s, false, 7});
    s = FakeHostScript();
    s.hold_during_handshake = true;
    // Zero here also turns off the comparison of the byte count below; the failure and its log
    // lines are still required.
    cases.push_back({"transmitter held by the host", s, false, 0});
    s = FakeHostScript();
    s.handshake = FakeHostSilent;
    // The silent host never answers, so the answers the firmware reads can come only from these
    // queued bytes.
    s.preamble = spray.c_str();
    // A version check that is passed blind: every hex digit eight times holds
    // any hash as a subsequence.
    cases.push_back({"every hex digit, eight times", s, true, 8});
    s = FakeHostScript();
    s.handshake = FakeHostEcho;
    // The firmware shows each character before it asks for it: an echo passes.
    cases.push_back({"echo of every byte", s, true, 8});

    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        IntercomStatus status = IntercomStatusUnknown;
        size_t sent = 0;
        uint32_t settled_ms = 0;
        std::string sync_bytes;
        vorn_test_run([&] {
            const uint32_t start = vorn_get_tick();
            Intercom* intercom = boot_link(c.script);
            status = wait_settled(intercom);
            settled_ms = vorn_get_tick() - start;
            sent = fake_host_sync_count();
            // At most 64 bytes are copied, enough to show surplus bytes after the eight of the
            // hash.
            sync_bytes.assign((const char*)fake_host_sync_bytes(), sent < 64 ? sent : 64);
        });
        std::string log = vorn_test_log();
        if (c.ok) {
            EXPECT_EQ(status, IntercomStatusOk) << log;
            EXPECT_EQ(sync_bytes, own) << "exactly the hash, no NUL";
        } else {
            EXPECT_EQ(status, IntercomStatusErrorSync);
            // A wrong or missing answer is not final: the window runs out first.
            EXPECT_GE(settled_ms, 2000u);
            EXPECT_LT(settled_ms, 2100u);
            EXPECT_TRUE(
                in_order(log, {"Handshake failure, possible version mismatch", kSyncFailed, kSuspending}))
                << log;
            if (c.firmware_bytes != 0) {
                EXPECT_EQ(sent, c.firmware_bytes);
            }
            // Whatever was sent before the failure must be a beginning of the hash, in order.
            // substr stops at the hash's end, so extra bytes would make the two differ.
            EXPECT_EQ(sync_bytes, own.substr(0, sync_bytes.size()));
        }
    }
}

// After a failed synchronisation the record exists, but no channel opens and
// nothing reaches the host.
TEST(IntercomStatusTransitions, FailedSyncKeepsTheSlotTaken) {
    // Both results start with values that fail the test, so they pass only if the run really sets
    // them.
    bool open_returned = true;
    size_t frames = 1;
    vorn_test_run([&] {
        FakeHostScript script;
        script.handshake = FakeHostSilent;
        Intercom* intercom = boot_link(script);
        // Static, because the thread function below is a lambda without captures and could not
        // reach a local; volatile, because another thread writes it. It is cleared by hand since a
        // static keeps its value between runs.
        static volatile bool opened;
        opened = false;
        VornThread* opener = vorn_thread_alloc_ex(
            "Opener", 2048,
            [](void* context) -> int32_t {
                intercom_channel_open((Intercom*)context, IntercomChannelIdCli, nullptr, nullptr);
                opened = true;
                return 0;
            },
            intercom);
        vorn_thread_start(opener);
        EXPECT_EQ(wait_settled(intercom), IntercomStatusErrorSync);
        // Longer than the heartbeat period of 5000 ms, so a link that still sent heartbeats after
        // the failure would be caught.
        vorn_delay_ms(6000);
        open_returned = opened;
        frames = fake_host_frame_count();
    });
    EXPECT_FALSE(open_returned);
    EXPECT_EQ(frames, 0u);
}

// ------------------------------------------------------------ transmit

TEST(IntercomTransmit, FirstFrameAfterSyncIsAHeartbeatAndTheyKeepTheirPeriod) {
    std::vector<uint32_t> ticks;
    std::vector<bool> heartbeats;
    vorn_test_run([&] {
        boot_synchronised();
        // Counted from the first heartbeat, 16000 ms takes in those near 5000, 10000 and 15000 ms,
        // which makes four. Even with 5 ms of drift per period the fourth is on time and a fifth
        // is far off.
        vorn_delay_ms(16000);
        for (size_t i = 0; i < fake_host_frame_count(); i++) {
            ticks.push_back(fake_host_frame_tick(i));
            heartbeats.push_back(is_heartbeat(fake_host_frame(i)));
        }
    });
    ASSERT_EQ(ticks.size(), 4u);
    for (size_t i = 0; i < ticks.size(); i++) EXPECT_TRUE(heartbeats[i]) << i;
    for (size_t i = 1; i < ticks.size(); i++) {
        EXPECT_GE(ticks[i] - ticks[i - 1], 5000u);
        EXPECT_LE(ticks[i] - ticks[i - 1], 5005u);
    }
}

// frames lists the expected payload size of each frame in order, and the sizes add up to size.
struct SplitCase {
    size_t size;
    std::vector<uint16_t> frames;
};

TEST(IntercomTransmit, LongMessagesSplitAtOneFrame) {
    const SplitCase cases[] = {{1, {1}}, {1019, {1019}}, {1020, {1019, 1}}, {2500, {1019, 1019, 462}}};
    for (const SplitCase& c : cases) {
        SCOPED_TRACE(c.size);
        size_t sent = 0;
        std::vector<uint16_t> sizes;
        std::vector<uint8_t> received;
        std::vector<uint8_t> message(c.size);
        // The pattern repeats every 256 bytes, which does not divide 1019, so frames start at
        // different values: the first with 5, the second with 196. Swapped or repeated frames
        // therefore show in the comparison.
        for (size_t i = 0; i < c.size; i++) message[i] = (uint8_t)(i * 13 + 5);
        vorn_test_run([&] {
            Intercom* intercom = boot_synchronised();
            host_announce(IntercomChannelIdCli);
            IntercomChannel* channel =
                intercom_channel_open(intercom, IntercomChannelIdCli, nullptr, nullptr);
            size_t before = fake_host_frame_count();
            sent = intercom_tx(channel, message.data(), message.size(), VornWaitForever);
            vorn_delay_ms(10);  // the last frame is built, not yet sent, when tx returns
            for (size_t i = before; i < fake_host_frame_count(); i++) {
                const IntercomFrame& frame = fake_host_frame(i);
                // Opening a channel makes the link send a ChannelReady of its own, and heartbeats
                // may fall in between, so frames of other channels are passed over.
                if (frame.channel_id != IntercomChannelIdCli) continue;
                EXPECT_TRUE(intercom_frame_is_valid(&frame));
                sizes.push_back(uint16_t(frame.data_size));
                received.insert(received.end(), frame.data, frame.data + frame.data_size);
            }
        });
        EXPECT_EQ(sent, c.size);
        EXPECT_EQ(sizes, c.frames);
        EXPECT_EQ(received, message);
    }
}

// The sending thread uses the job through a pointer, so the job has to outlive it. done is set
// after result, and a reader must see done before it trusts result.
struct SenderJob {
    IntercomChannel* channel;
    const uint8_t* data;
    size_t size;
    uint32_t timeout;
    volatile size_t result;
    volatile bool done;
};

int32_t sender_thread(void* context) {
    SenderJob* job = (SenderJob*)context;
    job->result = intercom_tx(job->channel, job->data, job->size, job->timeout);
    job->done = true;
    return 0;
}

void start_sender(const char* name, SenderJob* job) {
    vorn_thread_start(vorn_thread_alloc_ex(name, 2048, sender_thread, job));
}

TEST(IntercomTransmit, SendersOnTwoChannelsInterleaveFrameByFrame) {
    std::vector<uint8_t> order;
    std::vector<uint8_t> got[2];
    std::vector<uint8_t> a(2500, 0xAA), b(2500, 0xBB);
    vorn_test_run([&] {
        Intercom* intercom = boot_synchronised();
        host_announce(IntercomChannelIdCli);
        host_announce(IntercomChannelIdBle);
        IntercomChannel* cli = intercom_channel_open(intercom, IntercomChannelIdCli, nullptr, nullptr);
        IntercomChannel* ble = intercom_channel_open(intercom, IntercomChannelIdBle, nullptr, nullptr);
        size_t before = fake_host_frame_count();
        // Static so that the jobs outlast this function's stack and the wait below can reach them
        // from a lambda without captures.
        static SenderJob jobs[2];
        jobs[0] = {cli, a.data(), a.size(), VornWaitForever, 0, false};
        jobs[1] = {ble, b.data(), b.size(), VornWaitForever, 0, false};
        start_sender("SenderA", &jobs[0]);
        start_sender("SenderB", &jobs[1]);
        EXPECT_TRUE(wait_until([] { return jobs[0].done && jobs[1].done; }, 200));
        vorn_delay_ms(10);
        for (size_t i = before; i < fake_host_frame_count(); i++) {
            const IntercomFrame& frame = fake_host_frame(i);
            if (frame.channel_id != IntercomChannelIdCli && frame.channel_id != IntercomChannelIdBle)
                continue;
            order.push_back(frame.channel_id);
            // Sorting the payload by channel shows that neither message lost bytes or took in
            // bytes of the other, however the frames were mixed.
            std::vector<uint8_t>& sink = got[frame.channel_id == IntercomChannelIdCli ? 0 : 1];
            sink.insert(sink.end(), frame.data, frame.data + frame.data_size);
        }
    });
    EXPECT_EQ(got[0], a);
    EXPECT_EQ(got[1], b);
    // Each message of 2500 bytes needs three frames, 1019 + 1019 + 462.
    ASSERT_EQ(order.size(), 6u);
    EXPECT_NE(order[0], order[1]) << "the second sender's first frame goes before the first's second";
}

TEST(IntercomTransmit, TimeOuts) {
    vorn_test_run([&] {
        Intercom* intercom = boot_synchronised();
        // Opened on this side only. A send needs the host's announcement as well, so both sends
        // before it must return 0.
        IntercomChannel* matter = intercom_channel_open(intercom, IntercomChannelIdMatter, nullptr, nullptr);
        const uint8_t byte = 0x42;

        // Not announced: nothing after the time-out.
        uint32_t start = vorn_get_tick();
        EXPECT_EQ(intercom_tx(matter, &byte, 1, 50), 0u);
        EXPECT_GE(vorn_get_tick() - start, 50u);
        EXPECT_EQ(intercom_tx(matter, &byte, 1, 0), 0u);

        host_announce(IntercomChannelIdMatter);
        EXPECT_TRUE(wait_until([&] { return intercom_channel_is_ready(matter); }, 10));
        vorn_delay_ms(5);  // the slot is free once the ChannelReady has gone

        // Time-out 0 takes the slot only when it is free at once.
        fake_host_hold(true);
        // The send succeeds although the host holds the transmitter: it returns once the frame is
        // in the slot, not once it has left. The stalled frame then keeps the slot taken, so the
        // next two sends fail, one at once and one after its 20 ms.
        EXPECT_EQ(intercom_tx(matter, &byte, 1, 0), 1u);
        EXPECT_EQ(intercom_tx(matter, &byte, 1, 0), 0u);
        start = vorn_get_tick();
        EXPECT_EQ(intercom_tx(matter, &byte, 1, 20), 0u);
        EXPECT_GE(vorn_get_tick() - start, 20u);
        fake_host_hold(false);
        // The release lets the stalled frame finish and frees the slot within the time-out. The
        // hold lasted little more than 20 ms, far below the 1000 ms of the watchdog.
        EXPECT_EQ(intercom_tx(matter, &byte, 1, 20), 1u);
    });
}

// The host stops taking bytes: the watchdog ends the link 1000 ms after the
// frame started, and nothing follows once the host reads again.
TEST(IntercomTransmit, WatchdogEndsTheLinkWhenTheHostStopsReading) {
    IntercomStatus status = IntercomStatusOk;
    uint32_t fired_after = 0;
    size_t frames_after_release = 0, finite_result = 1;
    bool forever_returned = true;
    vorn_test_run([&] {
        Intercom* intercom = boot_synchronised();
        host_announce(IntercomChannelIdCli);
        IntercomChannel* cli = intercom_channel_open(intercom, IntercomChannelIdCli, nullptr, nullptr);
        vorn_delay_ms(5);  // the slot is free once the ChannelReady has gone
        fake_host_hold(true);
        const uint8_t data[4] = {1, 2, 3, 4};
        EXPECT_EQ(intercom_tx(cli, data, sizeof data, 0), 4u);
        // Read after the send has returned, so the frame may have started a tick earlier; the
        // lower bound below is 999 and not 1000 to allow for that.
        uint32_t start = vorn_get_tick();
        wait_until([&] { return link_status(intercom) != IntercomStatusOk; }, 2000);
        fired_after = vorn_get_tick() - start;
        status = link_status(intercom);
        // The thread that waits for ever is still blocked when this function ends, so its job must
        // not lie on the stack.
        static SenderJob job;
        job = {cli, data, sizeof data, VornWaitForever, 0, false};
        start_sender("Forever", &job);
        start = vorn_get_tick();
        finite_result = intercom_tx(cli, data, sizeof data, 500);
        EXPECT_LT(vorn_get_tick() - start, 5u) << "a bounded send after a link error returns at once";
        size_t before = fake_host_frame_count();
        fake_host_hold(false);
        // Two heartbeat periods of 5000 ms fit into this wait, so a link that came back to life
        // would be seen.
        vorn_delay_ms(11000);
        frames_after_release = fake_host_frame_count() - before;
        forever_returned = job.done;
    });
    std::string log = vorn_test_log();
    EXPECT_EQ(status, IntercomStatusErrorTimeout);
    EXPECT_GE(fired_after, 999u);
    EXPECT_LE(fired_after, 1002u);
    EXPECT_TRUE(in_order(log, {"Other side is not responding", kSuspending})) << log;
    // The frame caught by the hold may still go out after the release, which is why one is allowed
    // and not zero.
    EXPECT_LE(frames_after_release, 1u) << "at most the stalled frame completes";
    EXPECT_EQ(finite_result, 0u);
    EXPECT_FALSE(forever_returned);
}

// ------------------------------------------------------------ receive

struct Delivery {
    uint8_t channel;
    std::vector<uint8_t> data;
    uint32_t tick;
};

// Points to a vector owned by the running test and must be set before a frame can reach a
// callback. The tests reserve room for eight entries beforehand, so the list itself does not grow
// while the link's thread adds to it.
std::vector<Delivery>* g_deliveries;
// Keeps its value between tests, so a test that uses record_delivery sets it first. Zero means
// that the callback returns at once.
volatile uint32_t g_callback_delay_ms;

// The context carries a plain channel number in the pointer, not an address. The tick is stored
// before the delay, so the gap between two deliveries shows how long the first one blocked.
void record_delivery(const void* data, size_t size, void* context) {
    const uint8_t* bytes = (const uint8_t*)data;
    g_deliveries->push_back(
        {(uint8_t)(uintptr_t)context, std::vector<uint8_t>(bytes, bytes + size), vorn_get_tick()});
    if (g_callback_delay_ms) vorn_delay_ms(g_callback_delay_ms);
}

// The CRC is always right; tests that want a bad frame change a field afterwards.
IntercomFrame host_frame(uint8_t channel, std::vector<uint8_t> payload) {
    IntercomFrame frame;
    intercom_build_frame(&frame, channel, payload.data(), payload.size());
    return frame;
}

TEST(IntercomReceive, FramesThatTheLinkPassesOrDrops) {
    // Dropped means one warning and no delivery. Silent means no log line from the frame at all,
    // and OtherReady a line that names the channel.
    enum Outcome { Delivered, Dropped, Silent, OtherReady };
    struct Case {
        const char* name;
        IntercomFrame frame;
        Outcome outcome;
        const char* line;
    };
    const Case cases[] = {
        {"opened channel", host_frame(IntercomChannelIdCli, {1, 2, 3}), Delivered, nullptr},
        {"opened channel, empty frame", host_frame(IntercomChannelIdCli, {}), Delivered, nullptr},
        {"unopened channel", host_frame(IntercomChannelIdTlsCrypto, {7}), Dropped, nullptr},
        {"Input (send-only)", host_frame(IntercomChannelIdInput, {1}), Dropped, nullptr},
        {"SlInfo (send-only)", host_frame(IntercomChannelIdSlInfo, {1}), Dropped, nullptr},
        {"Debug", host_frame(IntercomChannelIdDebug, {1}), Dropped, nullptr},
        {"host heartbeat", host_frame(11, {1, 0}), Silent, nullptr},
        {"host heartbeat, second byte set", host_frame(11, {1, 9}), Silent, nullptr},
        {"ChannelReady Debug", host_frame(11, {0, 10}), OtherReady, "OTHER side ready: Debug"},
        {"ChannelReady WifiControl", host_frame(11, {0, 1}), OtherReady, "OTHER side ready: Wifi"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<Delivery> deliveries;
        deliveries.reserve(8);
        std::string log_before, log_after;
        vorn_test_run([&] {
            g_deliveries = &deliveries;
            g_callback_delay_ms = 0;
            Intercom* intercom = boot_synchronised();
            // Only Cli gets a callback. Input is opened without one and TlsCrypto is not opened,
            // so Dropped is tested both for an open channel with no callback and for a closed one.
            intercom_channel_open(intercom, IntercomChannelIdCli, record_delivery, (void*)(uintptr_t)4);
            intercom_channel_open(intercom, IntercomChannelIdInput, nullptr, nullptr);
            vorn_delay_ms(5);
            // The boot writes lines of its own; the length of this copy cuts them off, so the
            // counts below concern only the frames sent from here on.
            log_before = vorn_test_log();
            fake_host_send(c.frame);
            vorn_delay_ms(5);
            // The link goes on: a later frame is still received.
            host_announce(IntercomChannelIdMatter);
            vorn_delay_ms(5);
            log_after = vorn_test_log().substr(log_before.size());
            EXPECT_EQ(link_status(intercom), IntercomStatusOk);
        });
        const char* warn = "Receive callback is NOT set, but other side is sending data";
        EXPECT_NE(log_after.find("OTHER side ready: Matter"), std::string::npos) << log_after;
        EXPECT_EQ(count_of(log_after, warn), c.outcome == Dropped ? 1u : 0u) << log_after;
        if (c.outcome == Delivered) {
            ASSERT_EQ(deliveries.size(), 1u);
            EXPECT_EQ(deliveries[0].data,
                      std::vector<uint8_t>(c.frame.data, c.frame.data + c.frame.data_size));
        } else {
            EXPECT_TRUE(deliveries.empty());
        }
        // The one line allowed is that of the later Matter announcement.
        if (c.outcome == Silent) {
            EXPECT_EQ(count_of(log_after, "\r\n"), 1u) << log_after;
        }
        if (c.line != nullptr) {
            EXPECT_NE(log_after.find(c.line), std::string::npos) << log_after;
        }
    }
}

TEST(IntercomReceive, BadFramesStopTheLinkForGood) {
    IntercomFrame bad_crc = host_frame(IntercomChannelIdCli, {1, 2, 3});
    bad_crc.check ^= 1;
    IntercomFrame oversized = host_frame(IntercomChannelIdCli, {1});
    // Only the size is changed. One byte over the limit is enough for refusal, whatever the check
    // holds.
    oversized.data_size = 1020;
    struct Case {
        const char* name;
        IntercomFrame frame;
        bool surplus;  // a stray byte after the handshake shifts every frame
    };
    const Case cases[] = {
        {"bad CRC", bad_crc, false},
        {"size 1020", oversized, false},
        {"channel 12, good CRC", host_frame(12, {0, 1}), false},
        {"channel 255, good CRC", host_frame(255, {}), false},
        {"ChannelReady 11", host_frame(11, {0, 11}), false},
        {"meta size 3", host_frame(11, {1, 0, 0}), false},
        {"meta size 1", host_frame(11, {1}), false},
        {"meta type 2", host_frame(11, {2, 0}), false},
        {"a good frame after a stray byte", host_frame(11, {1, 0}), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        IntercomStatus status = IntercomStatusOk;
        // 99 cannot be mistaken for the expected 0 if the run ends early.
        size_t frames_after = 99, deliveries_after = 99;
        std::vector<Delivery> deliveries;
        deliveries.reserve(8);
        vorn_test_run([&] {
            g_deliveries = &deliveries;
            g_callback_delay_ms = 0;
            FakeHostScript script;
            // The stray byte becomes the first byte of the first frame received, and the rest
            // moves up by one. The heartbeat then reads as channel 'x' = 120 with size bytes 0B
            // 02, which is 523.
            script.surplus = c.surplus ? "x" : "";
            Intercom* intercom = boot_link(script);
            EXPECT_EQ(wait_settled(intercom), IntercomStatusOk);
            intercom_channel_open(intercom, IntercomChannelIdCli, record_delivery, (void*)(uintptr_t)4);
            fake_host_send(c.frame);
            wait_until([&] { return link_status(intercom) != IntercomStatusOk; }, 50);
            status = link_status(intercom);
            size_t before = fake_host_frame_count();
            // A good frame for an opened channel: it would be delivered if the link still listened
            // after the error.
            fake_host_send_frame(IntercomChannelIdCli, "after", 5);
            vorn_delay_ms(11000);
            frames_after = fake_host_frame_count() - before;
            deliveries_after = deliveries.size();
        });
        std::string log = vorn_test_log();
        EXPECT_EQ(status, IntercomStatusErrorFraming);
        EXPECT_TRUE(in_order(log, {"chan : ", "check: 0x", "Corrupt frame received", kSuspending})) << log;
        EXPECT_EQ(frames_after, 0u) << "no heartbeat after the error";
        EXPECT_EQ(deliveries_after, 0u);
    }
}

TEST(IntercomReceive, BlockingCallbackDelaysButLosesNothing) {
    std::vector<Delivery> deliveries;
    deliveries.reserve(8);
    vorn_test_run([&] {
        g_deliveries = &deliveries;
        g_callback_delay_ms = 300;
        Intercom* intercom = boot_synchronised();
        intercom_channel_open(intercom, IntercomChannelIdCli, record_delivery, (void*)(uintptr_t)4);
        // All three are queued at once, but the host passes a frame on only while a reception is
        // armed. The later ones wait at the host while the callback blocks, which is why none is
        // lost.
        for (uint8_t i = 0; i < 3; i++) fake_host_send_frame(IntercomChannelIdCli, &i, 1);
        wait_until([&] { return deliveries.size() == 3; }, 2000);
        // Restores the default for tests that follow, since the variable outlives this one.
        g_callback_delay_ms = 0;
    });
    ASSERT_EQ(deliveries.size(), 3u);
    for (uint8_t i = 0; i < 3; i++) EXPECT_EQ(deliveries[i].data, std::vector<uint8_t>{i});
    // The link calls back from one thread, one frame at a time, so the next delivery cannot begin
    // before the delay of 300 ms is over.
    EXPECT_GE(deliveries[1].tick - deliveries[0].tick, 300u);
    EXPECT_GE(deliveries[2].tick - deliveries[1].tick, 300u);
}

// A callback that answers on a channel the host has not announced would wait
// for a bit only its own thread can set: it gets 0 at once instead.
void answer_unannounced(const void* data, size_t size, void* context) {
    (void)data;
    (void)size;
    IntercomChannel* channel = (IntercomChannel*)context;
    const uint8_t reply = 1;
    // The one data byte is the return value of the send and the channel field is unused. Recording
    // it after the call means that a blocked send leaves no entry, which the test sees as a
    // missing result.
    g_deliveries->push_back(
        {0, {(uint8_t)intercom_tx(channel, &reply, 1, VornWaitForever)}, vorn_get_tick()});
}

TEST(IntercomReceive, CallbackSendingOnAnUnannouncedChannelDoesNotDeadlock) {
    std::vector<Delivery> results;
    results.reserve(8);
    vorn_test_run([&] {
        g_deliveries = &results;
        Intercom* intercom = boot_synchronised();
        // Opened before Cli because it is handed to the Cli callback as its context. The host
        // never announces Matter in this test.
        IntercomChannel* matter = intercom_channel_open(intercom, IntercomChannelIdMatter, nullptr, nullptr);
        intercom_channel_open(intercom, IntercomChannelIdCli, answer_unannounced, matter);
        fake_host_send_frame(IntercomChannelIdCli, "q", 1);
        // The second frame proves that the link's thread came back from the first callback and
        // went on receiving.
        fake_host_send_frame(IntercomChannelIdCli, "q", 1);
        wait_until([&] { return results.size() == 2; }, 100);
    });
    ASSERT_EQ(results.size(), 2u);
    EXPECT_EQ(results[0].data, std::vector<uint8_t>{0});
    EXPECT_NE(vorn_test_log().find("Send on Matter before the other side is ready"), std::string::npos);
}

}  // namespace
