#include "record.h"

#include <stdlib.h>
#include <string.h>

#include <map>
#include <new>

#include "check.h"
#include "event_flag.h"
#include "memmgr.h"
#include "mutex.h"

namespace {

constexpr uint32_t kRecordCreatedBit = 1u << 0;

struct RecordNameLess {
    bool operator()(const char* a, const char* b) const {
        return strcmp(a, b) < 0;
    }
};

struct VornRecordData {
    VornEventFlag* flags; /**< kRecordCreatedBit: data is published */
    void* data;
    uint32_t holders_count;
    /** Kept apart from data: a record created with null is created too. */
    bool created;
};

// A map node never moves, so an opener may keep its entry after it has let
// the registry mutex go. Keys are heap copies owned by the registry.
typedef std::map<const char*, VornRecordData, RecordNameLess> RecordMap;

struct VornRecord {
    VornMutex* mutex;
    RecordMap records;
};

VornRecord* vorn_record = nullptr;

/** The registry, locked; crashes before init or when the mutex refuses. */
VornRecord* record_lock(const char* name);
void record_unlock(VornRecord* registry);
/** The entry of name, made (waiting, no data) when absent. Under the lock. */
VornRecordData* record_get_or_create(VornRecord* registry, const char* name);

VornRecord* record_lock(const char* name) {
    vorn_check(vorn_record != nullptr);
    vorn_check(name != nullptr);
    vorn_check(vorn_mutex_acquire(vorn_record->mutex, VornWaitForever) == VornStatusOk);
    return vorn_record;
}

void record_unlock(VornRecord* registry) {
    vorn_check(vorn_mutex_release(registry->mutex) == VornStatusOk);
}

VornRecordData* record_get_or_create(VornRecord* registry, const char* name) {
    RecordMap::iterator found = registry->records.find(name);
    if (found != registry->records.end()) return &found->second;
    VornRecordData entry = {vorn_event_flag_alloc(), nullptr, 0, false};
    return &registry->records.emplace(memmgr_strdup(name), entry).first->second;
}

}  // namespace

void vorn_record_init(void) {
    void* storage = malloc(sizeof(VornRecord));
    VornRecord* registry = new (storage) VornRecord();
    registry->mutex = vorn_mutex_alloc(VornMutexTypeNormal);
    vorn_record = registry;
}

void vorn_record_create(const char* name, void* data) {
    VornRecord* registry = record_lock(name);
    VornRecordData* entry = record_get_or_create(registry, name);
    vorn_check(!entry->created);
    entry->created = true;
    entry->data = data;
    vorn_event_flag_set(entry->flags, kRecordCreatedBit);
    record_unlock(registry);
}

void* vorn_record_open(const char* name) {
    VornRecord* registry = record_lock(name);
    VornRecordData* entry = record_get_or_create(registry, name);
    entry->holders_count++;
    record_unlock(registry);

    // The bit is never cleared, so every open after the creation returns at once.
    uint32_t bits = vorn_event_flag_wait(entry->flags, kRecordCreatedBit, VornFlagWaitAny | VornFlagNoClear,
                                         VornWaitForever);
    vorn_check(bits == kRecordCreatedBit);
    return entry->data;
}

void vorn_record_close(const char* name) {
    VornRecord* registry = record_lock(name);
    RecordMap::iterator found = registry->records.find(name);
    vorn_check(found != registry->records.end());
    vorn_check(found->second.holders_count > 0);
    found->second.holders_count--;
    record_unlock(registry);
}
