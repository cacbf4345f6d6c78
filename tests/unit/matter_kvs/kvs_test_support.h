#pragma once

// The key-value store's tests: the platform start on a "MatterSrv" thread
// (which starts the store first), and the store's calls made as the stack
// makes them, with the stack lock held.

#include <stddef.h>
#include <stdint.h>

#include <functional>
#include <string>
#include <vector>

#include <lib/core/CHIPError.h>

/** Starts the stack on "MatterSrv" and runs its event loop there; returns once the start is done.
 * after_start runs on "MatterSrv" right after the start, with the stack lock held, before any other
 * thread can run. The start asks a configuration manager that does no flash work, unless
 * device_configuration asks for the device's own. */
void kvs_start_platform(const std::function<void()>& after_start = std::function<void()>(),
                        bool device_configuration = false);

/** A put by a caller that holds the stack lock. */
uint32_t kvs_put_locked(const char* key, const std::vector<uint8_t>& value);

uint32_t kvs_put(const char* key, const std::vector<uint8_t>& value);
/** The value read with a buffer of size bytes from offset; result in *err. */
std::vector<uint8_t> kvs_get(const char* key, size_t size, uint32_t* err, size_t offset = 0);
uint32_t kvs_delete(const char* key);

/** The saved map on flash (255 entries), empty when missing. */
std::vector<uint16_t> saved_map();

std::vector<uint8_t> bytes_of(const std::string& text);
