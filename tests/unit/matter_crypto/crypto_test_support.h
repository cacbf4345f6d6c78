#pragma once

// Helpers of the crypto back end's tests: hex, and a random hook that hands
// out given bytes first (so that published keys come out of key generation),
// then the host's generator.

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

std::vector<uint8_t> hex(const std::string& text);
std::string to_hex(const uint8_t* data, size_t size);

/** Installs the hook; the next draws take from scripted first. */
void crypto_test_rng_script(const std::vector<uint8_t>& scripted);
