// The flash object store: a log of records in pages, the newest valid copy
// of a key wins. The on-flash format and the power-cut argument are in
// README.md beside this file; the comments here say how the code keeps them.
#include "nvm3/nvm3.h"

#include <string.h>

#include "crc32_calc.h"

namespace {

constexpr uint32_t kPageMagic = 0x334D564Eu;  // "NVM3" in the page's first bytes
constexpr uint32_t kHeaderBytes = 16;
constexpr uint32_t kNoPage = 0xFFFFFFFFu;
// page_sequence values that are not a page's place in the log.
constexpr uint32_t kPageErased = 0;
constexpr uint32_t kPageDirty = 0xFFFFFFFFu;

// Record kinds on flash.
enum : uint8_t { kKindData = 1, kKindCounter = 2, kKindDeleted = 3 };

struct PageHeader {
    uint32_t magic;
    uint32_t sequence;
    uint32_t sequence_inverted;
    uint32_t crc;
};

struct RecordHeader {
    uint32_t key;
    uint32_t meta;  // length (bits 0-15), kind (16-23), 0xFF (24-31)
    uint32_t data_crc;
    uint32_t header_crc;
};

static_assert(sizeof(PageHeader) == kHeaderBytes, "page header layout");
static_assert(sizeof(RecordHeader) == kHeaderBytes, "record header layout");
static_assert(NVM3_MAX_OBJECT_SIZE + kHeaderBytes <= NVM3_PAGE_SIZE - kHeaderBytes, "an object fits a page");

enum class Parsed { End, Record, Garbage };

nvm3_Handle_t g_default_handle;

uint32_t align4(uint32_t n) {
    return (n + 3u) & ~3u;
}

uint32_t record_bytes(uint32_t length) {
    return kHeaderBytes + align4(length);
}

uint32_t page_address(const nvm3_Handle_t* h, uint32_t page) {
    return h->base + page * NVM3_PAGE_SIZE;
}

bool all_erased(const uint8_t* bytes, uint32_t size) {
    for (uint32_t i = 0; i < size; ++i) {
        if (bytes[i] != 0xFF) return false;
    }
    return true;
}

// A flash command's result as the store's: a flash that cannot be reached
// is told apart from one that refused the command.
Ecode_t flash_result(Nvm3FlashStatus status, Ecode_t refused) {
    if (status == 0) return NVM3_OK;
    return status == NVM3_FLASH_STATUS_NOT_READY ? Ecode_t(NVM3_ERR_FLASH_NOT_READY) : refused;
}

Ecode_t flash_read(nvm3_Handle_t* h, uint32_t address, void* data, uint32_t size) {
    return flash_result(h->flash->read(address, data, size, h->flash->context), NVM3_ERR_FLASH_READ);
}

Ecode_t flash_write(nvm3_Handle_t* h, uint32_t address, const void* data, uint32_t size) {
    return flash_result(h->flash->write(address, data, size, h->flash->context), NVM3_ERR_FLASH_WRITE);
}

Ecode_t flash_erase(nvm3_Handle_t* h, uint32_t address, uint32_t size) {
    return flash_result(h->flash->erase(address, size, h->flash->context), NVM3_ERR_FLASH_WRITE);
}

Ecode_t erase_page(nvm3_Handle_t* h, uint32_t page) {
    // The header goes first, so an erase that a cut leaves half done is a
    // page that is not part of the log, whatever order the flash erases in.
    static const uint8_t kInvalid[kHeaderBytes] = {0};
    Ecode_t status = flash_write(h, page_address(h, page), kInvalid, kHeaderBytes);
    if (status == NVM3_OK) status = flash_erase(h, page_address(h, page), NVM3_PAGE_SIZE);
    if (status != NVM3_OK) {
        h->page_sequence[page] = kPageDirty;
        return status;
    }
    h->page_sequence[page] = kPageErased;
    if (h->head_page == page) h->head_page = kNoPage;
    return NVM3_OK;
}

bool page_in_log(const nvm3_Handle_t* h, uint32_t page) {
    return h->page_sequence[page] != kPageErased && h->page_sequence[page] != kPageDirty;
}

// Pages of the log, oldest first.
uint32_t log_pages(const nvm3_Handle_t* h, uint32_t* order) {
    uint32_t count = 0;
    for (uint32_t p = 0; p < h->page_count; ++p) {
        if (!page_in_log(h, p)) continue;
        uint32_t at = count++;
        while (at > 0 && h->page_sequence[order[at - 1]] > h->page_sequence[p]) {
            order[at] = order[at - 1];
            --at;
        }
        order[at] = p;
    }
    return count;
}

// The record at offset of a page held in memory.
Parsed parse_record(const uint8_t* page, uint32_t offset, RecordHeader* header) {
    if (offset + kHeaderBytes > NVM3_PAGE_SIZE) return Parsed::End;
    if (all_erased(page + offset, kHeaderBytes)) return Parsed::End;
    memcpy(header, page + offset, kHeaderBytes);
    if (crc32_calc_buffer(0, header, 12) != header->header_crc) return Parsed::Garbage;
    const uint32_t length = header->meta & 0xFFFFu;
    const uint8_t kind = uint8_t(header->meta >> 16);
    if ((header->meta >> 24) != 0xFFu || header->key > NVM3_KEY_MAX || length > NVM3_MAX_OBJECT_SIZE ||
        kind < kKindData || kind > kKindDeleted || offset + record_bytes(length) > NVM3_PAGE_SIZE) {
        return Parsed::Garbage;
    }
    return Parsed::Record;
}

bool data_intact(const uint8_t* page, uint32_t offset, const RecordHeader& header) {
    return crc32_calc_buffer(0, page + offset + kHeaderBytes, header.meta & 0xFFFFu) == header.data_crc;
}

nvm3_CacheEntry* cache_find(nvm3_Handle_t* h, uint32_t key) {
    for (nvm3_CacheEntry& e : h->cache) {
        if (e.used && e.key == key) return &e;
    }
    return nullptr;
}

uint32_t cache_count(const nvm3_Handle_t* h) {
    uint32_t n = 0;
    for (const nvm3_CacheEntry& e : h->cache) n += e.used;
    return n;
}

// Records the newest copy of a key (a deletion forgets it). False when a new
// key finds no free entry.
bool cache_apply(nvm3_Handle_t* h, uint32_t key, uint8_t kind, uint32_t length, uint32_t address) {
    nvm3_CacheEntry* e = cache_find(h, key);
    if (kind == kKindDeleted) {
        if (e != nullptr) e->used = 0;
        return true;
    }
    if (e == nullptr) {
        for (nvm3_CacheEntry& free_entry : h->cache) {
            if (!free_entry.used) {
                e = &free_entry;
                break;
            }
        }
        if (e == nullptr) return false;
    }
    e->used = 1;
    e->key = key;
    e->kind = kind;
    e->length = uint16_t(length);
    e->address = address;
    return true;
}

// Forgets the objects whose newest copy lies in a page.
void cache_forget_page(nvm3_Handle_t* h, uint32_t page) {
    const uint32_t start = page_address(h, page);
    for (nvm3_CacheEntry& e : h->cache) {
        if (e.used && e.address >= start && e.address < start + NVM3_PAGE_SIZE) e.used = 0;
    }
}

// Bytes the log would need after repacking: every object's newest record.
uint32_t live_bytes(const nvm3_Handle_t* h) {
    uint32_t bytes = 0;
    for (const nvm3_CacheEntry& e : h->cache) {
        if (e.used) bytes += record_bytes(e.length);
    }
    return bytes;
}

Ecode_t start_page(nvm3_Handle_t* h, uint32_t page) {
    PageHeader header = {kPageMagic, h->next_sequence, ~h->next_sequence, 0};
    header.crc = crc32_calc_buffer(0, &header, 12);
    const Ecode_t status = flash_write(h, page_address(h, page), &header, kHeaderBytes);
    if (status != NVM3_OK) {
        h->page_sequence[page] = kPageDirty;
        return status;
    }
    h->page_sequence[page] = h->next_sequence++;
    h->head_page = page;
    h->head_offset = kHeaderBytes;
    h->page_end[page] = kHeaderBytes;
    return NVM3_OK;
}

uint32_t erased_pages(const nvm3_Handle_t* h, uint32_t* first) {
    uint32_t count = 0;
    *first = kNoPage;
    for (uint32_t p = 0; p < h->page_count; ++p) {
        if (h->page_sequence[p] != kPageErased) continue;
        if (count++ == 0) *first = p;
    }
    return count;
}

// Appends one record, header and data in a single write command, so that a
// cut leaves either no record, a whole one, or one whose checksum fails.
Ecode_t append_record(nvm3_Handle_t* h, const uint8_t* record, uint32_t size) {
    const uint32_t address = page_address(h, h->head_page) + h->head_offset;
    h->head_offset += size;
    h->page_end[h->head_page] = h->head_offset;
    const Ecode_t status = flash_write(h, address, record, size);
    if (status != NVM3_OK) {
        // What a failed write left there is unknown: erased bytes (a refused
        // command) or a torn record, either of which ends what a reader sees
        // of the page. So the rest of the page is spent, and the next record
        // goes to a fresh page where it can be found again.
        h->page_end[h->head_page] = NVM3_PAGE_SIZE;
        h->head_page = kNoPage;
    }
    return status;
}

// Moves the newest copies out of the oldest page into the head, then erases
// it. The copies are written before the erase starts, so a cut in between
// leaves two equal copies, of which the newer wins.
Ecode_t repack_oldest(nvm3_Handle_t* h) {
    uint32_t order[NVM3_MAX_PAGES];
    const uint32_t count = log_pages(h, order);
    if (count < 2) return NVM3_ERR_STORAGE_FULL;
    const uint32_t victim = order[0];
    Ecode_t status = flash_read(h, page_address(h, victim), h->buffer, NVM3_PAGE_SIZE);
    if (status != NVM3_OK) return status;
    uint32_t offset = kHeaderBytes;
    RecordHeader header;
    while (parse_record(h->buffer, offset, &header) == Parsed::Record) {
        const uint32_t size = record_bytes(header.meta & 0xFFFFu);
        const uint32_t address = page_address(h, victim) + offset;
        nvm3_CacheEntry* e = cache_find(h, header.key);
        if (e != nullptr && e->address == address) {
            if (h->head_page == kNoPage || h->head_offset + size > NVM3_PAGE_SIZE) {
                uint32_t spare;
                // One page's live records always fit one empty page.
                if (erased_pages(h, &spare) == 0) return NVM3_ERR_STORAGE_FULL;
                status = start_page(h, spare);
                if (status != NVM3_OK) return status;
            }
            const uint32_t moved_to = page_address(h, h->head_page) + h->head_offset;
            status = append_record(h, h->buffer + offset, size);
            if (status != NVM3_OK) return status;
            e->address = moved_to;
        }
        offset += size;
    }
    return erase_page(h, victim);
}

// Bytes of the log that a repack would give back: records that are not an
// object's newest copy (and garbage).
uint32_t reclaimable_bytes(const nvm3_Handle_t* h) {
    uint32_t spent = 0;
    for (uint32_t p = 0; p < h->page_count; ++p) {
        if (page_in_log(h, p)) spent += h->page_end[p] - kHeaderBytes;
    }
    return spent - live_bytes(h);
}

// Makes room for a record of size bytes in the head page. Keeps one erased
// page in reserve for repacking, except while a repack fills it.
Ecode_t make_room(nvm3_Handle_t* h, uint32_t size, uint32_t replaced, bool deletion) {
    const uint32_t capacity = (h->page_count - 1) * (NVM3_PAGE_SIZE - kHeaderBytes);
    if (live_bytes(h) - replaced + size > capacity) return NVM3_ERR_STORAGE_FULL;
    // Each repack frees a page or reports full; a whole round of them has
    // compacted everything that can be.
    for (uint32_t attempt = 0; attempt <= 2 * h->page_count; ++attempt) {
        if (h->head_page != kNoPage && h->head_offset + size <= NVM3_PAGE_SIZE) return NVM3_OK;
        uint32_t first;
        const uint32_t erased = erased_pages(h, &first);
        if (erased >= 2 || (erased == 1 && h->head_page == kNoPage && cache_count(h) == 0)) {
            const Ecode_t status = start_page(h, first);
            if (status != NVM3_OK) return status;
            continue;
        }
        // Repacking only moves pages round when nothing in them is spent;
        // that still makes room for a deletion, which must always be possible.
        if (!deletion && reclaimable_bytes(h) == 0) return NVM3_ERR_STORAGE_FULL;
        const Ecode_t status = repack_oldest(h);
        if (status != NVM3_OK) return status;
    }
    return NVM3_ERR_STORAGE_FULL;
}

// Erases pages that hold no part of the log but are not erased (a cut in a
// page's start or in an erase).
Ecode_t erase_dirty_pages(nvm3_Handle_t* h) {
    for (uint32_t p = 0; p < h->page_count; ++p) {
        if (h->page_sequence[p] != kPageDirty) continue;
        const Ecode_t status = erase_page(h, p);
        if (status != NVM3_OK) return status;
    }
    return NVM3_OK;
}

// Whether the size bytes at address read back as record. A write command
// that reports a failure may still have landed all of its bytes: that
// record is the object's newest copy at the next open, so the write took.
bool record_landed(nvm3_Handle_t* h, uint32_t address, const uint8_t* record, uint32_t size) {
    for (uint32_t at = 0; at < size;) {
        uint8_t back[64];
        const uint32_t n = size - at < sizeof back ? size - at : uint32_t(sizeof back);
        if (flash_read(h, address + at, back, n) != NVM3_OK || memcmp(back, record + at, n) != 0)
            return false;
        at += n;
    }
    return true;
}

Ecode_t write_object(nvm3_Handle_t* h, uint32_t key, uint8_t kind, const void* data, uint32_t length) {
    const nvm3_CacheEntry* old = cache_find(h, key);
    if (old == nullptr && kind == kKindDeleted) return NVM3_ERR_KEY_NOT_FOUND;
    if (old == nullptr && cache_count(h) >= NVM3_CACHE_ENTRIES) return NVM3_ERR_STORAGE_FULL;
    const uint32_t replaced = old != nullptr ? record_bytes(old->length) : 0;
    const uint32_t size = record_bytes(length);
    Ecode_t status = erase_dirty_pages(h);
    if (status != NVM3_OK) return status;
    // A deletion's record is spent space that counts until it is repacked away.
    status = make_room(h, size, kind == kKindDeleted ? 0 : replaced, kind == kKindDeleted);
    if (status != NVM3_OK) return status;
    RecordHeader header;
    header.key = key;
    header.meta = length | (uint32_t(kind) << 16) | 0xFF000000u;
    header.data_crc = crc32_calc_buffer(0, data, length);
    header.header_crc = crc32_calc_buffer(0, &header, 12);
    memcpy(h->buffer, &header, kHeaderBytes);
    if (length != 0) memcpy(h->buffer + kHeaderBytes, data, length);
    // Padding stays erased, so it can never be mistaken for a record start.
    memset(h->buffer + kHeaderBytes + length, 0xFF, size - kHeaderBytes - length);
    const uint32_t address = page_address(h, h->head_page) + h->head_offset;
    status = append_record(h, h->buffer, size);
    // The result says what is on the flash: a failed command whose record
    // landed whole counts as written; any less of it never becomes the
    // newest copy (its header or data CRC fails), also after a reopen.
    if (status != NVM3_OK && !record_landed(h, address, h->buffer, size)) return status;
    cache_apply(h, key, kind, length, address);
    return NVM3_OK;
}

// Reads every page, finds the log and its head, and fills the cache.
Ecode_t load(nvm3_Handle_t* h) {
    for (uint32_t p = 0; p < h->page_count; ++p) {
        Ecode_t status = flash_read(h, page_address(h, p), h->buffer, NVM3_PAGE_SIZE);
        if (status != NVM3_OK) return status;
        PageHeader header;
        memcpy(&header, h->buffer, kHeaderBytes);
        if (all_erased(h->buffer, NVM3_PAGE_SIZE)) {
            h->page_sequence[p] = kPageErased;
        } else if (header.magic == kPageMagic && header.sequence == ~header.sequence_inverted &&
                   header.sequence != kPageErased && header.sequence != kPageDirty &&
                   crc32_calc_buffer(0, &header, 12) == header.crc) {
            h->page_sequence[p] = header.sequence;
            if (header.sequence >= h->next_sequence) h->next_sequence = header.sequence + 1;
        } else {
            h->page_sequence[p] = kPageDirty;
        }
    }
    uint32_t order[NVM3_MAX_PAGES];
    const uint32_t count = log_pages(h, order);
    for (uint32_t i = 0; i < count; ++i) {
        const uint32_t page = order[i];
        Ecode_t status = flash_read(h, page_address(h, page), h->buffer, NVM3_PAGE_SIZE);
        if (status != NVM3_OK) return status;
        uint32_t offset = kHeaderBytes;
        RecordHeader header;
        Parsed parsed;
        while ((parsed = parse_record(h->buffer, offset, &header)) == Parsed::Record) {
            const uint32_t length = header.meta & 0xFFFFu;
            // A record cut short keeps its place but not its value.
            if (data_intact(h->buffer, offset, header) &&
                !cache_apply(h, header.key, uint8_t(header.meta >> 16), length,
                             page_address(h, page) + offset)) {
                return NVM3_ERR_STORAGE_FULL;
            }
            offset += record_bytes(length);
        }
        // After garbage the rest of the page counts as spent.
        h->page_end[page] = parsed == Parsed::Garbage ? NVM3_PAGE_SIZE : offset;
        // The newest page goes on taking records only where it is still
        // erased to its end; after garbage nothing in it can be trusted.
        if (i + 1 == count && parsed == Parsed::End && offset <= NVM3_PAGE_SIZE &&
            all_erased(h->buffer + offset, NVM3_PAGE_SIZE - offset)) {
            h->head_page = page;
            h->head_offset = offset;
        }
    }
    return NVM3_OK;
}

bool valid_open(const nvm3_Handle_t* h) {
    return h != nullptr && h->opened;
}

// Every entry point: the lock around the work, and the common refusals.
struct Locked {
    Locked() {
        nvm3_lockBegin();
    }
    ~Locked() {
        nvm3_lockEnd();
    }
};

Ecode_t find_object(nvm3_Handle_t* h, nvm3_ObjectKey_t key, const nvm3_CacheEntry** entry) {
    if (!valid_open(h)) return NVM3_ERR_NOT_OPENED;
    if (key > NVM3_KEY_MAX) return NVM3_ERR_KEY_INVALID;
    *entry = cache_find(h, key);
    return *entry != nullptr ? NVM3_OK : NVM3_ERR_KEY_NOT_FOUND;
}

Ecode_t read_counter(nvm3_Handle_t* h, nvm3_ObjectKey_t key, uint32_t* value) {
    const nvm3_CacheEntry* e = nullptr;
    const Ecode_t status = find_object(h, key, &e);
    if (status != NVM3_OK) return status;
    if (e->kind != kKindCounter) return NVM3_ERR_OBJECT_IS_NOT_A_COUNTER;
    return flash_read(h, e->address + kHeaderBytes, value, sizeof *value);
}

Ecode_t write_checked(nvm3_Handle_t* h, nvm3_ObjectKey_t key, uint8_t kind, const void* data,
                      uint32_t length) {
    if (!valid_open(h)) return NVM3_ERR_NOT_OPENED;
    if (key > NVM3_KEY_MAX) return NVM3_ERR_KEY_INVALID;
    return write_object(h, key, kind, data, length);
}

}  // namespace

