// The key-store backup server on the simulated board in stepped time: a scripted host on the link sends
// CryptoBackup requests, the network processor's common flash is an in-memory NOR image, and the key store
// itself is used to fill it and to read back what a restore wrote.
#include <gtest/gtest.h>
#include <string.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "crypto_backup_server_i.h"
#include "fake_host_link.h"
#include "hal_board.h"
#include "intercom_i.h"
#include "kernel.h"
#include "log.h"
#include "netproc/netproc.h"
#include "netproc/netproc_calls.h"
#include "netproc/netproc_crypto.h"
#include "netproc/netproc_flash.h"
#include "record.h"
#include "sim_models/flash.h"
#include "thread.h"
#include "vorn_hal_crypto_storage.h"
#include "vorn_test.h"

namespace {

using Bytes = std::vector<uint8_t>;

constexpr uint32_t kArea = CRYPTO_BACKUP_AREA_SIZE;
constexpr uint32_t kPackets = kArea / CRYPTO_BACKUP_DATA_MAX;
// What the tests compare of the flash: the area and the sectors after it, which no request may reach.
constexpr uint32_t kWatched = 0x8000;

template <typename Predicate>
bool wait_until(Predicate predicate, uint32_t limit_ms) {
    for (uint32_t t = 0; t < limit_ms && !predicate(); ++t) vorn_delay_ms(1);
    return predicate();
}

// The link up with the host announcing CryptoBackup, the processor started and the Wi-Fi service's record
// made, then the hook run as the start-up runs it.
void boot() {
    vorn_record_init();
    vorn_log_set_level(VornLogLevelTrace);
    hal_board_reset();
    ASSERT_EQ(fake_host_link_wait(fake_host_link_start()), IntercomStatusOk);
    fake_host_link_announce(IntercomChannelIdCryptoBackup);
    netproc_start();
    vorn_record_create("wifi", nullptr);
    crypto_backup_server_init();
}

// A scenario on a fresh board and an erased flash.
void run(const std::function<void()>& body) {
    netproc_calls_reset();
    sim_flash_open_memory();
    netproc_flash_faults_clear();
    netproc_reset();
    netproc_crypto_seed_trng(22);
    vorn_test_run([&] {
        boot();
        body();
    });
}

Bytes request(CryptoBackupCmd cmd, uint32_t address = 0, uint32_t data_size = 0, const Bytes& payload = {}) {
    Bytes out(CRYPTO_BACKUP_HEADER_SIZE);
    memcpy(&out[0], &cmd, 4);
    memcpy(&out[4], &address, 4);
    memcpy(&out[8], &data_size, 4);
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

Bytes write_request(uint32_t address, const Bytes& data) {
    return request(CryptoBackupCmdWrite, address, uint32_t(data.size()), data);
}

void send(const Bytes& frame) {
    fake_host_send_frame(IntercomChannelIdCryptoBackup, frame.data(), frame.size());
}

struct Reply {
    CryptoBackupEvent event;
    uint32_t tick;
};

// Every CryptoBackup frame the host got; each must be one whole reply.
std::vector<Reply> replies() {
    std::vector<Reply> out;
    for (size_t i = 0; i < fake_host_frame_count(); ++i) {
        const IntercomFrame& f = fake_host_frame(i);
        if (f.channel_id != IntercomChannelIdCryptoBackup) continue;
        EXPECT_EQ(uint16_t(f.data_size), sizeof(CryptoBackupEvent));
        Reply r;
        memcpy(&r.event, f.data, sizeof r.event);
        r.tick = fake_host_frame_tick(i);
        out.push_back(r);
    }
    return out;
}

// The replies to the request just sent: waits for `count` of them, then a while longer so that a reply
// too many would be seen.
std::vector<Reply> ask(const Bytes& frame, size_t count) {
    const size_t before = replies().size();
    send(frame);
    EXPECT_TRUE(wait_until([&] { return replies().size() >= before + count; }, 5000))
        << "got " << replies().size() - before << " of " << count << " replies";
    vorn_delay_ms(200);
    std::vector<Reply> all = replies();
    return std::vector<Reply>(all.begin() + long(before), all.end());
}

bool zero(const uint8_t* p, size_t n) {
    for (size_t i = 0; i < n; ++i)
        if (p[i] != 0) return false;
    return true;
}

// A reply that carries only its command: every other byte is 0.
void expect_bare(const Reply& r, CryptoBackupCmd cmd) {
    EXPECT_EQ(r.event.cmd, cmd);
    EXPECT_EQ(r.event.address, 0u);
    EXPECT_EQ(r.event.data_size, 0u);
    EXPECT_TRUE(zero(r.event.data, sizeof r.event.data));
}

// The area as a Read gives it: Ask first, then the packets in order.
Bytes read_area() {
    const std::vector<Reply> got = ask(request(CryptoBackupCmdRead, 0x1234, 77), 1 + kPackets);
    EXPECT_EQ(got.size(), 1 + kPackets);
    if (got.size() != 1 + kPackets) return {};
    expect_bare(got[0], CryptoBackupCmdAsk);
    Bytes area;
    for (size_t i = 1; i < got.size(); ++i) {
        EXPECT_EQ(got[i].event.cmd, CryptoBackupCmdRead);
        EXPECT_EQ(got[i].event.address, 0u);
        EXPECT_EQ(got[i].event.data_size, CRYPTO_BACKUP_DATA_MAX);
        // Each packet follows its predecessor's 10 ms pause.
        EXPECT_GE(got[i].tick - got[i - 1].tick, CRYPTO_BACKUP_PACKET_PAUSE_MS);
        area.insert(area.end(), got[i].event.data, got[i].event.data + CRYPTO_BACKUP_DATA_MAX);
    }
    return area;
}

Bytes flash(uint32_t size = kWatched) {
    Bytes out(size);
    EXPECT_TRUE(sim_flash_read(0, out.data(), size));
    return out;
}

Bytes pattern(size_t size, uint8_t seed) {
    Bytes out(size);
    for (size_t i = 0; i < size; ++i) out[i] = uint8_t(seed + i * 13 + (i >> 9));
    return out;
}

void fail_next(const char* call, uint32_t after, uint32_t status) {
    NetprocFault f = {};
    f.kind = NetprocFaultFail;
    snprintf(f.call, sizeof f.call, "%s", call);
    f.after = after;
    f.count = 1;
    f.status = status;
    ASSERT_TRUE(netproc_fault_add(&f));
}

// Calls of one stand-in so far.
size_t netproc_call_log_count(const char* name) {
    std::vector<NetprocCallEntry> entries(NETPROC_CALL_LOG_SIZE);
    const size_t n = netproc_call_log_read(0, entries.data(), entries.size());
    size_t calls = 0;
    for (size_t i = 0; i < n; ++i)
        if (strcmp(entries[i].name, name) == 0) calls++;
    return calls;
}

size_t count(const std::string& log, const std::string& text) {
    size_t n = 0;
    for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) n++;
    return n;
}

std::string line(const std::string& text) {
    return "][CryptoBackupServer] \x1b[0m" + text + "\r\n";
}

std::string hex(const Bytes& b) {
    static const char kDigits[] = "0123456789abcdef";
    std::string out;
    for (uint8_t c : b) {
        out += kDigits[c >> 4];
        out += kDigits[c & 15];
    }
    return out;
}

// An erased store reads as 40 packets of 0xFF; a filled one byte for byte, packet n holding bytes
// 512n..512n+511, and nothing of the flash after the area.
TEST(CryptoBackupServer, ReadGivesTheAreaInOrder) {
    run([] {
        EXPECT_EQ(read_area(), Bytes(kArea, 0xFF));
        const Bytes image = pattern(kArea + 0x1000, 5);
        ASSERT_TRUE(sim_flash_write(0, image.data(), uint32_t(image.size())));
        EXPECT_EQ(read_area(), Bytes(image.begin(), image.begin() + kArea));
    });
    const std::string log = vorn_test_log();
    EXPECT_EQ(count(log, line("Get command received")), 2u);
    EXPECT_EQ(count(log, line("Transmitted 1 packets, 512  bytes")), 2u);
    EXPECT_EQ(count(log, line("Transmitted 40 packets, 20480  bytes")), 2u);
}

// Keys stored in both partitions survive a backup, a wipe and a restore written back 512 bytes at a time:
// the store reads them again, and the wipe in between left nothing.
TEST(CryptoBackupServer, BackupWipeRestoreGivesTheKeysBack) {
    run([] {
        const Bytes certificate = pattern(700, 0x40);
        const Bytes user = pattern(28, 0x70);
        VornHalCryptoKey* key = nullptr;
        ASSERT_EQ(vorn_hal_crypto_key_init_raw(&key, VornHalCryptoKeyTypeCrtDerEcdsa256, certificate.data(),
                                               certificate.size()),
                  VornHalCryptoStatusOk);
        ASSERT_EQ(vorn_hal_crypto_storage_write_ex(key, VornHalCryptoPartitionMain, 17, nullptr),
                  VornHalCryptoStatusOk);
        vorn_hal_crypto_key_free(key);
        ASSERT_EQ(
            vorn_hal_crypto_key_init_raw(&key, VornHalCryptoKeyTypeCrtDerEcdsa256, user.data(), user.size()),
            VornHalCryptoStatusOk);
        ASSERT_EQ(vorn_hal_crypto_storage_write_ex(key, VornHalCryptoPartitionUser, 3, nullptr),
                  VornHalCryptoStatusOk);
        vorn_hal_crypto_key_free(key);

        const Bytes backup = read_area();
        ASSERT_EQ(backup.size(), kArea);
        EXPECT_EQ(backup, flash(kArea));

        std::vector<Reply> got = ask(request(CryptoBackupCmdUserDataWipe), 1);
        ASSERT_EQ(got.size(), 1u);
        expect_bare(got[0], CryptoBackupCmdAsk);
        EXPECT_EQ(read_area(), Bytes(kArea, 0xFF));
        EXPECT_EQ(vorn_hal_crypto_storage_read(&key, VornHalCryptoPartitionMain,
                                               VornHalCryptoKeyTypeCrtDerEcdsa256, 17),
                  VornHalCryptoStatusNotFound);

        for (uint32_t at = 0; at < kArea; at += CRYPTO_BACKUP_DATA_MAX) {
            got = ask(write_request(at, Bytes(backup.begin() + at, backup.begin() + at + 512)), 1);
            ASSERT_EQ(got.size(), 1u);
            expect_bare(got[0], CryptoBackupCmdAsk);
        }
        EXPECT_EQ(flash(kArea), backup);
        ASSERT_EQ(vorn_hal_crypto_storage_read(&key, VornHalCryptoPartitionMain,
                                               VornHalCryptoKeyTypeCrtDerEcdsa256, 17),
                  VornHalCryptoStatusOk);
        EXPECT_EQ(Bytes(key->data, key->data + key->length), certificate);
        vorn_hal_crypto_key_free(key);
        VornHalCryptoKeyIter iter = vorn_hal_crypto_key_iter_init(VornHalCryptoPartitionUser);
        VornHalCryptoKeySlot slot = {};
        ASSERT_EQ(vorn_hal_crypto_key_iter_get_and_advance(&iter, &key, &slot), VornHalCryptoStatusOk);
        EXPECT_EQ(slot.header.id, 3u);
        EXPECT_EQ(Bytes(key->data, key->data + key->length), user);
        vorn_hal_crypto_key_free(key);
    });
    const std::string log = vorn_test_log();
    EXPECT_EQ(count(log, line("Wiped NWP flash")), 1u);
    EXPECT_EQ(count(log, line("Set command received")), kPackets);
}

// The header-only commands and the ones the host must not send: each one reply with nothing but its command.
TEST(CryptoBackupServer, CommandsWithoutDataTable) {
    struct Case {
        CryptoBackupCmd cmd;
        CryptoBackupCmd reply;
        const char* log_line;
    };
    const std::vector<Case> cases = {
        {CryptoBackupCmdNwpInit, CryptoBackupCmdAsk, "NWP Init command received"},
        {CryptoBackupCmdNwpDeinit, CryptoBackupCmdAsk, "NWP Deinit command received"},
        {CryptoBackupCmdAsk, CryptoBackupCmdError, "Unknown command: 5"},
        {CryptoBackupCmdNack, CryptoBackupCmdError, "Unknown command: 6"},
        {CryptoBackupCmdMax, CryptoBackupCmdError, "Unknown command: 7"},
        {0x12345678u, CryptoBackupCmdError, "Unknown command: 305419896"},
        {CryptoBackupCmdError, CryptoBackupCmdError, "Unknown command: -1"},
    };
    run([&] {
        const Bytes before = flash();
        for (const Case& c : cases) {
            SCOPED_TRACE(c.log_line);
            // A full-size frame whose data would be written by a Write: nothing of it lands.
            const std::vector<Reply> got = ask(request(c.cmd, 0x100, 512, Bytes(512, 0x00)), 1);
            ASSERT_EQ(got.size(), 1u);
            expect_bare(got[0], c.reply);
        }
        EXPECT_EQ(flash(), before);
    });
    const std::string log = vorn_test_log();
    for (const Case& c : cases) EXPECT_EQ(count(log, line(c.log_line)), 1u) << c.log_line;
}

// Writes the server must refuse: too much data, less payload than data_size, any byte outside the area
// (the sum computed without wrapping); each a Nack with its line, nothing written, and the next request
// served.
TEST(CryptoBackupServer, RefusedWritesTable) {
    struct Case {
        const char* what;
        Bytes frame;
        const char* log_line;
    };
    const std::vector<Case> cases = {
        {"513 bytes", request(CryptoBackupCmdWrite, 0, 513, Bytes(512, 0)), "Write of 513 bytes refused"},
        {"payload short by one", request(CryptoBackupCmdWrite, 0, 100, Bytes(99, 0)),
         "Write of 100 bytes refused"},
        {"header only", request(CryptoBackupCmdWrite, 0, 1), "Write of 1 bytes refused"},
        {"past the area's end", write_request(0x4F01, Bytes(256, 0)),
         "Write of 256 bytes at 0x00004f01 outside the key store refused"},
        {"at the area's end", write_request(kArea, Bytes(1, 0)),
         "Write of 1 bytes at 0x00005000 outside the key store refused"},
        {"the object store's sectors", write_request(0x8000, Bytes(16, 0)),
         "Write of 16 bytes at 0x00008000 outside the key store refused"},
        {"an address that wraps", write_request(0xFFFFFF00u, Bytes(512, 0)),
         "Write of 512 bytes at 0xffffff00 outside the key store refused"},
    };
    run([&] {
        const Bytes before = flash();
        for (const Case& c : cases) {
            SCOPED_TRACE(c.what);
            const std::vector<Reply> got = ask(c.frame, 1);
            ASSERT_EQ(got.size(), 1u);
            expect_bare(got[0], CryptoBackupCmdNack);
        }
        EXPECT_EQ(flash(), before);
        EXPECT_EQ(netproc_call_log_count("sl_si91x_command_to_write_common_flash"), 0u);
        // The last bytes of the area are the host's: acknowledged and written.
        const std::vector<Reply> got = ask(write_request(kArea - 4, Bytes(4, 0x00)), 1);
        ASSERT_EQ(got.size(), 1u);
        expect_bare(got[0], CryptoBackupCmdAsk);
        EXPECT_EQ(flash(kArea + 4), [] {
            Bytes b(kArea + 4, 0xFF);
            for (uint32_t i = kArea - 4; i < kArea; ++i) b[i] = 0;
            return b;
        }());
    });
    const std::string log = vorn_test_log();
    for (const Case& c : cases) EXPECT_EQ(count(log, line(c.log_line)), 1u) << c.log_line;
}

// Frames too short for the header or longer than the message: a line each, no reply, and the server
// answers the next request.
TEST(CryptoBackupServer, FramesOfTheWrongSizeAreDropped) {
    run([] {
        for (size_t size : {size_t(0), size_t(1), size_t(11), size_t(525), size_t(1019)}) {
            SCOPED_TRACE(size);
            Bytes frame(size, 0);
            if (size >= 4) frame[0] = CryptoBackupCmdUserDataWipe;
            EXPECT_TRUE(ask(frame, 0).empty());
        }
        const std::vector<Reply> got = ask(request(CryptoBackupCmdNwpInit), 1);
        ASSERT_EQ(got.size(), 1u);
        expect_bare(got[0], CryptoBackupCmdAsk);
        EXPECT_EQ(netproc_call_log_count("sl_si91x_command_to_write_common_flash"), 0u);
    });
    const std::string log = vorn_test_log();
    for (unsigned size : {0u, 1u, 11u, 525u, 1019u})
        EXPECT_EQ(count(log, line("Dropped frame of " + std::to_string(size) + " bytes")), 1u) << size;
    EXPECT_EQ(count(log, line("Starting thread")), 1u);
}

// Flash commands that fail: a write or a wipe answers Nack with the status; a read in the middle of a
// backup ends it with a Nack after the packets already sent, so the host sees the end at once.
TEST(CryptoBackupServer, FlashFailuresAnswerNack) {
    run([] {
        fail_next("sl_si91x_command_to_write_common_flash", 0, 0x21);
        std::vector<Reply> got = ask(write_request(0x200, Bytes(8, 0)), 1);
        ASSERT_EQ(got.size(), 1u);
        expect_bare(got[0], CryptoBackupCmdNack);

        fail_next("sl_si91x_command_to_write_common_flash", 0, 0x10F03);
        got = ask(request(CryptoBackupCmdUserDataWipe), 1);
        ASSERT_EQ(got.size(), 1u);
        expect_bare(got[0], CryptoBackupCmdNack);

        fail_next("sl_si91x_command_to_read_common_flash", 2, 0x22);
        got = ask(request(CryptoBackupCmdRead), 4);
        ASSERT_EQ(got.size(), 4u);
        expect_bare(got[0], CryptoBackupCmdAsk);
        EXPECT_EQ(got[1].event.cmd, CryptoBackupCmdRead);
        EXPECT_EQ(got[2].event.cmd, CryptoBackupCmdRead);
        expect_bare(got[3], CryptoBackupCmdNack);

        // Nothing stays taken: the next backup is whole.
        EXPECT_EQ(read_area(), Bytes(kArea, 0xFF));
    });
    const std::string log = vorn_test_log();
    EXPECT_EQ(count(log, line("Failed to write to NWP flash: 0x00000021")), 1u);
    EXPECT_EQ(count(log, line("Failed to wipe NWP flash: 0x00010f03")), 1u);
    EXPECT_EQ(count(log, line("Failed to read from NWP flash: 0x00000022")), 1u);
    EXPECT_EQ(count(log, line("Wiped NWP flash")), 0u);
}

// Requests sent back to back are served one after another, each by a worker of its own that starts only
// once the one before has been cleaned up; the replies come in the order of the requests.
TEST(CryptoBackupServer, BackToBackRequestsAreServedInOrder) {
    run([] {
        const Bytes data = pattern(300, 9);
        send(request(CryptoBackupCmdRead));
        send(write_request(0x1000, data));
        send(request(CryptoBackupCmdNwpDeinit));
        ASSERT_TRUE(wait_until([] { return replies().size() >= 1 + kPackets + 2; }, 5000));
        vorn_delay_ms(100);
        const std::vector<Reply> got = replies();
        ASSERT_EQ(got.size(), 1 + kPackets + 2);
        EXPECT_EQ(got[0].event.cmd, CryptoBackupCmdAsk);
        for (uint32_t i = 1; i <= kPackets; ++i) EXPECT_EQ(got[i].event.cmd, CryptoBackupCmdRead);
        expect_bare(got[kPackets + 1], CryptoBackupCmdAsk);  // the write's
        expect_bare(got[kPackets + 2], CryptoBackupCmdAsk);  // the deinit's
        Bytes written(data.size());
        ASSERT_TRUE(sim_flash_read(0x1000, written.data(), uint32_t(written.size())));
        EXPECT_EQ(written, data);
    });
    // Start, Stop, Start, Stop, Start, Stop: never two workers at once.
    const std::string log = vorn_test_log();
    std::string order;
    for (size_t at = log.find("][CryptoBackupServer] \x1b[0mSt"); at != std::string::npos;
         at = log.find("][CryptoBackupServer] \x1b[0mSt", at + 1)) {
        const std::string rest = log.substr(at + 26, 14);
        if (rest.rfind("Start\r", 0) == 0) order += 'S';
        if (rest.rfind("Stop\r", 0) == 0) order += 'E';
    }
    EXPECT_EQ(order, "SESESE");
    EXPECT_EQ(count(log, line("Stopping thread")), 3u);
}

// A worker waits for the Wi-Fi service's record before it touches the flash: a request sent before the
// network processor runs is answered once it does.
TEST(CryptoBackupServer, WorkerWaitsForTheNetworkProcessor) {
    netproc_calls_reset();
    sim_flash_open_memory();
    netproc_flash_faults_clear();
    netproc_reset();
    vorn_test_run([] {
        vorn_record_init();
        vorn_log_set_level(VornLogLevelDebug);
        hal_board_reset();
        fake_host_link_start();
        vorn_delay_ms(100);
        fake_host_link_announce(IntercomChannelIdCryptoBackup);
        crypto_backup_server_init();
        send(request(CryptoBackupCmdUserDataWipe));
        vorn_delay_ms(500);
        EXPECT_TRUE(replies().empty());
        EXPECT_EQ(netproc_call_log_count("sl_si91x_command_to_write_common_flash"), 0u);
        netproc_start();
        vorn_record_create("wifi", nullptr);
        ASSERT_TRUE(wait_until([] { return !replies().empty(); }, 2000));
        expect_bare(replies()[0], CryptoBackupCmdAsk);
    });
}

// A backup of a store with a private key sends the key to the host, as the backup must, but never to the log.
TEST(CryptoBackupServer, NoKeyByteReachesTheLog) {
    Bytes scalar;
    run([&] {
        VornHalCryptoKey* key = nullptr;
        ASSERT_EQ(vorn_hal_crypto_gen_random_key(&key, VornHalCryptoKeyTypeEcdsaPriv256),
                  VornHalCryptoStatusOk);
        scalar.assign(key->data, key->data + key->length);
        ASSERT_EQ(vorn_hal_crypto_storage_write_ex(key, VornHalCryptoPartitionMain, 17, nullptr),
                  VornHalCryptoStatusOk);
        vorn_hal_crypto_key_free(key);
        const Bytes area = read_area();
        ASSERT_EQ(area.size(), kArea);
        EXPECT_TRUE(std::search(area.begin(), area.end(), scalar.begin(), scalar.end()) != area.end());
        const Bytes slot(area.begin(), area.begin() + VORN_HAL_CRYPTO_SLOT_HEADER_SIZE + 32);
        ask(request(CryptoBackupCmdUserDataWipe), 1);
        ask(write_request(0, slot), 1);
    });
    const std::string log = vorn_test_log();
    std::string upper = hex(scalar);
    for (char& c : upper) c = char(toupper((unsigned char)c));
    EXPECT_EQ(log.find(hex(scalar)), std::string::npos);
    EXPECT_EQ(log.find(upper), std::string::npos);
    EXPECT_EQ(log.find(std::string(scalar.begin(), scalar.end())), std::string::npos);
}

}  // namespace
