#pragma once

// The banner of the shell over the link.

#ifdef __cplusplus
extern "C" {
#endif

/** Where the product's command-line documentation lives; the banner and
 * nothing else shows it. */
#define CLI_MAIN_SHELL_DOC_URL "https://docs.kelu.example/pane/radio/cli"

/** Prints the banner to the caller's standard output; context is not used. */
void cli_main_motd(void* context);

#ifdef __cplusplus
}
#endif
