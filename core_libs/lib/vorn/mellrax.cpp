/*
 * Logs the build and boot mode, then starts services and hooks, all from the calling thread.
 */
#include "mellrax.h"

#include "log.h"
#include "svc_startup.h"
#include "vorn_hal_nvm.h"

#define TAG "Mellrax"

void mellrax_print_version(const char* name, const Version* version) {
    if (version == nullptr) {
        VORN_LOG_I(TAG, "No build info for %s", name);
        return;
    }
    // Hash ab12, number 7 and a set dirty flag print as "ab12 (7) (dirty)".
    VORN_LOG_I(
        TAG,
        "\r\n\t%s version:\t%s\r\n\tBuild date:\t\t%s\r\n\tGit Commit:\t\t%s (%s)%s\r\n\tGit Branch:\t\t%s",
        name, version_get_version(version), version_get_builddate(version), version_get_githash(version),
        version_get_gitbranchnum(version), version_get_dirty_flag(version) ? " (dirty)" : "",
        version_get_gitbranch(version));
}

void mellrax_init_services(void) {
    // Services go first, so their threads are started before a hook can run.
    run_all_services();
    run_all_startup_hooks();
}

void mellrax_init(void) {
    mellrax_print_version("Firmware", version_get());
    VORN_LOG_I(TAG, "Boot mode %d", (int)vorn_hal_nvm_get_boot_mode());
    mellrax_init_services();
    // Hooks may still be running when this is logged.
    VORN_LOG_I(TAG, "Startup complete");
}
