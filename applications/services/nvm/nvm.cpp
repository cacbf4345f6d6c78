// The object store service over the flash object store's default instance.
#include "nvm.h"

#include "check.h"
#include "log.h"
#include "mutex.h"
#include "nvm3/nvm3.h"
#include "record.h"

#define TAG "Nvm"

namespace {

Nvm nvm_instance = {nullptr};

}  // namespace

extern "C" void nvm3_lockBegin(void) {
    vorn_check(nvm_instance.lock != nullptr);
    vorn_check(vorn_mutex_acquire(nvm_instance.lock, VornWaitForever) == VornStatusOk);
}

extern "C" void nvm3_lockEnd(void) {
    vorn_check(vorn_mutex_release(nvm_instance.lock) == VornStatusOk);
}

extern "C" void nvm_on_system_start(void) {
    // The flash is reached through the network processor, up once "wifi" is.
    vorn_record_open("wifi");
    vorn_check(nvm_instance.lock == nullptr);
    // Before the store opens: opening already takes the lock hooks.
    nvm_instance.lock = vorn_mutex_alloc(VornMutexTypeNormal);
    const Ecode_t status = nvm3_initDefault();
    if (status != NVM3_OK) {
        // The record still comes, so that its users start; every call then
        // fails, which they handle as any store error, and the system runs
        // on without what it would have remembered.
        VORN_LOG_E(TAG, "Init failed: %lX", (unsigned long)status);
    }
    vorn_record_create("nvm", &nvm_instance);
    if (status == NVM3_OK) VORN_LOG_I(TAG, "Init OK");
}

extern "C" bool nvm_exists(Nvm* nvm, uint32_t key, size_t* size) {
    vorn_check(nvm != nullptr);
    uint32_t type = 0;
    size_t length = 0;
    if (nvm3_getObjectInfo(nvm3_defaultHandle, key, &type, &length) != NVM3_OK) return false;
    if (size != nullptr) *size = length;
    return true;
}

extern "C" bool nvm_read(Nvm* nvm, uint32_t key, void* data, size_t len) {
    vorn_check(nvm != nullptr && data != nullptr);
    return nvm3_readData(nvm3_defaultHandle, key, data, len) == NVM3_OK;
}

extern "C" bool nvm_read_partial(Nvm* nvm, uint32_t key, void* data, size_t offset, size_t len) {
    vorn_check(nvm != nullptr && data != nullptr);
    return nvm3_readPartialData(nvm3_defaultHandle, key, data, offset, len) == NVM3_OK;
}

extern "C" bool nvm_write(Nvm* nvm, uint32_t key, const void* data, size_t len) {
    vorn_check(nvm != nullptr && data != nullptr);
    return nvm3_writeData(nvm3_defaultHandle, key, data, len) == NVM3_OK;
}

extern "C" bool nvm_read_counter(Nvm* nvm, uint32_t key, uint32_t* value) {
    vorn_check(nvm != nullptr && value != nullptr);
    return nvm3_readCounter(nvm3_defaultHandle, key, value) == NVM3_OK;
}

extern "C" bool nvm_write_counter(Nvm* nvm, uint32_t key, uint32_t value) {
    vorn_check(nvm != nullptr);
    return nvm3_writeCounter(nvm3_defaultHandle, key, value) == NVM3_OK;
}

extern "C" bool nvm_increment_counter(Nvm* nvm, uint32_t key, uint32_t* new_value) {
    vorn_check(nvm != nullptr);
    return nvm3_incrementCounter(nvm3_defaultHandle, key, new_value) == NVM3_OK;
}

extern "C" bool nvm_delete(Nvm* nvm, uint32_t key) {
    vorn_check(nvm != nullptr);
    return nvm3_deleteObject(nvm3_defaultHandle, key) == NVM3_OK;
}

extern "C" bool nvm_erase_all(Nvm* nvm) {
    vorn_check(nvm != nullptr);
    return nvm3_eraseAll(nvm3_defaultHandle) == NVM3_OK;
}
