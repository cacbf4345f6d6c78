/*
 * Wraps a test body in a known start state and gives it helpers for hex data, call counts and
 * injected failures. The resets and the seed come before vorn_test_run, while the board reset and
 * the start and stop of the network processor happen inside it, around the body. A call count
 * needs a sequence number taken before the calls of interest.
 */
#pragma once

// The crypto layer's tests run on a fresh board with the network processor started and its common flash
// erased in memory; the processor's generator is seeded, so runs repeat.

#include <stdint.h>

#include <functional>
#include <string>
#include <vector>

#include "hal_board.h"
#include "netproc/netproc.h"
#include "netproc/netproc_calls.h"
#include "netproc/netproc_crypto.h"
#include "netproc/netproc_flash.h"
#include "sim_models/flash.h"
#include "vorn_test.h"

inline void crypto_run(const std::function<void()>& body, bool start_netproc = true) {
    netproc_calls_reset();
    sim_flash_open_memory();
    netproc_flash_faults_clear();
    netproc_flash_set_strict(false);
    netproc_reset();
    netproc_crypto_seed_trng(20);
    vorn_test_run([&] {
        hal_board_reset();
        if (start_netproc) netproc_start();
        body();
        if (start_netproc) netproc_stop();
    });
}

// A last odd digit is dropped: abc gives the single byte 0xab.
inline std::vector<uint8_t> unhex(const std::string& hex) {
    std::vector<uint8_t> out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(uint8_t(std::stoul(hex.substr(i, 2), nullptr, 16)));
    return out;
}

inline std::string tohex(const uint8_t* data, size_t size) {
    static const char kDigits[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < size; ++i) {
        out += kDigits[data[i] >> 4];
        out += kDigits[data[i] & 15];
    }
    return out;
}

/** Calls of one stand-in since seq `since`. */
inline size_t calls_of(const char* name, uint64_t since) {
    // Static, so the buffer is shared between calls and overwritten by the next one.
    static NetprocCallEntry entries[NETPROC_CALL_LOG_SIZE];
    const size_t n = netproc_call_log_read(since, entries, NETPROC_CALL_LOG_SIZE);
    size_t count = 0;
    for (size_t i = 0; i < n; ++i) count += std::string(entries[i].name) == name ? 1 : 0;
    return count;
}

inline void fail_calls(const char* name, uint32_t after, uint32_t count, uint32_t status) {
    NetprocFault f = {};
    f.kind = NetprocFaultFail;
    snprintf(f.call, sizeof f.call, "%s", name);
    f.after = after;
    f.count = count;
    f.status = status;
    netproc_fault_add(&f);
}
