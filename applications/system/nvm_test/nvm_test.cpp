/*
 * Offers a nested shell for inspecting and changing objects in the nvm store. nvm_test_command
 * opens the store through app_alloc, registers the sub-commands with that one NvmTestApp as their
 * context, and waits for the shell to end before it releases everything. Each sub-command fetches
 * the store handle with app_nvm, parses its own arguments and prints its outcome as text, since
 * none of them returns a status.
 */
#include "nvm_test.h"

#include <stdio.h>
#include <string.h>

#include "args.h"
#include "check.h"
#include "cli_registry.h"
#include "cli_shell.h"
#include "hex.h"
#include <stdlib.h>
#include "record.h"

namespace {

const char kNvmRecord[] = "nvm";
// An array rather than a pointer, so sizeof yields the 12 bytes that are written, read back and
// compared.
const char kSelfTestText[] = "Hello World";  // written with its terminating NUL
const uint32_t kCounterStart = 5;

// Pairs with app_free, which closes the record opened here.
NvmTestApp* app_alloc() {
    NvmTestApp* app = static_cast<NvmTestApp*>(malloc(sizeof(NvmTestApp)));
    app->nvm = static_cast<Nvm*>(vorn_record_open(kNvmRecord));
    return app;
}

void app_free(NvmTestApp* app) {
    vorn_check(app != nullptr);
    vorn_record_close(kNvmRecord);
    free(app);
}

// Turns a sub-command's context into the store handle; a null context stops at the check instead
// of being dereferenced.
Nvm* app_nvm(void* context) {
    vorn_check(context != nullptr);
    return static_cast<NvmTestApp*>(context)->nvm;
}

void print_hex(const uint8_t* data, size_t length) {
    // Two digits a byte: without the leading zero, 01 23 and 12 03 would
    // both read "123".
    for (size_t i = 0; i < length; ++i) printf("%02X", data[i]);
}

// Step 4-5 of the self-test: false once a step failed (its line printed).
bool counter_read_and_check(Nvm* nvm, uint32_t key, uint32_t expected) {
    uint32_t value = 0;
    if (!nvm_read_counter(nvm, key, &value)) {
        printf("Failed to read counter 0x%X\r\n", (unsigned)key);
        return false;
    }
    if (value != expected) {
        printf("Counter 0x%X: %lu != %lu\r\n", (unsigned)key, (unsigned long)value, (unsigned long)expected);
        return false;
    }
    return true;
}

}  // namespace

extern "C" void nvm_test_motd(void* context) {
    (void)context;
    puts("\r\n+----------------------------+\r");
    puts("| Welcome to nvm test shell! |\r");
    puts("+----------------------------+\r\n\r");
    puts("Read the manual: https://docs.silabs.com/gecko-platform/latest/platform-driver/nvm3\r");
    puts(
        "Read the manual: https://www.silabs.com/documents/public/application-notes/"
        "an1135-using-third-generation-nonvolatile-memory.pdf\r");
}

// Looks up the size first, because that decides between a whole and a partial read. An object of
// 150 bytes gives length 100: its first 100 bytes are printed, followed by a line that names both
// sizes.
extern "C" void nvm_test_read_command(PipeSide* pipe, VornString* args, void* context) {
    (void)pipe;
    Nvm* nvm = app_nvm(context);
    int32_t typed = 0;
    if (!args_read_int_and_trim(args, &typed)) {
        puts("Usage: read <key>\r");
        return;
    }
    // The conversion wraps modulo 2^32, so keys above 0x7FFFFFFF are reached with negative
    // numbers: -1 becomes 0xFFFFFFFF, while 65536 is 0x10000.
    const uint32_t key = uint32_t(typed);
    size_t size = 0;
    if (!nvm_exists(nvm, key, &size)) {
        printf("Failed to find key 0x%lX\r\n", (unsigned long)key);
        return;
    }
    uint8_t buffer[NVM_TEST_BUFFER_SIZE];
    const size_t length = size < sizeof buffer ? size : sizeof buffer;
    // A data object is read whole: a larger one shows its first bytes.
    const bool ok = size <= sizeof buffer ? nvm_read(nvm, key, buffer, length)
                                          : nvm_read_partial(nvm, key, buffer, 0, length);
    if (!ok) {
        printf("Failed to read %zu bytes from key 0x%lX\r\n", length, (unsigned long)key);
        return;
    }
    printf("Read %zu bytes: ", length);
    print_hex(buffer, length);
    puts("\r");
    if (length < size)
        printf("Key 0x%lX holds %zu bytes, shown the first %zu\r\n", (unsigned long)key, size, length);
}