nvm3_Handle_t* nvm3_defaultHandle = &g_default_handle;

extern "C" Ecode_t nvm3_open(nvm3_Handle_t* h, const Nvm3Flash* flash, uint32_t base, uint32_t size) {
    Locked lock;
    if (h == nullptr || flash == nullptr || size % NVM3_PAGE_SIZE != 0 || size / NVM3_PAGE_SIZE < 3 ||
        size / NVM3_PAGE_SIZE > NVM3_MAX_PAGES || base % NVM3_FLASH_SECTOR_SIZE != 0) {
        return NVM3_ERR_PARAMETER;
    }
    memset(h, 0, sizeof *h);
    h->flash = flash;
    h->base = base;
    h->page_count = size / NVM3_PAGE_SIZE;
    h->head_page = kNoPage;
    h->next_sequence = 1;
    Ecode_t status = load(h);
    if (status == NVM3_OK) status = erase_dirty_pages(h);
    if (status != NVM3_OK) return status;
    uint32_t first;
    uint32_t order[NVM3_MAX_PAGES];
    const uint32_t count = log_pages(h, order);
    if (erased_pages(h, &first) == 0 && count >= 2) {
        // Only a repack fills the last erased page, and a repack ends by
        // erasing its victim: a cut came in between. The newest page holds
        // nothing but copies of records still whole in the oldest one, so
        // it goes, and the repack starts over at the next write.
        status = erase_page(h, order[count - 1]);
        if (status != NVM3_OK) return status;
        memset(h->cache, 0, sizeof h->cache);
        h->head_page = kNoPage;
        status = load(h);
        if (status != NVM3_OK) return status;
    }
    h->opened = true;
    return NVM3_OK;
}

