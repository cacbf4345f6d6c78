// The crypto self-tests in a shell on one end of a pipe, against the
// accelerators of the simulated network processor, in stepped time: the sha
// test fails on an expected digest that differs in one byte, and the ecdsa
// and mbedtls_edsa tests pass on their raw-key parts on a chip without a
// wrap engine.
#include <gtest/gtest.h>

#include <string.h>

#include <functional>
#include <string>

#include "crypto_fixture.h"
#include "crypto_test.h"
#include "shell_fixture.h"
#include "test_thread.h"

namespace {

size_t count(const std::string& text, const std::string& needle) {
    size_t n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
}

// A command's whole output: the accelerators take time, so read until the
// shell's prompt is back.
std::string run(ShellFixture& shell, const char* line) {
    const std::string prompt = "\r\n917>: ";
    shell.type(line);
    std::string out;
    for (int i = 0; i < 100; ++i) {
        out += shell.read(100);
        if (out.size() >= prompt.size() &&
            out.compare(out.size() - prompt.size(), prompt.size(), prompt) == 0)
            break;
    }
    return out;
}

// The sha test against a table whose SHA-256 digest differs in its last byte.
void sha_wrong_command(PipeSide* pipe, VornString* args, void* context) {
    (void)pipe;
    (void)args;
    (void)context;
    CryptoShaExpected wrong = crypto_sha_expected;
    uint8_t digest[32];
    memcpy(digest, crypto_sha_expected.digest[VornHalCryptoShaModeSha256], sizeof digest);
    digest[31] ^= 0x01;
    wrong.digest[VornHalCryptoShaModeSha256] = digest;
    crypto_sha_run(&wrong);
}

// body with a shell over the self-tests, on a started network processor.
void with_shell(bool wrap_supported, const std::function<void(ShellFixture&)>& body) {
    netproc_calls_reset();
    sim_flash_open_memory();
    netproc_flash_faults_clear();
    netproc_reset();
    netproc_crypto_seed_trng(20);
    test_thread_run([&] {
        hal_board_reset();
        netproc_start();
        netproc_crypto_set_wrap_supported(wrap_supported);
        {
            ScopedRegistry registry(cli_registry_alloc());
            cli_registry_add_command(registry, "sha", 0, crypto_sha_command, nullptr);
            cli_registry_add_command(registry, "sha_wrong", 0, sha_wrong_command, nullptr);
            cli_registry_add_command(registry, "ecdsa", 0, crypto_ecdsa_command, nullptr);
            cli_registry_add_command(registry, "mbedtls_edsa", 0, crypto_mbedtls_edsa_command, nullptr);
            ShellFixture shell(registry);
            body(shell);
        }
        netproc_crypto_set_wrap_supported(true);
        netproc_stop();
    });
}

}  // namespace

TEST(CryptoTest, ShaFailsOnAWrongExpectedDigest) {
    with_shell(true, [](ShellFixture& shell) {
        std::string out = run(shell, "sha\r");
        EXPECT_EQ(count(out, " mode success\e[0m\r\n"), 5u) << out;
        EXPECT_NE(out.find("Crypto SHA done\r\nSUCCESS\r\n"), std::string::npos) << out;
        out = run(shell, "sha_wrong\r");
        EXPECT_EQ(count(out, "\e[31mSHA256 mode failed\e[0m\r\n"), 1u) << out;
        EXPECT_EQ(count(out, " mode success\e[0m\r\n"), 4u) << out;
        EXPECT_NE(out.find("Crypto SHA done\r\nFAIL\r\n"), std::string::npos) << out;
    });
}

TEST(CryptoTest, WithoutAWrapEngineTheRawPartsPass) {
    with_shell(false, [](ShellFixture& shell) {
        std::string out = run(shell, "ecdsa\r");
        EXPECT_EQ(count(out, "Key wrapping is unsupported"), 1u) << out;
        EXPECT_EQ(count(out, "ECDSA mode success"), 6u) << out;
        EXPECT_EQ(count(out, "wrap on test"), 0u) << out;
        EXPECT_NE(out.find("Crypto ECDSA done\r\nSUCCESS\r\n"), std::string::npos) << out;
        out = run(shell, "mbedtls_edsa\r");
        EXPECT_EQ(count(out, "Signature Verification with Public Key Success"), 1u) << out;
        EXPECT_NE(out.find("\e[31mwrap key operation failed (status = 7)\e[0m\r\n"
                           "\e[33mWrapped key sign and verify SKIPPED\e[0m\r\nSUCCESS\r\n"),
                  std::string::npos)
            << out;
        EXPECT_EQ(count(out, "FAIL"), 0u) << out;
    });
}
