#pragma once

// The banner of the shell over the link.

#ifdef __cplusplus
extern "C" {
#endif

/** Where the product's command-line documentation lives, for the banner's
 * documentation line: a setting of the build (define it to name another
 * place). By default the page on the shell in the firmware's source tree,
 * which `help` names too. */
#ifndef CLI_MAIN_SHELL_DOC_URL
#define CLI_MAIN_SHELL_DOC_URL "docs/shell.md"
#endif

/** Prints the banner to the caller's standard output; context is not used. */
void cli_main_motd(void* context);

#ifdef __cplusplus
}
#endif
