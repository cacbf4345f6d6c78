// Fuzz target "crypto_backup": CryptoBackup messages through the backup server's receive callback, each
// served by its own "CryptoBackup" worker as on the device, over a common flash of this target's own: the
// network processor's flash commands are wrapped at link time and served from memory (a write only clears
// bits, as NOR does; an erase sets them), and the server's replies are taken where it sends them.
//
// Checked for each message against a model of the flash:
// - no flash command reaches outside the key-store area 0x0000-0x4FFF, whatever address and length the
//   message names;
// - a message shorter than its header or longer than the whole message starts nothing and answers nothing;
// - every reply is the whole 524 bytes, zero apart from the fields it names;
// - Read answers Ask, then the area in 40 packets of 512 bytes as the flash holds it (a failing read ends
//   the transfer with Nack); Write answers Ask and programs exactly the bytes it names, or answers Nack
//   and changes nothing; UserDataWipe erases exactly the area; NwpInit and NwpDeinit answer Ask; any other
//   command answers Error; nothing else ever changes the flash;
// - the worker ends and gives the access lock back after every request.
//
// Input: [fail] then messages as fuzz/support/fuzz_frames.h describes; fail n > 0 makes the n-th flash
// command of the input fail.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "chip_sdk/sl_si91x_common_flash.h"
#include "crypto_backup_server_i.h"
#include "fuzz_frames.h"
#include "kernel.h"
#include "record.h"
#include "vorn_semaphore.h"

namespace {

using Bytes = std::vector<uint8_t>;

constexpr uint32_t kArea = CRYPTO_BACKUP_AREA_SIZE;
constexpr uint32_t kPackets = kArea / CRYPTO_BACKUP_DATA_MAX;
// A read is 41 replies 10 ms apart: far less than this.
constexpr uint32_t kServeLimitMs = 5000;

uint8_t g_flash[kArea];
Bytes g_initial;
std::vector<Bytes> g_replies;
uint32_t g_commands;
uint32_t g_fail_at;
bool g_failed;
uint8_t g_channel_storage;

[[noreturn]] void fail(const char* what, size_t detail = 0) {
    fprintf(stderr, "fuzz_crypto_backup: %s (%zu)\n", what, detail);
    fflush(stderr);
    abort();
}

// An empty write at the area's end touches nothing and counts as inside.
bool in_area(uint32_t address, size_t length) {
    return address <= kArea && length <= kArea - address;
}

// The next command fails when the input says so.
bool command_fails() {
    const bool fails = ++g_commands == g_fail_at;
    g_failed = g_failed || fails;
    return fails;
}

uint32_t u32_at(const uint8_t* bytes, size_t offset) {
    uint32_t v = 0;
    memcpy(&v, bytes + offset, sizeof v);
    return v;
}

void check_reply(const Bytes& reply, uint32_t cmd) {
    if (reply.size() != sizeof(CryptoBackupEvent)) fail("a reply's size", reply.size());
    if (u32_at(reply.data(), 0) != cmd) fail("a reply's command", u32_at(reply.data(), 0));
    for (size_t i = 4; i < reply.size(); ++i)
        if (reply[i] != 0) fail("a reply carries bytes it does not name", i);
}

void check_read(const Bytes& before) {
    if (g_replies.empty()) fail("a read answered nothing");
    check_reply(g_replies[0], CryptoBackupCmdAsk);
    size_t packet = 0;
    for (; packet < kPackets && packet + 1 < g_replies.size(); ++packet) {
        const Bytes& r = g_replies[packet + 1];
        if (r.size() != sizeof(CryptoBackupEvent)) fail("a packet's size", r.size());
        if (u32_at(r.data(), 0) != CryptoBackupCmdRead) break;
        if (u32_at(r.data(), 4) != 0 || u32_at(r.data(), 8) != CRYPTO_BACKUP_DATA_MAX)
            fail("a packet's address or size", packet);
        if (memcmp(r.data() + CRYPTO_BACKUP_HEADER_SIZE, before.data() + packet * CRYPTO_BACKUP_DATA_MAX,
                   CRYPTO_BACKUP_DATA_MAX) != 0)
            fail("a packet's bytes are not the flash's", packet);
    }
    if (g_failed) {
        if (g_replies.size() != packet + 2) fail("replies after a failed read", g_replies.size());
        check_reply(g_replies.back(), CryptoBackupCmdNack);
    } else if (packet != kPackets || g_replies.size() != kPackets + 1) {
        fail("a whole read's packets", g_replies.size());
    }
}

// What a message must have done to the flash, and the one reply it gets (none for a read: check_read).
void expect(const FuzzFrame& frame, Bytes& flash, uint32_t& reply) {
    const uint32_t cmd = u32_at(frame.data, 0);
    switch (cmd) {
        case CryptoBackupCmdWrite: {
            const uint32_t address = u32_at(frame.data, 4);
            const uint32_t data_size = u32_at(frame.data, 8);
            const size_t payload = frame.size - CRYPTO_BACKUP_HEADER_SIZE;
            const bool ok = data_size <= CRYPTO_BACKUP_DATA_MAX && data_size <= payload &&
                            uint64_t(address) + data_size <= kArea && !g_failed;
            reply = ok ? CryptoBackupCmdAsk : CryptoBackupCmdNack;
            if (ok)
                for (uint32_t i = 0; i < data_size; ++i)
                    flash[address + i] &= frame.data[CRYPTO_BACKUP_HEADER_SIZE + i];
            return;
        }
        case CryptoBackupCmdUserDataWipe:
            reply = g_failed ? CryptoBackupCmdNack : CryptoBackupCmdAsk;
            if (!g_failed) memset(flash.data(), 0xFF, flash.size());
            return;
        case CryptoBackupCmdNwpInit:
        case CryptoBackupCmdNwpDeinit:
            reply = CryptoBackupCmdAsk;
            return;
        default:
            reply = CryptoBackupCmdError;
            return;
    }
}

void deliver(const FuzzFrame& frame) {
    CryptoBackupServer* s = &crypto_backup_server;
    g_replies.clear();
    g_failed = false;
    const uint32_t commands_before = g_commands;
    const Bytes before(g_flash, g_flash + kArea);
    crypto_backup_server_rx_callback(frame.data, frame.size, s);
    const bool taken = frame.size >= CRYPTO_BACKUP_HEADER_SIZE && frame.size <= sizeof(CryptoBackupEvent);
    uint32_t waited = 0;
    while (vorn_semaphore_get_count(s->access_semaphore) == 0) {
        if (!taken) fail("a refused message holds the lock", frame.size);
        if (waited > kServeLimitMs) fail("a request never ends", frame.size);
        vorn_delay_ms(5);
        waited += 5;
    }
    if (s->buffer != nullptr || s->buffer_size != 0) fail("the request's copy kept after it was served");
    Bytes flash = before;
    if (!taken) {
        if (!g_replies.empty() || g_commands != commands_before) fail("a refused message acted", frame.size);
    } else if (u32_at(frame.data, 0) == CryptoBackupCmdRead) {
        check_read(before);
    } else {
        uint32_t reply = 0;
        expect(frame, flash, reply);
        if (g_replies.size() != 1) fail("replies to one request", g_replies.size());
        check_reply(g_replies[0], reply);
    }
    if (memcmp(flash.data(), g_flash, kArea) != 0) fail("the flash is not what the requests made it");
}

}  // namespace

