#pragma once

// The flash object store: numbered objects holding either up to
// NVM3_MAX_OBJECT_SIZE bytes of data or a 32-bit counter, kept in a log of
// flash pages so that a power cut at any instant leaves every object at its
// old or its new value. Layout and rules: platform/nvm3/README.md.
//
// Every call brackets its work with nvm3_lockBegin/nvm3_lockEnd, which the
// firmware supplies; the store has no lock of its own. Calls are for threads
// only (flash commands block). 0 (NVM3_OK) is success; every failure is a
// non-zero code and leaves the store as it was.

#include <stddef.h>
#include <stdint.h>

#include "nvm3/nvm3_flash.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef uint32_t Ecode_t;
typedef uint32_t nvm3_ObjectKey_t;

enum {
    NVM3_OK = 0,
    NVM3_ERR_NOT_OPENED = 0xE0001,    /**< no store open on the handle */
    NVM3_ERR_PARAMETER = 0xE0002,     /**< a null pointer or an impossible area */
    NVM3_ERR_KEY_INVALID = 0xE0003,   /**< key above NVM3_KEY_MAX */
    NVM3_ERR_KEY_NOT_FOUND = 0xE0004, /**< no object with that key */
    NVM3_ERR_OBJECT_IS_NOT_DATA = 0xE0005,
    NVM3_ERR_OBJECT_IS_NOT_A_COUNTER = 0xE0006,
    NVM3_ERR_SIZE_MISMATCH = 0xE0007,     /**< a whole read of another length */
    NVM3_ERR_READ_OUT_OF_RANGE = 0xE0008, /**< a partial read beyond the object's end */
    NVM3_ERR_SIZE_TOO_LARGE = 0xE0009,    /**< data above NVM3_MAX_OBJECT_SIZE */
    NVM3_ERR_STORAGE_FULL = 0xE000A,      /**< no room even after every page was repacked */
    NVM3_ERR_FLASH_READ = 0xE000B,        /**< the flash refused a read */
    NVM3_ERR_FLASH_WRITE = 0xE000C,       /**< the flash refused a write or an erase */
    NVM3_ERR_FLASH_NOT_READY = 0xE000D,   /**< the flash is not reachable (its processor not running) */
};

/** Object kinds, as nvm3_getObjectInfo reports them. */
enum {
    NVM3_OBJECTTYPE_DATA = 0,
    NVM3_OBJECTTYPE_COUNTER = 1,
};

#define NVM3_KEY_MAX 0xFFFFFu
#define NVM3_MAX_OBJECT_SIZE 4092u
/** Object positions kept in memory; more objects still work, found on flash. */
#define NVM3_CACHE_ENTRIES 200u
/** The repacking unit: two flash sectors, so the largest object fits one. */
#define NVM3_PAGE_SIZE 8192u
#define NVM3_MAX_PAGES 16u

/** What a store keeps in memory. Opaque to users; sized here so that the
 * default instance needs no heap. */
typedef struct {
    uint32_t key;
    uint32_t address; /**< the newest copy's record on flash; 0: no object */
    uint16_t length;
    uint8_t kind;
    uint8_t used;
} nvm3_CacheEntry;

typedef struct nvm3_Handle {
    const Nvm3Flash* flash;
    uint32_t base;
    uint32_t page_count;
    bool opened;
    uint32_t page_sequence[NVM3_MAX_PAGES]; /**< 0: erased (ready); ~0u: to be erased */
    uint32_t page_end[NVM3_MAX_PAGES];      /**< offset after a log page's last record */
    uint32_t head_page;                     /**< index of the page being written */
    uint32_t head_offset;                   /**< next free byte in the head page */
    uint32_t next_sequence;
    uint32_t cache_victim;
    nvm3_CacheEntry cache[NVM3_CACHE_ENTRIES];
    uint8_t buffer[NVM3_PAGE_SIZE]; /**< a page while it is read, or the record being written */
} nvm3_Handle_t;

/** The default instance: 40,960 bytes of the chip flash at 0x083F5000. */
extern nvm3_Handle_t* nvm3_defaultHandle;

/** Opens the default instance on the default flash (nvm3_flash_default). */
Ecode_t nvm3_initDefault(void);

/** Opens a store on [base, base + size) of flash: reads the pages, finishes
 * what a power cut interrupted, and fills the position cache. size is a
 * multiple of NVM3_PAGE_SIZE, 3 pages at least. Takes the lock hooks. */
Ecode_t nvm3_open(nvm3_Handle_t* h, const Nvm3Flash* flash, uint32_t base, uint32_t size);
/** Forgets the store (nothing on flash changes). */
void nvm3_close(nvm3_Handle_t* h);

Ecode_t nvm3_getObjectInfo(nvm3_Handle_t* h, nvm3_ObjectKey_t key, uint32_t* type, size_t* len);
Ecode_t nvm3_readData(nvm3_Handle_t* h, nvm3_ObjectKey_t key, void* value, size_t len);
Ecode_t nvm3_readPartialData(nvm3_Handle_t* h, nvm3_ObjectKey_t key, void* value, size_t ofs, size_t len);
Ecode_t nvm3_writeData(nvm3_Handle_t* h, nvm3_ObjectKey_t key, const void* value, size_t len);
Ecode_t nvm3_readCounter(nvm3_Handle_t* h, nvm3_ObjectKey_t key, uint32_t* value);
Ecode_t nvm3_writeCounter(nvm3_Handle_t* h, nvm3_ObjectKey_t key, uint32_t value);
/** Adds one; newValue (may be null) receives the new value. */
Ecode_t nvm3_incrementCounter(nvm3_Handle_t* h, nvm3_ObjectKey_t key, uint32_t* newValue);
Ecode_t nvm3_deleteObject(nvm3_Handle_t* h, nvm3_ObjectKey_t key);
Ecode_t nvm3_eraseAll(nvm3_Handle_t* h);

/** Supplied by the firmware: taken around every operation of the store. */
void nvm3_lockBegin(void);
void nvm3_lockEnd(void);

#ifdef __cplusplus
}
#endif