extern "C" void nvm3_close(nvm3_Handle_t* h) {
    if (h != nullptr) h->opened = false;
}

extern "C" Ecode_t nvm3_initDefault(void) {
    return nvm3_open(nvm3_defaultHandle, nvm3_flash_default(), 0x083F5000u, 40960u);
}

extern "C" Ecode_t nvm3_getObjectInfo(nvm3_Handle_t* h, nvm3_ObjectKey_t key, uint32_t* type, size_t* len) {
    Locked lock;
    const nvm3_CacheEntry* e = nullptr;
    const Ecode_t status = find_object(h, key, &e);
    if (status != NVM3_OK) return status;
    if (type != nullptr) *type = e->kind == kKindCounter ? NVM3_OBJECTTYPE_COUNTER : NVM3_OBJECTTYPE_DATA;
    if (len != nullptr) *len = e->length;
    return NVM3_OK;
}

extern "C" Ecode_t nvm3_readPartialData(nvm3_Handle_t* h, nvm3_ObjectKey_t key, void* value, size_t ofs,
                                        size_t len) {
    Locked lock;
    const nvm3_CacheEntry* e = nullptr;
    const Ecode_t status = find_object(h, key, &e);
    if (status != NVM3_OK) return status;
    if (e->kind != kKindData) return NVM3_ERR_OBJECT_IS_NOT_DATA;
    if (ofs > e->length || len > e->length - ofs) return NVM3_ERR_READ_OUT_OF_RANGE;
    if (len == 0) return NVM3_OK;
    if (value == nullptr) return NVM3_ERR_PARAMETER;
    return flash_read(h, e->address + kHeaderBytes + uint32_t(ofs), value, uint32_t(len));
}