// Takes the data as one word of hex digits, two for each byte: "0AFF" is 4 digits and stores 2
// bytes. Nothing is written until the key, the digit count, the length and the digits themselves
// have been accepted.
extern "C" void nvm_test_write_command(PipeSide* pipe, VornString* args, void* context) {
    (void)pipe;
    Nvm* nvm = app_nvm(context);
    int32_t typed = 0;
    const bool key_ok = args_read_int_and_trim(args, &typed);
    // Measured after the key has been taken off args, so this is the length of the data word; it
    // is used only if the key was valid.
    const size_t digits = args_get_first_word_length(args);
    // Odd first: 201 digits are a typing error, not 100.5 bytes too many.
    if (!key_ok || digits < 2 || digits % 2 != 0) {
        puts("Usage: write <key> <hex data>\r");
        return;
    }
    const size_t length = digits / 2;
    // Must come before the parse, which fills a buffer of exactly this size: 200 digits give 100
    // bytes and pass, 202 give 101 and are refused.
    if (length > NVM_TEST_BUFFER_SIZE) {
        printf("Data too long: %zu > %lu\r\n", length, (unsigned long)NVM_TEST_BUFFER_SIZE);
        return;
    }
    uint8_t buffer[NVM_TEST_BUFFER_SIZE];
    // The digit count says nothing about the characters, so a word such as "0G" gets this far and
    // is turned down here.
    if (!args_read_hex_bytes(args, buffer, length)) {
        puts("Usage: write <key> <hex data>\r");
        return;
    }
    const uint32_t key = uint32_t(typed);
    if (nvm_write(nvm, key, buffer, length)) {
        printf("Wrote %zu bytes to key 0x%lX\r\n", length, (unsigned long)key);
    } else {
        printf("Failed to write %zu bytes to key 0x%lX\r\n", length, (unsigned long)key);
    }
}

extern "C" void nvm_test_del_command(PipeSide* pipe, VornString* args, void* context) {
    (void)pipe;
    Nvm* nvm = app_nvm(context);
    int32_t typed = 0;
    if (!args_read_int_and_trim(args, &typed)) {
        puts("Usage: del <key>\r");
        return;
    }
    const uint32_t key = uint32_t(typed);
    // Asked first so that a missing key and a failed delete get different messages; the size is
    // not needed, hence the null.
    if (!nvm_exists(nvm, key, nullptr)) {
        printf("Failed to find key 0x%lX\r\n", (unsigned long)key);
    } else if (nvm_delete(nvm, key)) {
        printf("Deleted key 0x%lX\r\n", (unsigned long)key);
    } else {
        printf("Failed to delete key 0x%lX\r\n", (unsigned long)key);
    }
}

// Acts at once, with no confirmation, and ignores its arguments. It empties the whole store, not
// just the objects this shell wrote.
extern "C" void nvm_test_erase_command(PipeSide* pipe, VornString* args, void* context) {
    (void)pipe;
    (void)args;
    Nvm* nvm = app_nvm(context);
    puts("Erasing nvm storage...\r");
    puts(nvm_erase_all(nvm) ? "Successfully erased nvm storage\r" : "Failed to erase nvm storage\r");
}

