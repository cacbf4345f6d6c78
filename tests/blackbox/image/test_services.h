#pragma once

// Services of the black-box test image.

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/** Echoes every frame of the Debug channel back on it. */
int32_t test_echo_srv(void* context);
/** Sets the status light from 3-byte {r, g, b} messages on the StatusLights channel. */
int32_t test_lights_srv(void* context);
/** Checks and completes eight key-store records, then logs a certificate signing request. */
int32_t test_keystore_srv(void* context);
/** Carries out the host's object-store requests on the Matter channel (test_nvm.cpp). */
int32_t test_nvm_srv(void* context);

/** Starts the Matter platform, checks and completes values in its configuration and key-value stores. */
int32_t test_matter_store_srv(void* context);
/** Starts the Matter server with the test identity's setup data and an open commissioning window, for the
 * test controller (matter.sock). */
int32_t test_matter_app_srv(void* context);

#ifdef __cplusplus
}
#endif
