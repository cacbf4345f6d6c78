// The network processor's common flash: NOR flash (a write only clears bits, an erase sets bytes to 0xFF)
// of NETPROC_FLASH_BYTES bytes, the first 64 KiB of the run folder's flash file, so that it survives a
// restart of kelu-sim and a kill at any point (the file is mapped: every finished command is in it). The
// wrap engine's per-device secret is kept in the same file (README "The flash file").
//
// Commands are counted (writes and erases, however many bytes each covers; reads are not), for the faults:
// a power cut at the Nth command (a prefix of its bytes lands, nothing after it does, and the board powers
// off), a torn write (a prefix lands and the command fails, the board stays on) and flipped bits.
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define NETPROC_FLASH_BYTES 0x10000u
#define NETPROC_FLASH_SECTOR_BYTES 0x1000u
#define NETPROC_FLASH_SECRET_BYTES 32u
/** Where the file keeps the wrap secret: past every flash region, in a page nothing maps. */
#define NETPROC_FLASH_FILE_SECRET_OFFSET 0xFF000u
#define NETPROC_FLASH_FILE_MIN_BYTES 0x100000u

/** Host side. Maps the flash file (extended erased to 1 MiB when shorter); false with errno. */
bool netproc_flash_open_file(const char* path);
/** A flash in memory only, erased, with a fresh secret (unit tests). Replaces what was open. */
void netproc_flash_open_memory(void);
void netproc_flash_close(void);

/** Status values of the model (the stand-ins return them as they are). */
enum {
    NetprocFlashOk = 0,
    NetprocFlashOutOfRange = 0x21,   /**< outside the flash, or nothing open */
    NetprocFlashNotErased = 0x10F01, /**< strict mode: a write to bytes that are not erased */
    NetprocFlashFailed = 0x10F02,    /**< a torn write or a write after a power cut */
    NetprocFlashUnaligned = 0x10F03, /**< an erase that is not whole sectors */
};

uint32_t netproc_flash_read(uint32_t address, uint8_t* data, uint32_t size);
uint32_t netproc_flash_write(uint32_t address, const uint8_t* data, uint32_t size);
/** Whole 4 KiB sectors only. */
uint32_t netproc_flash_erase(uint32_t address, uint32_t size);

/** Strict mode (off by default): a write to any byte that is not 0xFF fails and lands nothing. */
void netproc_flash_set_strict(bool strict);

/** Write and erase commands since the flash was opened. */
uint64_t netproc_flash_commands(void);

typedef void (*NetprocFlashPowerOff)(void);
/** Cuts the power at the after+1th command from now: its first `keep` bytes land (an erase: none), later
 * commands land nothing and fail, and power_off runs (kelu-sim ends there; null in unit tests). */
void netproc_flash_cut_power(uint32_t after, uint32_t keep, NetprocFlashPowerOff power_off);
/** The after+1th command from now lands its first `keep` bytes and fails (silent: reports success, a flash
 * that drops bytes); later ones work. */
void netproc_flash_tear(uint32_t after, uint32_t keep, bool silent);
/** Forgets an armed cut or tear and a cut that happened. */
void netproc_flash_faults_clear(void);
bool netproc_flash_power_is_cut(void);
/** XORs mask into the byte at address (a bit flip in the array, not a command). */
bool netproc_flash_flip(uint32_t address, uint8_t mask);

/** The wrap engine's secret of this device (made on first use and kept in the file). */
void netproc_flash_secret(uint8_t out[NETPROC_FLASH_SECRET_BYTES]);

#ifdef __cplusplus
}
#endif