extern "C" {

sl_status_t __wrap_sl_si91x_command_to_read_common_flash(uint32_t address, size_t length, uint8_t* output) {
    if (!in_area(address, length)) fail("a read outside the key-store area", address);
    if (command_fails()) return SL_STATUS_FAIL;
    memcpy(output, g_flash + address, length);
    return SL_STATUS_OK;
}

sl_status_t __wrap_sl_si91x_command_to_write_common_flash(uint32_t address, const uint8_t* data,
                                                          uint16_t length, uint8_t erase_flag) {
    if (!in_area(address, length)) fail("a write outside the key-store area", address);
    if (command_fails()) return SL_STATUS_FAIL;
    if (erase_flag != 0) {
        memset(g_flash + address, 0xFF, length);
    } else {
        for (uint16_t i = 0; i < length; ++i) g_flash[address + i] &= data[i];
    }
    return SL_STATUS_OK;
}

size_t __wrap_intercom_tx(IntercomChannel* channel, const void* data, size_t data_size, uint32_t timeout_ms) {
    (void)timeout_ms;
    if (channel != reinterpret_cast<IntercomChannel*>(&g_channel_storage)) fail("sent on another channel");
    const uint8_t* bytes = static_cast<const uint8_t*>(data);
    g_replies.emplace_back(bytes, bytes + data_size);
    return data_size;
}

int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    memcpy(g_flash, g_initial.data(), kArea);
    g_commands = 0;
    g_fail_at = size > 0 ? data[0] : 0;
    if (size == 0) return 0;
    for (const FuzzFrame& frame : fuzz_frames_split(data + 1, size - 1, 8)) deliver(frame);
    return 0;
}

int LLVMFuzzerInitialize(int* argc, char*** argv) {
    (void)argc;
    (void)argv;
    // A key store with something in it: every byte of the area distinct enough that a packet read from
    // the wrong place shows.
    g_initial.resize(kArea);
    for (size_t i = 0; i < kArea; ++i) g_initial[i] = uint8_t(i * 7u + (i >> 9) * 13u + 1u);
    vorn_record_init();
    // The worker waits for the Wi-Fi service's record, made once the processor runs.
    static uint8_t wifi_state;
    vorn_record_create("wifi", &wifi_state);
    // The server as its start-up hook makes it, with the channel a stand-in (the link is not this target's).
    CryptoBackupServer* s = &crypto_backup_server;
    s->access_semaphore = vorn_semaphore_alloc(1, 1);
    s->buffer = nullptr;
    s->buffer_size = 0;
    s->intercom_ch = reinterpret_cast<IntercomChannel*>(&g_channel_storage);
    return 0;
}

}  // extern "C"
