#pragma once

// Records: the system's named rendezvous. A service publishes a pointer under
// a well-known name; a thread that needs the service opens the name and waits,
// without limit, until the pointer has been published. Early openers are what
// orders the start-up of services, so no central plan is needed.
//
// A record lives for the rest of the system's life (there is no destroy), and
// so must the data it points to. Every operation is for threads only: the
// registry's mutex refuses interrupt handlers, and the refusal crashes.
// Misuse stops the system with "vorn_check failed".

#include "base.h"

#ifdef __cplusplus
extern "C" {
#endif

/** Makes the registry; once per boot, before any other record call (the
 * start-up calls it before the scheduler runs). A second call starts a new,
 * empty registry, which only a fresh boot may do. */
void vorn_record_init(void);

/** Publishes data (null allowed) under name and releases every thread waiting
 * in vorn_record_open for it. Each name is created once: a second creation
 * crashes, whatever data either carried. */
void vorn_record_create(const char* name, void* data);

/** The data published under name, waiting without limit until it exists.
 * Counts one holder. Thread context only. */
void* vorn_record_open(const char* name);

/** Drops one holder. A name never opened or created, or one with no holder
 * left, crashes. */
void vorn_record_close(const char* name);

#ifdef __cplusplus
}
#endif
