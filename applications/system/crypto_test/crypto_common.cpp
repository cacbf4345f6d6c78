/*
 * Prints labelled buffers, keys, step failures and the final verdict for the crypto tests, and
 * asks the chip whether it can wrap keys. Lines end in a carriage return and a newline; where puts
 * is used, the text carries the first and puts adds the second.
 */
#include "crypto_common.h"

#include <stdio.h>

// Exactly 32 characters with no terminating zero, so it must be passed with its size and not as a
// C string.
const uint8_t crypto_common_ecdsa_message[CRYPTO_COMMON_ECDSA_MESSAGE_SIZE] = {
    'K', 'E', 'L', 'U', ' ', 'P', 'a', 'n', 'e', ' ', 's', 'e', 'l', 'f', '-', 't',
    'e', 's', 't', ' ', 'm', 'e', 's', 's', 'a', 'g', 'e', ' ', '0', '0', '0', '1',
};

extern "C" void crypto_common_print_buffer_hex(const char* tag, const uint8_t* buffer, size_t length) {
    printf("%s", tag);
    for (size_t i = 0; i < length; ++i) printf("%02X", buffer[i]);
    puts("\r");
}

extern "C" void crypto_common_print_buffer_char(const char* tag, const uint8_t* buffer, size_t length) {
    printf("%s", tag);
    for (size_t i = 0; i < length; ++i) {
        if (buffer[i] == 0) {
            printf("[00]");
        } else {
            putchar(buffer[i]);
        }
    }
    puts("\r");
}

// The key is read directly, so it must not be null. For a wrapped key the hex shows the wrapped
// bytes, not the plain ones.
extern "C" void crypto_common_print_key(const char* tag, const VornHalCryptoKey* key) {
    printf("%s", tag);
    printf("%s ", vorn_hal_crypto_get_key_type_name(key->type));
    if (vorn_hal_crypto_key_is_wrapped(key)) printf("wrapped ");
    crypto_common_print_buffer_hex("", key->data, key->length);
}

extern "C" void crypto_common_print_step_failure(const char* step, unsigned status) {
    printf("\e[31m%s operation failed (status = %u)\e[0m\r\n", step, status);
}

// Only the Unavailable status means that wrapping is absent, which lets a test skip its wrapped
// part and still pass; any other error is reported as a failed probe.
extern "C" CryptoCommonWrap crypto_common_wrap_probe(void) {
    const VornHalCryptoStatus status = vorn_hal_crypto_is_key_wrapping_supported();
    if (status == VornHalCryptoStatusOk) return CryptoCommonWrapOn;
    if (status == VornHalCryptoStatusUnavailable) {
        printf("\e[33mKey wrapping is unsupported\r\n\e[0m");
        return CryptoCommonWrapOff;
    }
    printf("\e[31mKey wrapping check failed\r\n\e[0m");
    return CryptoCommonWrapFailed;
}

extern "C" void crypto_common_print_result(bool passed) {
    puts(passed ? "SUCCESS\r" : "FAIL\r");
}
