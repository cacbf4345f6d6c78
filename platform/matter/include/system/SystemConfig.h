#pragma once

// Sizes of the stack's fixed resources on this device.

/** Timer nodes of the system layer's pool. */
#ifndef CHIP_SYSTEM_CONFIG_NUM_TIMERS
#define CHIP_SYSTEM_CONFIG_NUM_TIMERS 32
#endif

/** Bytes a lambda posted to the event loop may capture. */
#ifndef CHIP_CONFIG_LAMBDA_EVENT_SIZE
#define CHIP_CONFIG_LAMBDA_EVENT_SIZE 24
#endif

/** UDP end points of the transport's pool. */
#ifndef INET_CONFIG_NUM_UDP_ENDPOINTS
#define INET_CONFIG_NUM_UDP_ENDPOINTS 64
#endif
