#include "cli_command.h"

#include <stdio.h>

#include <atomic>

#include "check.h"

namespace {

// Keys a command read while it looked for Ctrl+C, kept for whoever reads the pipe next: the shell once the
// command has returned. One holder per pipe end that has keys waiting, claimed by the command thread and
// given up by the reader that takes the last key. A pipe end's holder is only ever used by one thread at a
// time (the command, then, after the join, the shell), so only the claim needs to be atomic.
struct HeldKeys {
    std::atomic<PipeSide*> side;
    uint8_t count;
    char keys[CLI_COMMAND_HELD_KEYS_MAX];
};

HeldKeys held_keys[CLI_COMMAND_HELD_PIPES_MAX];

HeldKeys* held_find(PipeSide* side) {
    for (HeldKeys& held : held_keys) {
        if (held.side.load() == side) return &held;
    }
    return nullptr;
}

HeldKeys* held_claim(PipeSide* side) {
    HeldKeys* held = held_find(side);
    if (held != nullptr) return held;
    for (HeldKeys& free_holder : held_keys) {
        PipeSide* none = nullptr;
        if (free_holder.side.compare_exchange_strong(none, side)) {
            free_holder.count = 0;
            return &free_holder;
        }
    }
    return nullptr;
}

void held_release(HeldKeys* held) {
    held->count = 0;
    held->side.store(nullptr);
}

}  // namespace

extern "C" bool cli_is_pipe_broken_or_is_etx_next_char(PipeSide* side) {
    vorn_check(side != nullptr);
    if (pipe_state(side) == PipeStateBroken) return true;
    if (pipe_bytes_available(side) == 0) return false;
    const int c = getchar();
    if (c == CLI_COMMAND_ETX) return true;
    if (c < 0) return false;
    HeldKeys* held = held_claim(side);
    // With every holder taken or this one full the key is lost, as it would be with no room to type into.
    if (held != nullptr && held->count < CLI_COMMAND_HELD_KEYS_MAX) held->keys[held->count++] = char(c);
    return false;
}

extern "C" bool cli_command_has_held_keys(PipeSide* side) {
    vorn_check(side != nullptr);
    return held_find(side) != nullptr;
}

extern "C" bool cli_command_take_held_key(PipeSide* side, char* key) {
    vorn_check(side != nullptr && key != nullptr);
    HeldKeys* held = held_find(side);
    if (held == nullptr) return false;
    *key = held->keys[0];
    held->count--;
    for (uint8_t i = 0; i < held->count; i++) held->keys[i] = held->keys[i + 1];
    if (held->count == 0) held_release(held);
    return true;
}

extern "C" void cli_print_usage(const char* cmd, const char* usage, const char* arg) {
    vorn_check(cmd != nullptr);
    vorn_check(usage != nullptr);
    if (arg == nullptr) {
        printf("usage: %s %s", cmd, usage);
    } else {
        printf("%s: illegal option -- %s\r\nusage: %s %s", cmd, arg, cmd, usage);
    }
}
