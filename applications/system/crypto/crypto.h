#pragma once

// `crypto`: the key store from the command line. The first argument names
// the sub-command (dump, wipe, write, read, gen, gen_csr, list); each reports
// its outcome in result lines ending "RET: 0" or "RET: 1", which scripts on
// the host read.
//
// The shell has no login, so the tool keeps key material in front of the
// host's eyes to what was asked for: `read` shows the bytes of the one record
// it names, `dump` shows the store's layout with the data of secret keys
// masked, and nothing of a key ever goes to the log.

#include "pipe.h"
#include "vorn_hal_crypto.h"
#include "vorn_string.h"

#ifdef __cplusplus
extern "C" {
#endif

/** The common flash the store lives in: 20 blocks of 1 KiB from address 0. */
#define CRYPTO_DUMP_BLOCK_SIZE 1024u
#define CRYPTO_DUMP_BLOCK_COUNT 20u
/** The longest subject name gen_csr takes. */
#define CRYPTO_SUBJECT_MAX 256u

/** The command: holds record "wifi" (the network processor) while it runs. */
void crypto_command(PipeSide* pipe, VornString* args, void* context);
void crypto_command_print_usage(void);
/** The enumerator's name of type ("VornHalCryptoKeyTypeAes128" ...), "Unknown type" above 15. */
const char* crypto_command_show_type(VornHalCryptoKeyType type);
/** True for the types whose bytes are secret (symmetric and private keys, the
 * Matter attestation and setup records). */
bool crypto_command_type_is_secret(VornHalCryptoKeyType type);

#ifdef __cplusplus
}
#endif
