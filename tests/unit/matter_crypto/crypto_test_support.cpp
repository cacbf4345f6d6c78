/*
 * Converts between hex text and bytes, and replaces the random hook of tinycrypt with one that
 * replays chosen bytes. crypto_test_rng_script stores the bytes in g_script and installs
 * scripted_rng, whose draws consume them from the front and go on with /dev/urandom once they run
 * out. The script and the hook are process-wide and last until they are set again.
 */
#include "crypto_test_support.h"

#include <stdio.h>

#include <tinycrypt/ecc.h>

namespace {

std::vector<uint8_t> g_script;

int scripted_rng(uint8_t* dest, unsigned int size) {
    for (unsigned int i = 0; i < size; ++i) {
        if (!g_script.empty()) {
            dest[i] = g_script.front();
            g_script.erase(g_script.begin());
            continue;
        }
        // The script is used up: one read fills the other size - i bytes. Returning 0 tells the
        // library that the draw failed.
        FILE* f = fopen("/dev/urandom", "rb");
        if (f == nullptr) return 0;
        const size_t got = fread(dest + i, 1, size - i, f);
        fclose(f);
        return got == size - i ? int(size) : 0;
    }
    return int(size);
}

}  // namespace

std::vector<uint8_t> hex(const std::string& text) {
    std::vector<uint8_t> out;
    for (size_t i = 0; i + 1 < text.size(); i += 2)
        out.push_back(uint8_t(std::stoul(text.substr(i, 2), nullptr, 16)));
    return out;
}

std::string to_hex(const uint8_t* data, size_t size) {
    std::string out;
    char two[3];
    for (size_t i = 0; i < size; ++i) {
        snprintf(two, sizeof two, "%02x", data[i]);
        out += two;
    }
    return out;
}

void crypto_test_rng_script(const std::vector<uint8_t>& scripted) {
    g_script = scripted;
    uECC_set_rng(scripted_rng);
}
