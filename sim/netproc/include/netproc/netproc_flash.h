// The network processor's common flash, as its commands see it: the board's flash model (sim_models/flash.h,
// the run folder's flash file, NOR semantics, one command counter and the power cut) at the addresses the
// commands give, plus what the processor adds in front of it: a strict mode, torn writes, and the wrap
// engine's per-device secret, which lives in the common flash's last sector and which no command reaches.
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define NETPROC_FLASH_SECTOR_BYTES 0x1000u
#define NETPROC_FLASH_SECRET_BYTES 32u
/** The wrap engine's sector of the common flash (README "The flash file"). */
#define NETPROC_FLASH_SECRET_ADDRESS 0xF000u
#define NETPROC_FLASH_SECRET_END 0x10000u

/** Status values of the model (the stand-ins return them as they are). */
enum {
    NetprocFlashOk = 0,
    NetprocFlashOutOfRange = 0x21,   /**< outside the flash, or the wrap engine's sector */
    NetprocFlashNotErased = 0x10F01, /**< strict mode: a write to bytes that are not erased */
    NetprocFlashFailed = 0x10F02,    /**< a torn write */
    NetprocFlashUnaligned = 0x10F03, /**< an erase that is not whole sectors */
};

uint32_t netproc_flash_read(uint32_t address, uint8_t* data, uint32_t size);
/** One write command: NOR (each byte becomes old AND new). */
uint32_t netproc_flash_write(uint32_t address, const uint8_t* data, uint32_t size);
/** One erase command, whole 4 KiB sectors only. */
uint32_t netproc_flash_erase(uint32_t address, uint32_t size);

/** Strict mode (off by default): a write to any byte that is not 0xFF fails and lands nothing. */
void netproc_flash_set_strict(bool strict);

/** Write and erase commands of the board's flash since it was opened. */
uint64_t netproc_flash_commands(void);

typedef void (*NetprocFlashPowerOff)(void);
/** Cuts the power at the after+1th flash command from now (any writer's): its first `keep` bytes land,
 * nothing after it does, and power_off runs (kelu-sim ends there; null in unit tests). */
void netproc_flash_cut_power(uint32_t after, uint32_t keep, NetprocFlashPowerOff power_off);
/** The after+1th common-flash write from now lands its first `keep` bytes and fails (silent: reports
 * success, a flash that drops bytes); later ones work. */
void netproc_flash_tear(uint32_t after, uint32_t keep, bool silent);
/** Forgets an armed cut or tear and a cut that happened (the power back on). */
void netproc_flash_faults_clear(void);
bool netproc_flash_power_is_cut(void);
/** XORs mask into the common-flash byte at address (not a command). false outside the flash or in the
 * wrap engine's sector. */
bool netproc_flash_flip(uint32_t address, uint8_t mask);

/** The wrap engine's secret of this device, made on first use and kept in the flash. */
void netproc_flash_secret(uint8_t out[NETPROC_FLASH_SECRET_BYTES]);

#ifdef __cplusplus
}
#endif
