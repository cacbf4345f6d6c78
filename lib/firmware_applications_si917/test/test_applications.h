#pragma once

// Services, hooks and a command for test images. Each service logs, under
// tag "TestSrv", "<thread name> running as <application id>" and then waits
// for ever; the second first creates record "test_second". The hooks log
// under tag "TestHook": the first reports the thread it runs in ("<name>
// <application id> <stack bytes>") and waits up to one second for the second
// to release it ("Peer released" or "Peer missing"); the second does so once
// it has opened record "test_second".

#include <stdint.h>

#include "applications.h"

#ifdef __cplusplus
extern "C" {
#endif

int32_t test_service_first(void* context);
int32_t test_service_second(void* context);
int32_t test_service_third(void* context);

void test_hook_wait_for_peer(void);
void test_hook_release_peer(void);

/** Writes its arguments and a line end to standard output. */
void test_command_echo(PipeSide* pipe, VornString* args, void* context);

#ifdef __cplusplus
}
#endif
