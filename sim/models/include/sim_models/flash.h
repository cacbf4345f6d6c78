// The board's flash as one file (the run folder's flash file): NOR semantics, a region table from flash
// addresses to file offsets, a counter of write and erase commands and a power cut at the Nth of them.
//
// Layout of the file (README "The flash file"):
//   0x000000..0x00FFFF  the network processor's common flash, addresses 0x0000..0xFFFF (key store at
//   0..0x4FFF) 0x010000..0x01FFFF  the chip flash at 0x081F0000..0x081FFFFF (the boot record's page)
//   0x020000..0x02AFFF  the chip flash at 0x083F5000..0x083FFFFF (the object store's 40,960 bytes and the
//   rest)
// The rest of the file is unused and stays erased.
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

enum {
    SimFlashFileBytes = 1u << 20,
    SimFlashSectorBytes = 4096u, /**< the erase unit */
    SimFlashObjectStoreAddress = 0x083F5000u,
    SimFlashObjectStoreBytes = 40960u,
};

/** Opens the flash file (created erased when missing, never through a symlink, only a regular file) and
 *  makes it the flash, as sim_flash_open_descriptor; false with errno on failure. */
bool sim_flash_open_file(const char* path);
/** Makes the open regular file fd (read and write) the flash, taking fd over: mapped from that very
 *  descriptor, which stays open until the flash is closed, so a lock its caller took on it holds as long.
 *  False with errno on failure (EINVAL: not a regular file); fd is then closed, and
 *  sim_flash_open_problem() says which step failed. */
bool sim_flash_open_descriptor(int fd);
/** After an open that failed: what could not be done, as words that follow the flash's name ("could not be
 *  grown to the flash's 1048576 bytes (ftruncate)"); errno says why. */
const char* sim_flash_open_problem(void);
/** A flash in memory only, every byte erased (unit tests). Replaces what was open. */
void sim_flash_open_memory(void);
/** Writes back and forgets the flash; reads and writes fail until the next open. */
void sim_flash_close(void);
/** For the end of the process, called once right before it: a command under way finishes, and every later
 *  call of this model waits for ever, so nothing more reaches the file. Returns the mapped file's
 *  descriptor (-1 when none), still open, so that the caller can let go of a lock it took on it. */
int sim_flash_stop(void);

/** Copies size bytes at address; false when any of them lies outside the mapped regions. */
bool sim_flash_read(uint32_t address, void* data, uint32_t size);
/** Programs size bytes at address as NOR flash does: each byte becomes old AND new. One command. */
bool sim_flash_write(uint32_t address, const void* data, uint32_t size);
/** Erases (sets to 0xFF) every sector that [address, address + size) touches. One command. */
bool sim_flash_erase(uint32_t address, uint32_t size);

/** XORs mask into the byte at address, outside the command counter and the power cut: bits flipped in the
 * array itself, as wear or radiation would. false outside the mapped regions. */
bool sim_flash_flip(uint32_t address, uint8_t mask);

/** Write and erase commands taken since the flash was opened (a refused one is not counted). */
uint32_t sim_flash_command_count(void);

/** What the flash does at a power cut. */
typedef struct {
    uint32_t at_command; /**< the cut comes during this command (1 = the next one); 0 = no cut */
    uint32_t
        torn_bytes; /**< bytes of that command that still land (a write's prefix, an erase's first bytes) */
    void (*on_cut)(void*); /**< called once, after the torn command; may end the process */
    void* context;
} SimFlashPowerCut;

/** Arms a power cut counted from now. After it, every write and erase is dropped (reported done). */
void sim_flash_set_power_cut(const SimFlashPowerCut* cut);
/** True once an armed cut has happened. */
bool sim_flash_power_is_cut(void);

#ifdef __cplusplus
}
#endif
