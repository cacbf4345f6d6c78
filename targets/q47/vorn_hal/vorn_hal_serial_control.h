#pragma once

#ifdef __cplusplus
extern "C" {
#endif

/** Attaches the log port: log lines written from here on reach it. */
void vorn_hal_serial_control_init(void);

#ifdef __cplusplus
}
#endif
