/*
 * Prints the coloured welcome text and then the firmware's version line; the link's shell service
 * hands it to each new shell as its greeting.
 */
#include "cli_main_shell.h"

#include <stdio.h>

#include "version.h"

void cli_main_motd(void* context) {
    (void)context;
    printf(
        "\e[38;2;255;130;0m\r\n\e[97mWelcome to KELU Pane \e[93m917\e[97m Command Line Interface!\r\n"
        "Documentation: " CLI_MAIN_SHELL_DOC_URL
        "\r\n"
        "Run `help` or `?` to list available commands\r\n\r\n\e[0m");
    const Version* version = version_get();
    // With no version information the banner simply ends after the welcome text.
    if (version == NULL) return;
    printf("Firmware version: %s %s (%s%s built on %s)\r\n", version_get_gitbranch(version),
           version_get_version(version), version_get_githash(version),
           version_get_dirty_flag(version) ? "-dirty" : "", version_get_builddate(version));
}
