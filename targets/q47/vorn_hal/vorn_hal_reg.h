#pragma once

// Every memory-mapped register access of the hardware layer goes through
// these. On the chip they are volatile accesses; on the simulator they reach
// the bus, which routes the address to the peripheral model that owns it (read
// side effects, write-1-to-clear bits and status bits that come on while a
// loop polls all work unchanged).

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__arm__)

static inline uint32_t vorn_hal_reg_read32(uint32_t address) {
    return *(volatile uint32_t*)(uintptr_t)address;
}
static inline void vorn_hal_reg_write32(uint32_t address, uint32_t value) {
    *(volatile uint32_t*)(uintptr_t)address = value;
}
static inline uint16_t vorn_hal_reg_read16(uint32_t address) {
    return *(volatile uint16_t*)(uintptr_t)address;
}
static inline void vorn_hal_reg_write16(uint32_t address, uint16_t value) {
    *(volatile uint16_t*)(uintptr_t)address = value;
}
static inline uint8_t vorn_hal_reg_read8(uint32_t address) {
    return *(volatile uint8_t*)(uintptr_t)address;
}
static inline void vorn_hal_reg_write8(uint32_t address, uint8_t value) {
    *(volatile uint8_t*)(uintptr_t)address = value;
}

#else

uint32_t vorn_hal_reg_read32(uint32_t address);
void vorn_hal_reg_write32(uint32_t address, uint32_t value);
uint16_t vorn_hal_reg_read16(uint32_t address);
void vorn_hal_reg_write16(uint32_t address, uint16_t value);
uint8_t vorn_hal_reg_read8(uint32_t address);
void vorn_hal_reg_write8(uint32_t address, uint8_t value);

#endif

static inline void vorn_hal_reg_set32(uint32_t address, uint32_t bits) {
    vorn_hal_reg_write32(address, vorn_hal_reg_read32(address) | bits);
}
static inline void vorn_hal_reg_clear32(uint32_t address, uint32_t bits) {
    vorn_hal_reg_write32(address, vorn_hal_reg_read32(address) & ~bits);
}
static inline void vorn_hal_reg_modify32(uint32_t address, uint32_t mask, uint32_t value) {
    vorn_hal_reg_write32(address, (vorn_hal_reg_read32(address) & ~mask) | (value & mask));
}

#ifdef __cplusplus
}
#endif