// Checks a data object first, then a counter. Failures in the data part are printed and the test
// goes on, whereas the first failure in the counter part ends it, as each later counter value
// builds on the one before. Both keys are overwritten if they already hold something.
extern "C" void nvm_test_test_command(PipeSide* pipe, VornString* args, void* context) {
    (void)pipe;
    (void)args;
    Nvm* nvm = app_nvm(context);
    const uint32_t key = NVM_TEST_DATA_KEY;
    if (!nvm_write(nvm, key, kSelfTestText, sizeof kSelfTestText)) {
        printf("Failed to write data to key 0x%X\r\n", (unsigned)key);
    } else {
        char back[sizeof kSelfTestText] = {};
        if (!nvm_read(nvm, key, back, sizeof back)) {
            printf("Failed to read data from key 0x%X\r\n", (unsigned)key);
        } else if (memcmp(back, kSelfTestText, sizeof back) != 0) {
            printf("Data mismatch at key 0x%X\r\n", (unsigned)key);
        } else {
            printf("Write/read key 0x%X OK\r\n", (unsigned)key);
        }
    }
    // Runs even when the write or the comparison above failed, so that the test tries not to leave
    // its data object behind.
    if (!nvm_delete(nvm, key)) {
        printf("Failed to delete key 0x%X\r\n", (unsigned)key);
    } else {
        char back[sizeof kSelfTestText];
        // Success and failure are reversed here: a read that still works means the object survived
        // its deletion.
        if (nvm_read(nvm, key, back, sizeof back)) {
            printf("Data read from key 0x%X after delete\r\n", (unsigned)key);
        } else {
            printf("Delete key 0x%X OK\r\n", (unsigned)key);
        }
    }

    const uint32_t counter = NVM_TEST_COUNTER_KEY;
    // Sets a known start value, so that a counter left by an earlier run does not affect the
    // expected numbers.
    if (!nvm_write_counter(nvm, counter, kCounterStart)) {
        printf("Failed to write counter 0x%X\r\n", (unsigned)counter);
        return;
    }
    if (!counter_read_and_check(nvm, counter, kCounterStart)) return;
    // Two increments from 5, so the reads must give 6 and then 7; the counter is left at 7 when
    // all goes well.
    for (uint32_t expected = kCounterStart + 1; expected <= kCounterStart + 2; ++expected) {
        if (!nvm_increment_counter(nvm, counter, nullptr)) {
            printf("Failed to increment counter 0x%X\r\n", (unsigned)counter);
            return;
        }
        if (!counter_read_and_check(nvm, counter, expected)) return;
    }
    printf("Counter 0x%X OK\r\n", (unsigned)counter);
}

extern "C" void nvm_test_command(PipeSide* pipe, VornString* args, void* context) {
    (void)args;
    (void)context;
    // The commands below receive this pointer as their context, so it has to outlive the shell and
    // is freed last.
    NvmTestApp* app = app_alloc();
    CliRegistry* registry = cli_registry_alloc();
    cli_registry_add_command(registry, "read", CliCommandFlagDefault, nvm_test_read_command, app);
    cli_registry_add_command(registry, "write", CliCommandFlagDefault, nvm_test_write_command, app);
    cli_registry_add_command(registry, "del", CliCommandFlagDefault, nvm_test_del_command, app);
    cli_registry_add_command(registry, "test", CliCommandFlagDefault, nvm_test_test_command, app);
    cli_registry_add_command(registry, "erase", CliCommandFlagDefault, nvm_test_erase_command, app);
    CliShell* shell = cli_shell_alloc(nvm_test_motd, nullptr, pipe, registry, nullptr);
    cli_shell_set_prompt(shell, "nvm_test");
    cli_shell_start(shell);
    // Returns once the nested shell has ended; from then on no sub-command uses the registry or
    // app.
    cli_shell_join(shell);
    cli_shell_free(shell);
    cli_registry_free(registry);
    app_free(app);
}
