// Hardware random number generator (0x45090000): +0 control (bit 0 enable), +4 data.
//
// Notes (deviations from silicon):
// - The words come from a seedable pseudo-random sequence (SplitMix64, the upper half of each output), so
//   runs repeat; every reset starts the sequence from the same default seed.
// - While the generator is disabled a data read returns 0: a fill that reads after its generator was
//   switched off shows as zero words. There is no ready delay: every read while enabled is a fresh word.
// - A test can make the generator stuck (sim_rng_set_stuck): every read repeats the last word, the fault a
//   health test must catch.
// - The HWRNG_PCLK gate (set 1, bit 22) must be on for any register access (strict mode).
#include "sim_models/rng.h"

#include "sim_bus/bus.h"
#include "sim_models/clocks.h"
#include "vorn_hal_rng_regs.h"

namespace {

constexpr unsigned kGateSet = 1;
constexpr unsigned kGateBit = 22;
constexpr uint64_t kDefaultSeed = 0x2545F4914F6CDD1Dull;

struct Rng {
    uint32_t ctrl;
    uint64_t state;
    bool stuck;
    uint32_t last;
};

Rng g_rng;

uint32_t rng_next(void) {
    if (g_rng.stuck) return g_rng.last;
    g_rng.state += 0x9E3779B97F4A7C15ull;
    uint64_t z = g_rng.state;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    z ^= z >> 31;
    g_rng.last = uint32_t(z >> 32);
    return g_rng.last;
}

void check_gate(uint32_t address) {
    if (!sim_clocks_gate_is_on(kGateSet, kGateBit))
        sim_bus_fail(address, "RNG accessed with its HWRNG_PCLK gate off");
}

uint32_t rng_read(void* model, uint32_t offset, uint32_t size) {
    (void)model;
    (void)size;
    const uint32_t address = RNG_BASE + offset;
    check_gate(address);
    if (address == RNG_CTRL) return g_rng.ctrl;
    if (address == RNG_DATA) return (g_rng.ctrl & RNG_CTRL_ENABLE) != 0 ? rng_next() : 0u;
    sim_bus_fail(address, "read of an unmodelled RNG register");
}

void rng_write(void* model, uint32_t offset, uint32_t value, uint32_t size) {
    (void)model;
    (void)size;
    const uint32_t address = RNG_BASE + offset;
    check_gate(address);
    if (address != RNG_CTRL) sim_bus_fail(address, "write of an unmodelled RNG register");
    g_rng.ctrl = value & RNG_CTRL_ENABLE;
}

}  // namespace

extern "C" {

void sim_rng_reset(void) {
    g_rng = Rng{};
    g_rng.state = kDefaultSeed;
}

void sim_rng_map(void) {
    const SimBusRegion region = {"RNG", RNG_BASE, RNG_WINDOW, SimBusWidth32, rng_read, rng_write, &g_rng};
    sim_bus_map(&region);
}

void sim_rng_seed(uint64_t seed) {
    g_rng.state = seed;
}

void sim_rng_set_stuck(bool stuck) {
    g_rng.stuck = stuck;
}

}  // extern "C"
