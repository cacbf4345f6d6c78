// Power cuts: a seeded workload (writes of random sizes, overwrites,
// counters, deletions, an erase of everything, enough to repack many times)
// is cut at every flash command in turn. The store is then opened again on
// what the flash holds, and every object must be at the value it had before
// the operation that was cut or at the value that operation gave it, never
// lost or mixed; and the store must go on working.
#include <gtest/gtest.h>

#include <stdio.h>

#include <map>
#include <random>
#include <vector>

#include "nvm3_test_support.h"
#include "sim_models/flash.h"

namespace {

nvm3_Handle_t g_store;
nvm3_Handle_t* const h = &g_store;

struct Value {
    bool exists = false;
    bool counter = false;
    std::vector<uint8_t> data;
    uint32_t count = 0;
    bool operator==(const Value& o) const {
        return exists == o.exists &&
               (!exists || (counter == o.counter && data == o.data && count == o.count));
    }
};
using Model = std::map<uint32_t, Value>;

enum class Op { Write, WriteCounter, Increment, Delete, EraseAll };
struct Step {
    Op op;
    uint32_t key;
    uint32_t seed;
    uint32_t length;
    uint32_t value;
};

constexpr uint32_t kKeys = 16;

std::vector<Step> workload() {
    std::mt19937 rng(20261216);
    std::vector<Step> steps;
    for (int i = 0; i < 220; ++i) {
        Step s{Op::Write, uint32_t(rng() % kKeys), uint32_t(rng()), 0, 0};
        const uint32_t pick = rng() % 100;
        if (i == 150) {
            s.op = Op::EraseAll;
        } else if (pick < 60) {
            // Mostly small and mid-sized, now and then the largest object.
            const uint32_t size_pick = rng() % 10;
            s.length = size_pick == 0 ? NVM3_MAX_OBJECT_SIZE : size_pick < 4 ? rng() % 32 : 1 + rng() % 1500;
        } else if (pick < 72) {
            s.op = Op::WriteCounter;
            s.key = kKeys + rng() % 4;
            s.value = rng();
        } else if (pick < 88) {
            s.op = Op::Increment;
            s.key = kKeys + rng() % 4;
        } else {
            s.op = Op::Delete;
        }
        steps.push_back(s);
    }
    return steps;
}

// Runs one step on the store and on the model; the store's refusal of an
// increment or deletion of a missing object matches the model's. True when
// the store took the step.
bool run_step(const Step& s, Model* model) {
    Value& v = (*model)[s.key];
    switch (s.op) {
        case Op::Write: {
            const std::vector<uint8_t> data = pattern(s.seed, s.length);
            if (nvm3_writeData(h, s.key, data.data(), data.size()) != NVM3_OK) return false;
            v = Value{true, false, data, 0};
            return true;
        }
        case Op::WriteCounter:
            if (nvm3_writeCounter(h, s.key, s.value) != NVM3_OK) return false;
            v = Value{true, true, {}, s.value};
            return true;
        case Op::Increment: {
            uint32_t now = 0;
            if (nvm3_incrementCounter(h, s.key, &now) != NVM3_OK) return false;
            v.count = now;
            return true;
        }
        case Op::Delete:
            if (nvm3_deleteObject(h, s.key) != NVM3_OK) return false;
            v = Value();
            return true;
        case Op::EraseAll:
            if (nvm3_eraseAll(h) != NVM3_OK) return false;
            model->clear();
            return true;
    }
    return false;
}

// What a step would have left had it been taken, for the keys it changes.
Model would_be(const Step& s, const Model& before) {
    Model changed;
    switch (s.op) {
        case Op::Write:
            changed[s.key] = Value{true, false, pattern(s.seed, s.length), 0};
            break;
        case Op::WriteCounter:
            changed[s.key] = Value{true, true, {}, s.value};
            break;
        case Op::Increment: {
            const auto it = before.find(s.key);
            if (it != before.end() && it->second.exists && it->second.counter) {
                changed[s.key] = it->second;
                ++changed[s.key].count;
            }
            break;
        }
        case Op::Delete:
            changed[s.key] = Value();
            break;
        case Op::EraseAll:
            for (const auto& kv : before) changed[kv.first] = Value();
            break;
    }
    return changed;
}

Value stored(uint32_t key) {
    Value v;
    uint32_t type = 0;
    size_t length = 0;
    if (nvm3_getObjectInfo(h, key, &type, &length) != NVM3_OK) return v;
    v.exists = true;
    v.counter = type == NVM3_OBJECTTYPE_COUNTER;
    if (v.counter) {
        EXPECT_EQ(nvm3_readCounter(h, key, &v.count), NVM3_OK);
    } else {
        v.data.resize(length);
        EXPECT_EQ(nvm3_readData(h, key, v.data.data(), length), NVM3_OK);
    }
    return v;
}

Value lookup(const Model& model, uint32_t key) {
    const auto it = model.find(key);
    return it == model.end() ? Value() : it->second;
}

// Runs the workload on a fresh store with a cut at command n (0: none) that
// lets torn bytes of it land, reopens, and checks every key. Returns false
// when a check failed.
bool run_with_cut(const std::vector<Step>& steps, uint32_t n, uint32_t torn) {
    open_fresh(h);
    SimFlashPowerCut cut = {n, torn, nullptr, nullptr};
    sim_flash_set_power_cut(&cut);
    Model before, after;
    size_t i = 0;
    for (; i < steps.size(); ++i) {
        before = after;
        run_step(steps[i], &after);
        if (sim_flash_power_is_cut()) break;
    }
    if (n != 0 && i == steps.size()) {
        ADD_FAILURE() << "the cut at command " << n << " never came";
        return false;
    }
    if (n == 0) before = after;
    // Power back: the flash takes commands again; the store starts afresh.
    const SimFlashPowerCut none = {};
    sim_flash_set_power_cut(&none);
    if (reopen(h) != NVM3_OK) {
        ADD_FAILURE() << "no store after a cut at command " << n << " (" << torn << " bytes torn)";
        return false;
    }
    bool ok = true;
    for (uint32_t key = 0; key < kKeys + 4; ++key) {
        const Value got = stored(key);
        if (!(got == lookup(before, key)) && !(got == lookup(after, key))) {
            ADD_FAILURE() << "key " << key << " neither old nor new after a cut at command " << n
                          << " in step " << i << " (" << torn << " bytes torn)";
            ok = false;
        }
    }
    // And it goes on working, through another restart.
    const std::vector<uint8_t> probe = pattern(n, 300);
    const Ecode_t probe_status = nvm3_writeData(h, kKeys + 10, probe.data(), probe.size());
    if (probe_status != NVM3_OK || reopen(h) != NVM3_OK ||
        !(stored(kKeys + 10) == Value{true, false, probe, 0})) {
        ADD_FAILURE() << "the store does not work on after a cut at command " << n << " (" << torn
                      << " bytes torn): " << std::hex << probe_status;
        ok = false;
    }
    return ok;
}

// Runs the workload on a fresh store whose flash fails command n (keep bytes
// of it landing), then reopens. Every object must be at the value the calls
// reported, both before and after the reopen: a write reported failed never
// shows, and one whose record landed whole reports success. Only a failed
// erase-all may leave its objects either way, as the erases it did stand.
// Returns false when a check failed.
bool run_with_failure(const std::vector<Step>& steps, uint32_t n, uint32_t keep) {
    sim_flash_open_memory();
    g_fail = FailingFlash{0, 0, false};
    if (nvm3_open(h, &kFailingFlash, kStoreBase, kStoreBytes) != NVM3_OK) return false;
    g_fail = FailingFlash{n, keep, false};
    Model model, maybe;
    bool failed = false;
    for (const Step& s : steps) {
        const Model before = model;
        const bool taken = run_step(s, &model);
        if (g_fail.hit && !failed) {
            failed = true;
            if (!taken && s.op == Op::EraseAll) maybe = would_be(s, before);
        } else if (taken) {
            if (s.op == Op::EraseAll) maybe.clear();
            maybe.erase(s.key);
        }
    }
    if (!failed) {
        ADD_FAILURE() << "command " << n << " never came";
        return false;
    }
    bool ok = true;
    for (int pass = 0; pass < 2; ++pass) {
        if (pass == 1 && reopen(h) != NVM3_OK) {
            ADD_FAILURE() << "no store after a failed command " << n << " (" << keep << " bytes landed)";
            return false;
        }
        for (uint32_t key = 0; key < kKeys + 4; ++key) {
            const Value got = stored(key);
            const auto alt = maybe.find(key);
            if (!(got == lookup(model, key)) && (alt == maybe.end() || !(got == alt->second))) {
                ADD_FAILURE() << "key " << key << (pass == 0 ? " before" : " after")
                              << " the reopen is not as the calls said, failed command " << n << " (" << keep
                              << " bytes landed)";
                ok = false;
            }
        }
    }
    return ok;
}

TEST(Nvm3FailedCommand, AFailedWriteOrEraseLosesNothingWrittenAfterIt) {
    const std::vector<Step> steps = workload();
    open_fresh(h);
    Model model;
    for (const Step& s : steps) run_step(s, &model);
    const uint32_t commands = sim_flash_command_count();
    // Nothing of the command landed (a refusal), a torn record header, a
    // record cut after its header.
    uint32_t tried = 0, failed = 0;
    for (uint32_t keep : {0u, 9u, 600u}) {
        for (uint32_t n = 1; n <= commands; ++n) {
            ++tried;
            if (!run_with_failure(steps, n, keep)) ++failed;
            if (failed > 5) FAIL() << "stopping after " << failed << " failed commands";
        }
    }
    printf("failed commands: %u tried, %u with a wrong object\n", tried, failed);
    EXPECT_EQ(failed, 0u);
}

TEST(Nvm3PowerCut, EveryCommandOfTheWorkloadCutLeavesOldOrNew) {
    const std::vector<Step> steps = workload();
    // The uncut run: the reference, and the number of commands to cut at.
    ASSERT_TRUE(run_with_cut(steps, 0, 0));
    open_fresh(h);
    Model model;
    g_erases = 0;
    for (const Step& s : steps) run_step(s, &model);
    const uint32_t commands = sim_flash_command_count();
    // Enough to repack the area several times over (the erase of everything
    // accounts for at most five of these).
    const uint32_t erases = g_erases;
    ASSERT_GE(erases, 15u);
    // Each cut with nothing of the command landed, a torn record header, and
    // a record (or erase) cut after its header.
    uint32_t tried = 0, failed = 0;
    for (uint32_t torn : {0u, 9u, 600u}) {
        for (uint32_t n = 1; n <= commands; ++n) {
            ++tried;
            if (!run_with_cut(steps, n, torn)) ++failed;
            if (failed > 5) FAIL() << "stopping after " << failed << " failed cuts";
        }
    }
    printf("power cuts: %u commands (%u page erases) in the workload, %u cuts tried, %u failed\n", commands,
           erases, tried, failed);
    EXPECT_EQ(failed, 0u);
}

}  // namespace
