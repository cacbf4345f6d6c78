/*
 * Checks the command registry: replacing an entry, looking it up by its exact name, the order of
 * the listing, the semaphore of an exclusive command, and the misuse that stops the system. A
 * lookup copies the record out, so a test can hold the state before a change against the state
 * after it. Each test builds its own registry on a test thread. The listing keeps the registry
 * locked from fetching the commands until the last name has been copied.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "cli_registry.h"
#include "memmgr.h"
#include "test_thread.h"

namespace {

// Does nothing; the tests compare the callback's address to see which registration is in force.
void command_a(PipeSide*, VornString*, void*) {}
void command_b(PipeSide*, VornString*, void*) {}

// The key string is needed for the call alone and is freed on a hit and on a miss, so it does not
// disturb the heap comparison further down.
bool lookup(CliRegistry* registry, const char* name, CliRegistryCommand* out) {
    VornString* key = vorn_string_alloc_set_str(name);
    bool found = cli_registry_get_command(registry, key, out);
    vorn_string_free(key);
    return found;
}

std::vector<std::string> names(CliRegistry* registry) {
    std::vector<std::string> list;
    cli_registry_lock(registry);
    CliRegistryCommands* commands = cli_registry_get_commands(registry);
    for (size_t i = 0; i < cli_registry_commands_count(commands); i++) {
        // Copied into a std::string while the lock is held, so the list stays valid after the
        // unlock and after later changes to the registry.
        list.push_back(vorn_string_get_cstr(cli_registry_commands_name(commands, i)));
    }
    cli_registry_unlock(registry);
    return list;
}

TEST(CliRegistry, AddLookupReplace) {
    test_thread_run([] {
        CliRegistry* registry = cli_registry_alloc();
        int context = 0;
        cli_registry_add_command(registry, "free", CliCommandFlagDefault, command_a, nullptr);
        CliRegistryCommand first = {};
        ASSERT_TRUE(lookup(registry, "free", &first));

        // The second registration wins whole; a copy taken before keeps the old record.
        cli_registry_add_command_ex(registry, "free", CliCommandFlagUseShellThread, command_b, &context,
                                    2048);
        CliRegistryCommand second = {};
        ASSERT_TRUE(lookup(registry, "free", &second));
        EXPECT_EQ(first.execute_callback, command_a);
        // The short form of registration takes no stack size and stores the default.
        EXPECT_EQ(first.stack_depth, CLI_REGISTRY_DEFAULT_STACK_SIZE);
        EXPECT_EQ(second.execute_callback, command_b);
        EXPECT_EQ(second.flags, CliCommandFlagUseShellThread);
        EXPECT_EQ(second.context, &context);
        EXPECT_EQ(second.stack_depth, 2048u);
        // Only an exclusive command gets a semaphore.
        EXPECT_EQ(second.run_semaphore, nullptr);

        // Names are exact and case-sensitive; a miss leaves the result alone.
        CliRegistryCommand untouched = {};
        // A marker that no registration here uses: a write on one of the three misses would
        // overwrite it.
        untouched.stack_depth = 7;
        EXPECT_FALSE(lookup(registry, "Free", &untouched));
        EXPECT_FALSE(lookup(registry, "fre", &untouched));
        EXPECT_FALSE(lookup(registry, "free ", &untouched));
        EXPECT_EQ(untouched.stack_depth, 7u);

        // Other characters than the space are accepted; each flag that
        // chooses the thread or the stdio is accepted alone.
        cli_registry_add_command(registry, "tab\tname", CliCommandFlagDefault, command_a, nullptr);
        cli_registry_add_command(registry, "own", CliCommandFlagDontAttachStdio, command_a, nullptr);
        EXPECT_TRUE(lookup(registry, "tab\tname", &untouched));
        EXPECT_TRUE(lookup(registry, "own", &untouched));
        cli_registry_free(registry);
    });
}

TEST(CliRegistry, IteratesInByteOrderAndAllowsNestedUseByTheHolder) {
    test_thread_run([] {
        CliRegistry* registry = cli_registry_alloc();
        // Added out of order on purpose, so that insertion order cannot pass for sorted order.
        for (const char* name : {"top", "free_blocks", "?", "free", "Zed", "echo"}) {
            cli_registry_add_command(registry, name, CliCommandFlagDefault, command_a, nullptr);
        }
        // Byte order puts '?' (0x3F) before 'Z' (0x5A) and both before the lower-case letters;
        // "free" precedes "free_blocks" because it is a prefix of it.
        EXPECT_EQ(names(registry),
                  (std::vector<std::string>{"?", "Zed", "echo", "free", "free_blocks", "top"}));

        // The lock is recursive: the iterating thread may look up and add.
        cli_registry_lock(registry);
        CliRegistryCommand command;
        EXPECT_TRUE(lookup(registry, "top", &command));
        cli_registry_add_command(registry, "uptime", CliCommandFlagDefault, command_a, nullptr);
        // Six names from the loop and "uptime"; the commands are fetched again after the addition.
        EXPECT_EQ(cli_registry_commands_count(cli_registry_get_commands(registry)), 7u);
        cli_registry_unlock(registry);
        cli_registry_free(registry);
    });
}

TEST(CliRegistry, ExclusiveCommandsOwnASemaphoreThatIsFreedWithTheRegistry) {
    test_thread_run([] {
        // Measured before the registry exists, so the comparison at the end also covers the
        // semaphore, both records and the lookup keys.
        size_t before = memmgr_get_free_heap();
        CliRegistry* registry = cli_registry_alloc();
        cli_registry_add_command(registry, "once", CliCommandFlagExclusive, command_a, nullptr);
        CliRegistryCommand first;
        ASSERT_TRUE(lookup(registry, "once", &first));
        ASSERT_NE(first.run_semaphore, nullptr);
        // A count of 1 means that no instance is running.
        EXPECT_EQ(vorn_semaphore_get_count(first.run_semaphore), 1u);
        // Replaced, the name keeps its semaphore: a running instance gives it back there.
        cli_registry_add_command(registry, "once", CliCommandFlagExclusive, command_b, nullptr);
        CliRegistryCommand second;
        ASSERT_TRUE(lookup(registry, "once", &second));
        EXPECT_EQ(second.run_semaphore, first.run_semaphore);
        cli_registry_free(registry);
        EXPECT_EQ(memmgr_get_free_heap(), before);
    });
}

TEST(CliRegistry, MisuseStopsTheSystem) {
    struct Case {
        const char* name;
        std::function<void(CliRegistry*)> misuse;
    };
    const Case cases[] = {
        {"space in the name",
         [](CliRegistry* r) {
             cli_registry_add_command(r, "a b", CliCommandFlagDefault, command_a, nullptr);
         }},
        {"null registry",
         [](CliRegistry*) {
             cli_registry_add_command(nullptr, "a", CliCommandFlagDefault, command_a, nullptr);
         }},
        {"null name",
         [](CliRegistry* r) {
             cli_registry_add_command(r, nullptr, CliCommandFlagDefault, command_a, nullptr);
         }},
        {"null callback",
         [](CliRegistry* r) { cli_registry_add_command(r, "a", CliCommandFlagDefault, nullptr, nullptr); }},
        {"shell thread without stdio",
         [](CliRegistry* r) {
             // Either flag is accepted alone, as the first test shows; only the two together are
             // refused.
             cli_registry_add_command(r, "a", CliCommandFlagUseShellThread | CliCommandFlagDontAttachStdio,
                                      command_a, nullptr);
         }},
    };
    for (const Case& c : cases) {
        // Each case needs a run of its own because the misuse is expected to end it. For the same
        // reason the registry is not freed here.
        VornTestDeath death = test_thread_run_death([&] {
            CliRegistry* registry = cli_registry_alloc();
            c.misuse(registry);
        });
        EXPECT_EQ(death.status, 3) << c.name;
        // The status alone could have another cause; the log text ties the stop to a failed check.
        EXPECT_NE(death.log.find("vorn_check failed"), std::string::npos) << c.name << ": " << death.log;
    }
}

}  // namespace
