#pragma once

// The start-up hook that shows a firmware update being prepared when Start is
// held at power-up: amber blinking for up to 3 s, then steady red until the
// link is up, then the lights go off. Releasing Start or the link coming up
// ends the warning.

#ifdef __cplusplus
extern "C" {
#endif

/** The hook, run once in its own "Hook thread" (1024-byte stack). */
void startup_dfu_hook_on_system_start(void);

#ifdef __cplusplus
}
#endif
