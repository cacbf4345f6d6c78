// Display names of the TlsCrypto request types, for the service's log lines.

#include "tls_crypto_common.h"

static_assert(sizeof(TlsCryptoRequest) == 812, "the request is 812 bytes on the wire");
static_assert(sizeof(TlsCryptoResponse) == 808, "the response is 808 bytes on the wire");

const char* const request_type_names[TlsCryptoRequestTypeMax] = {"GetCertificate", "SignMessage"};
