// Simulator stand-ins of the chip SDK's crypto accelerator, key-wrap, generator and common-flash commands,
// over the simulated network processor (sim/netproc). Each is one command on the processor's command path:
// it waits there for the commands before it (the path's mutex, taken through the OS adapter as the SDK
// takes its accelerator mutexes), is charged the virtual latency, is recorded in the call log (lengths and
// modes only: never a key, a message or flash contents) and may be failed or stalled by name. While the
// processor is not running every command answers SL_STATUS_NOT_INITIALIZED.
#include <string.h>

#include "chip_sdk/sl_si91x_common_flash.h"
#include "chip_sdk/sl_si91x_crypto.h"
#include "netproc/netproc.h"
#include "netproc/netproc_calls.h"
#include "netproc/netproc_crypto.h"
#include "netproc/netproc_flash.h"

namespace {

// Puts every command into the same frame: netproc_call_begin with the command's name and a
// formatted argument summary, then gate, then the netproc engine that does the work, then
// netproc_call_end with the resulting status. The body between begin and end runs only when begin
// returns true; otherwise the status preset at the top goes to the end call. Accelerator and
// random-number results leave through finish, which can spoil the output on request, while the
// other commands call netproc_call_end directly. The code holds no state of its own apart from the
// registered names.
const char* const kCalls[] = {
    "sl_si91x_aes",
    "sl_si91x_hmac",
    "sl_si91x_sha",
    "sl_si91x_ecdsa",
    "sl_si91x_wrap",
    "sl_si91x_trng_entropy",
    "sl_si91x_trng_program_key",
    "sl_si91x_trng_get_random_num",
    "sl_si91x_command_to_read_common_flash",
    "sl_si91x_command_to_write_common_flash",
};

// The lambda runs while this constant is initialised, so the names are registered without a set-up
// call; the bool itself carries nothing.
const bool g_declared = [] {
    netproc_calls_declare(kCalls, sizeof kCalls / sizeof *kCalls);
    return true;
}();

// Asked after netproc_call_begin has returned, so it reflects the processor's state once the
// command has been let through, not when the caller entered.
sl_status_t gate() {
    return netproc_is_running() ? SL_STATUS_OK : SL_STATUS_NOT_INITIALIZED;
}

// A successful accelerator result, with a wrong one when a fault asks for it.
sl_status_t finish(NetprocCall* call, sl_status_t status, uint8_t* output, uint32_t length) {
    // An error leaves no result to spoil, and the output pointer may then be null. Some callers
    // preset SL_STATUS_OK, so when their body was skipped only the injected flag can keep this
    // from touching a buffer that no engine filled.
    if (status == SL_STATUS_OK && !call->injected)
        netproc_crypto_apply_corruption(call->name, output, length);
    return netproc_call_end(call, status);
}

}  // namespace

