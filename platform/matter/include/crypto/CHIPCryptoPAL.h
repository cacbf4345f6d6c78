#pragma once

// The stack's crypto back end, as far as the platform layer calls it.

#include <stddef.h>
#include <stdint.h>

#include <lib/core/CHIPError.h>

namespace chip {
namespace Crypto {

/** Fills out_buffer with out_length bytes of the deterministic random bit generator. */
CHIP_ERROR DRBG_get_bytes(uint8_t* out_buffer, size_t out_length);

}  // namespace Crypto
}  // namespace chip
