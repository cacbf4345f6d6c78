#pragma once

// The system start-up, run by "Init" once the hardware is set up: the version
// banner, the boot mode, every service of the service table as a service
// thread, every start-up hook in a "Hook thread" of its own, then
// "Startup complete". Nobody waits for the hooks.

#include "version.h"

#ifdef __cplusplus
extern "C" {
#endif

void mellrax_init(void);

/** Logs the build's version record under name; a null record logs
 * "No build info for <name>". */
void mellrax_print_version(const char* name, const Version* version);

/** Starts the services, then the start-up hooks. */
void mellrax_init_services(void);

#ifdef __cplusplus
}
#endif