extern "C" Ecode_t nvm3_readData(nvm3_Handle_t* h, nvm3_ObjectKey_t key, void* value, size_t len) {
    Locked lock;
    const nvm3_CacheEntry* e = nullptr;
    const Ecode_t status = find_object(h, key, &e);
    if (status != NVM3_OK) return status;
    if (e->kind != kKindData) return NVM3_ERR_OBJECT_IS_NOT_DATA;
    if (len != e->length) return NVM3_ERR_SIZE_MISMATCH;
    if (len == 0) return NVM3_OK;
    if (value == nullptr) return NVM3_ERR_PARAMETER;
    return flash_read(h, e->address + kHeaderBytes, value, uint32_t(len));
}

extern "C" Ecode_t nvm3_writeData(nvm3_Handle_t* h, nvm3_ObjectKey_t key, const void* value, size_t len) {
    Locked lock;
    if (len > NVM3_MAX_OBJECT_SIZE) return NVM3_ERR_SIZE_TOO_LARGE;
    if (value == nullptr && len != 0) return NVM3_ERR_PARAMETER;
    return write_checked(h, key, kKindData, value, uint32_t(len));
}

extern "C" Ecode_t nvm3_readCounter(nvm3_Handle_t* h, nvm3_ObjectKey_t key, uint32_t* value) {
    Locked lock;
    if (value == nullptr) return NVM3_ERR_PARAMETER;
    return read_counter(h, key, value);
}

