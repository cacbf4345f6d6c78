/*
 * Runs a nested command shell whose commands are the crypto self-tests. crypto_test_command builds
 * the registry and the shell, calls crypto_test_app_start before the shell runs and
 * crypto_test_app_stop once it has ended, then frees what it built. The "wifi" record stays open
 * and crypto_test_app_instance stays set for that whole span, so the test commands run between the
 * two calls.
 */
#include "crypto_test.h"

#include <stdio.h>
#include <stdlib.h>

#include "check.h"
#include "cli_registry.h"
#include "log.h"
#include "record.h"

CryptoTestApp* crypto_test_app_instance = nullptr;

namespace {

const char kWifiRecord[] = "wifi";

}  // namespace

extern "C" void crypto_test_motd(void* context) {
    (void)context;
    puts("\r\n+-------------------------------+\r");
    puts("| Welcome to crypto test shell! |\r");
    puts("+-------------------------------+\r\n\r");
}

extern "C" void crypto_test_app_start(CliShell* shell) {
    VORN_LOG_I(CRYPTO_TEST_TAG, "Starting");
    // The accelerators are the network processor's.
    vorn_record_open(kWifiRecord);
    // malloc leaves the struct uninitialised, so a field added to CryptoTestApp must be set here
    // before the instance is published.
    CryptoTestApp* app = static_cast<CryptoTestApp*>(malloc(sizeof(CryptoTestApp)));
    vorn_check(app != nullptr);
    app->shell = shell;
    crypto_test_app_instance = app;
}

extern "C" void crypto_test_app_stop(void) {
    VORN_LOG_I(CRYPTO_TEST_TAG, "Stopping");
    vorn_check(crypto_test_app_instance != nullptr);
    // Undoes the start in reverse order: the instance goes first, the record last.
    free(crypto_test_app_instance);
    crypto_test_app_instance = nullptr;
    vorn_record_close(kWifiRecord);
}

extern "C" void crypto_test_command(PipeSide* pipe, VornString* args, void* context) {
    (void)args;
    (void)context;
    CliRegistry* registry = cli_registry_alloc();
    cli_registry_add_command(registry, "aes", CliCommandFlagDefault, crypto_aes_command, nullptr);
    cli_registry_add_command(registry, "ecdsa", CliCommandFlagDefault, crypto_ecdsa_command, nullptr);
    cli_registry_add_command(registry, "hmac", CliCommandFlagDefault, crypto_hmac_command, nullptr);
    cli_registry_add_command(registry, "sha", CliCommandFlagDefault, crypto_sha_command, nullptr);
    cli_registry_add_command(registry, "mbedtls_edsa", CliCommandFlagDefault, crypto_mbedtls_edsa_command,
                             nullptr);
    cli_registry_add_command(registry, "csr", CliCommandFlagDefault, crypto_csr_command, nullptr);
    CliShell* shell = cli_shell_alloc(crypto_test_motd, nullptr, pipe, registry, nullptr);
    cli_shell_set_prompt(shell, "crypto_test");
    crypto_test_app_start(shell);
    cli_shell_start(shell);
    // Blocks until the nested shell ends; stopping or freeing earlier would pull the record, shell
    // and registry from under running commands.
    cli_shell_join(shell);
    crypto_test_app_stop();
    cli_shell_free(shell);
    cli_registry_free(registry);
}