extern "C" {

sl_status_t sl_si91x_aes(sl_si91x_aes_config_t* config, uint8_t* output) {
    NetprocCall call;
    // Stands only if the body is skipped, since gate overwrites it; being an error, it also keeps
    // finish away from the output.
    sl_status_t status = SL_STATUS_NULL_POINTER;
    // The log arguments are evaluated before the null check in the body, so each one reads config
    // only when it is set.
    if (netproc_call_begin(
            &call, "sl_si91x_aes", true, "mode=%u direction=%u length=%u key_type=%lu key_size=%lu",
            config ? unsigned(config->aes_mode) : 0u, config ? unsigned(config->encrypt_decrypt) : 0u,
            config ? unsigned(config->msg_length) : 0u,
            config ? (unsigned long)config->key_config.key_type : 0ul,
            config ? (unsigned long)config->key_config.key_size : 0ul)) {
        status = gate();
        // A stopped processor is reported ahead of a null config.
        if (status == SL_STATUS_OK)
            status = config == nullptr ? SL_STATUS_NULL_POINTER : netproc_crypto_aes(config, output);
    }
    // The corruption may reach any of the msg_length bytes. A null config gives 0 here, and its
    // status already keeps finish from the output.
    return finish(&call, status, output, config ? config->msg_length : 0);
}

sl_status_t sl_si91x_hmac(sl_si91x_hmac_config_t* config, uint8_t* output) {
    NetprocCall call;
    sl_status_t status = SL_STATUS_NULL_POINTER;
    if (netproc_call_begin(&call, "sl_si91x_hmac", true, "mode=%u length=%lu key_type=%lu key_size=%lu",
                           config ? unsigned(config->hmac_mode) : 0u,
                           config ? (unsigned long)config->msg_length : 0ul,
                           config ? (unsigned long)config->key_config.key_type : 0ul,
                           config ? (unsigned long)config->key_config.key_size : 0ul)) {
        status = gate();
        if (status == SL_STATUS_OK)
            status = config == nullptr ? SL_STATUS_NULL_POINTER : netproc_crypto_hmac(config, output);
    }
    // One byte is enough to make the MAC wrong and lies inside it whatever hmac_mode is, so the
    // MAC length need not be worked out here.
    return finish(&call, status, output, 1);
}

sl_status_t sl_si91x_sha(uint8_t sha_mode, const uint8_t* msg, uint16_t msg_length, uint8_t* digest) {
    NetprocCall call;
    // Every path through the body replaces this value with that of gate or the engine.
    sl_status_t status = SL_STATUS_OK;
    if (netproc_call_begin(&call, "sl_si91x_sha", true, "mode=%u length=%u", unsigned(sha_mode),
                           unsigned(msg_length))) {
        status = gate();
        // msg_length is 16 bits wide, so one call takes at most 65535 bytes.
        if (status == SL_STATUS_OK) status = netproc_crypto_sha(sha_mode, msg, msg_length, digest);
    }
    return finish(&call, status, digest, 1);
}

sl_status_t sl_si91x_ecdsa(sl_si91x_ecdsa_config_t* config, uint8_t* output) {
    NetprocCall call;
    sl_status_t status = SL_STATUS_NULL_POINTER;
    if (netproc_call_begin(
            &call, "sl_si91x_ecdsa", true,
            "operation=%u curve=%u sha=%u length=%u key_type=%lu key_length=%u signature_length=%u",
            config ? unsigned(config->ecdsa_operation) : 0u, config ? unsigned(config->curve_id) : 0u,
            config ? unsigned(config->sha_mode) : 0u, config ? unsigned(config->msg_length) : 0u,
            config ? (unsigned long)config->key_config.key_type : 0ul,
            config ? unsigned(config->key_length) : 0u, config ? unsigned(config->signature_length) : 0u)) {
        // Same order as for AES: processor state first, then the null check, then the engine,
        // which alone judges the operation, curve and key fields.
        status = gate();
        if (status == SL_STATUS_OK)
            status = config == nullptr ? SL_STATUS_NULL_POINTER : netproc_crypto_ecdsa(config, output);
    }
    // A wrong result: the verdict turns, or a signature's first byte (its DER tag) breaks.
    return finish(&call, status, output, 1);
}

sl_status_t sl_si91x_wrap(sl_si91x_wrap_config_t* config, uint8_t* output) {
    NetprocCall call;
    sl_status_t status = SL_STATUS_NULL_POINTER;
    if (netproc_call_begin(
            &call, "sl_si91x_wrap", true, "key_type=%lu key_size=%lu padding=%lu hmac_sha_mode=%lu",
            config ? (unsigned long)config->key_type : 0ul, config ? (unsigned long)config->key_size : 0ul,
            config ? (unsigned long)config->padding : 0ul,
            config ? (unsigned long)config->hmac_sha_mode : 0ul)) {
        status = gate();
        if (status == SL_STATUS_OK)
            status = config == nullptr ? SL_STATUS_NULL_POINTER : netproc_crypto_wrap(config, output);
    }
    // Only the first byte of the wrapped key is offered for corruption, so the wrapped length does
    // not matter here.
    return finish(&call, status, output, 1);
}

sl_status_t sl_si91x_trng_entropy(void) {
    NetprocCall call;
    sl_status_t status = SL_STATUS_OK;
    if (netproc_call_begin(&call, "sl_si91x_trng_entropy", true, "%s", "")) {
        status = gate();
        if (status == SL_STATUS_OK) status = netproc_crypto_trng_entropy();
    }
    // There is no output buffer to alter, so finish is not needed.
    return netproc_call_end(&call, status);
}

sl_status_t sl_si91x_trng_program_key(const uint32_t* key, uint16_t key_length) {
    NetprocCall call;
    sl_status_t status = SL_STATUS_OK;
    if (netproc_call_begin(&call, "sl_si91x_trng_program_key", true, "key_length=%u", unsigned(key_length))) {
        status = gate();
        // The engine judges the key pointer and its length; neither is checked here.
        if (status == SL_STATUS_OK) status = netproc_crypto_trng_program_key(key, key_length);
    }
    return netproc_call_end(&call, status);
}

sl_status_t sl_si91x_trng_get_random_num(uint8_t* random_data, uint16_t data_length) {
    NetprocCall call;
    sl_status_t status = SL_STATUS_OK;
    if (netproc_call_begin(&call, "sl_si91x_trng_get_random_num", true, "length=%u", unsigned(data_length))) {
        status = gate();
        if (status == SL_STATUS_OK) status = netproc_crypto_trng_get(random_data, data_length);
    }
    // The whole requested length is offered for corruption, unlike the single byte used for
    // digests and signatures.
    return finish(&call, status, random_data, data_length);
}

sl_status_t sl_si91x_command_to_read_common_flash(uint32_t address, size_t length, uint8_t* output_buffer) {
    NetprocCall call;
    sl_status_t status = SL_STATUS_OK;
    // The address is padded to five hex digits: 0x1F is logged as 0x0001F, and a longer address is
    // printed in full.
    if (netproc_call_begin(&call, "sl_si91x_command_to_read_common_flash", true, "address=0x%05lX length=%lu",
                           (unsigned long)address, (unsigned long)length)) {
        status = gate();
        // Where size_t is 64 bits wide, the cast to uint32_t below would shorten a large length:
        // 0x100000010 would read only 16 bytes. When the buffer is null as well, the null pointer
        // is the error reported.
        if (status == SL_STATUS_OK && (output_buffer == nullptr || length > UINT32_MAX))
            status = output_buffer == nullptr ? SL_STATUS_NULL_POINTER : SL_STATUS_INVALID_PARAMETER;
        if (status == SL_STATUS_OK) status = netproc_flash_read(address, output_buffer, uint32_t(length));
    }
    // Bypasses finish, so a corruption fault does not alter flash data.
    return netproc_call_end(&call, status);
}

sl_status_t sl_si91x_command_to_write_common_flash(uint32_t address, const uint8_t* data, uint16_t length,
                                                   uint8_t erase_flag) {
    NetprocCall call;
    sl_status_t status = SL_STATUS_OK;
    if (netproc_call_begin(&call, "sl_si91x_command_to_write_common_flash", true,
                           "address=0x%05lX length=%u erase=%u", (unsigned long)address, unsigned(length),
                           unsigned(erase_flag))) {
        status = gate();
        if (status == SL_STATUS_OK) {
            // With the flag set, length is the size of the range to erase and data is ignored, so
            // it may be null.
            if (erase_flag != 0)
                status = netproc_flash_erase(address, length);
            else
                status =
                    data == nullptr ? SL_STATUS_NULL_POINTER : netproc_flash_write(address, data, length);
        }
    }
    return netproc_call_end(&call, status);
}

}  // extern "C"