extern "C" Ecode_t nvm3_writeCounter(nvm3_Handle_t* h, nvm3_ObjectKey_t key, uint32_t value) {
    Locked lock;
    return write_checked(h, key, kKindCounter, &value, sizeof value);
}

extern "C" Ecode_t nvm3_incrementCounter(nvm3_Handle_t* h, nvm3_ObjectKey_t key, uint32_t* newValue) {
    Locked lock;
    uint32_t value = 0;
    Ecode_t status = read_counter(h, key, &value);
    if (status != NVM3_OK) return status;
    ++value;
    status = write_object(h, key, kKindCounter, &value, sizeof value);
    if (status == NVM3_OK && newValue != nullptr) *newValue = value;
    return status;
}

extern "C" Ecode_t nvm3_deleteObject(nvm3_Handle_t* h, nvm3_ObjectKey_t key) {
    Locked lock;
    return write_checked(h, key, kKindDeleted, nullptr, 0);
}

extern "C" Ecode_t nvm3_eraseAll(nvm3_Handle_t* h) {
    Locked lock;
    if (!valid_open(h)) return NVM3_ERR_NOT_OPENED;
    // Oldest page first: whatever a cut leaves is the log's newest part, so
    // no object falls back to an older value.
    uint32_t order[NVM3_MAX_PAGES];
    const uint32_t count = log_pages(h, order);
    for (uint32_t i = 0; i < count; ++i) {
        const Ecode_t status = erase_page(h, order[i]);
        // Objects in a page that went, or that failed to go and is now to be
        // erased, are gone; those in the newer pages stay, as after a cut.
        cache_forget_page(h, order[i]);
        if (status != NVM3_OK) return status;
    }
    memset(h->cache, 0, sizeof h->cache);
    h->head_page = kNoPage;
    return erase_dirty_pages(h);
}
