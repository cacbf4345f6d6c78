/*
 * Keeps command records in one heap array sorted by name, so that a lookup is a binary search and
 * a walk by index comes out in name order. Adding and looking up take the registry's recursive
 * mutex themselves, while a walk needs cli_registry_lock first, then cli_registry_get_commands and
 * the index accessors, then cli_registry_unlock. A lookup copies the record out, so the caller can
 * run the command with the mutex free; the context and the run semaphore in the copy are still
 * shared.
 */
#include "cli_registry.h"

#include <string.h>

#include "check.h"
#include "memmgr.h"
#include "mutex.h"

namespace {
// Moved as raw bytes by memmgr_realloc and memmove, so its members must stay plain values and
// pointers. The registry owns the name.
struct Entry {
    VornString* name;
    CliRegistryCommand record;
};
}  // namespace

// A sorted array: few commands, looked up by binary search, listed in order.
struct CliRegistryCommands {
    Entry* entries;
    size_t count;
    size_t capacity;
};

struct CliRegistry {
    CliRegistryCommands commands;
    VornMutex* mutex;
};

namespace {

// Index of name, or of the place it would be inserted; *found tells which.
size_t find(const CliRegistryCommands* commands, const VornString* name, bool* found) {
    // Names before low sort below the wanted one, names from high on sort above it. With exit,
    // help, ps and the wanted name log: middle 1 (help) moves low to 2, middle 2 (ps) moves high
    // to 2, and 2 is where log belongs. An empty table gives 0.
    size_t low = 0;
    size_t high = commands->count;
    while (low < high) {
        size_t middle = low + (high - low) / 2;
        int order = vorn_string_cmp(commands->entries[middle].name, name);
        if (order == 0) {
            *found = true;
            return middle;
        }
        if (order < 0) {
            low = middle + 1;
        } else {
            high = middle;
        }
    }
    *found = false;
    return low;
}

// Takes over name. The caller holds the mutex and passes the index find gave for a name not yet
// present; another index would break the order the binary search rests on.
void insert(CliRegistryCommands* commands, size_t index, VornString* name, const CliRegistryCommand& record) {
    if (commands->count == commands->capacity) {
        // Room grows 8, 16, 32 and so on. The array may move, which ends pointers to entries
        // handed out earlier.
        size_t capacity = commands->capacity == 0 ? 8 : commands->capacity * 2;
        commands->entries = static_cast<Entry*>(memmgr_realloc(commands->entries, capacity * sizeof(Entry)));
        commands->capacity = capacity;
    }
    // The ranges overlap, hence memmove. With 3 entries and index 1, two move up; at index 3
    // nothing moves.
    memmove(&commands->entries[index + 1], &commands->entries[index],
            (commands->count - index) * sizeof(Entry));
    commands->entries[index].name = name;
    commands->entries[index].record = record;
    commands->count++;
}

}  // namespace

extern "C" CliRegistry* cli_registry_alloc(void) {
    CliRegistry* registry = static_cast<CliRegistry*>(memmgr_calloc(1, sizeof(CliRegistry)));
    registry->mutex = vorn_mutex_alloc(VornMutexTypeRecursive);
    return registry;
}

extern "C" void cli_registry_free(CliRegistry* registry) {
    vorn_check(registry != nullptr);
    vorn_check(vorn_mutex_acquire(registry->mutex, VornWaitForever) == VornStatusOk);
    vorn_mutex_free(registry->mutex);
    for (size_t i = 0; i < registry->commands.count; i++) {
        vorn_string_free(registry->commands.entries[i].name);
        // Nested shells' registries come and go with their tools: their
        // semaphores must not pile up.
        if (registry->commands.entries[i].record.run_semaphore != nullptr) {
            vorn_semaphore_free(registry->commands.entries[i].record.run_semaphore);
        }
    }
    memmgr_free(registry->commands.entries);
    memmgr_free(registry);
}

extern "C" void cli_registry_add_command_ex(CliRegistry* registry, const char* name, CliCommandFlag flags,
                                            CliCommandExecuteCallback callback, void* context,
                                            size_t stack_size) {
    vorn_check(registry != nullptr);
    vorn_check(name != nullptr);
    vorn_check(callback != nullptr);
    vorn_check((flags & (CliCommandFlagUseShellThread | CliCommandFlagDontAttachStdio)) !=
               (CliCommandFlagUseShellThread | CliCommandFlagDontAttachStdio));
    // The shell cuts a typed line at its first space, so such a name could not be matched.
    vorn_check(strchr(name, ' ') == nullptr);

    VornString* key = vorn_string_alloc_set_str(name);
    CliRegistryCommand record = {context, callback, flags, stack_size, nullptr};

    vorn_check(vorn_mutex_acquire(registry->mutex, VornWaitForever) == VornStatusOk);
    bool found = false;
    size_t index = find(&registry->commands, key, &found);
    if (found) {
        // A running instance of the replaced command still holds a copy of the
        // old record and gives its run semaphore back when it ends: the
        // semaphore stays with the name for the registry's lifetime.
        record.run_semaphore = registry->commands.entries[index].record.run_semaphore;
    }
    // The one permit starts out free. A replacement without the Exclusive flag keeps an earlier
    // semaphore too, so the flag and not the pointer tells whether a command is exclusive.
    if ((flags & CliCommandFlagExclusive) && record.run_semaphore == nullptr) {
        record.run_semaphore = vorn_semaphore_alloc(1, 1);
    }
    if (found) {
        registry->commands.entries[index].record = record;
    } else {
        // The entry gets its own copy of the name, as key is freed below on both paths.
        insert(&registry->commands, index, vorn_string_alloc_set(key), record);
    }
    vorn_check(vorn_mutex_release(registry->mutex) == VornStatusOk);
    vorn_string_free(key);
}

extern "C" void cli_registry_add_command(CliRegistry* registry, const char* name, CliCommandFlag flags,
                                         CliCommandExecuteCallback callback, void* context) {
    cli_registry_add_command_ex(registry, name, flags, callback, context, CLI_REGISTRY_DEFAULT_STACK_SIZE);
}

extern "C" bool cli_registry_get_command(CliRegistry* registry, const VornString* name,
                                         CliRegistryCommand* result) {
    vorn_check(registry != nullptr);
    vorn_check(name != nullptr);
    vorn_check(result != nullptr);
    vorn_check(vorn_mutex_acquire(registry->mutex, VornWaitForever) == VornStatusOk);
    bool found = false;
    size_t index = find(&registry->commands, name, &found);
    if (found) *result = registry->commands.entries[index].record;
    vorn_check(vorn_mutex_release(registry->mutex) == VornStatusOk);
    return found;
}

extern "C" void cli_registry_lock(CliRegistry* registry) {
    vorn_check(registry != nullptr);
    vorn_check(vorn_mutex_acquire(registry->mutex, VornWaitForever) == VornStatusOk);
}

extern "C" void cli_registry_unlock(CliRegistry* registry) {
    vorn_check(registry != nullptr);
    vorn_check(vorn_mutex_release(registry->mutex) == VornStatusOk);
}

extern "C" CliRegistryCommands* cli_registry_get_commands(CliRegistry* registry) {
    vorn_check(registry != nullptr);
    return &registry->commands;
}

extern "C" size_t cli_registry_commands_count(const CliRegistryCommands* commands) {
    vorn_check(commands != nullptr);
    return commands->count;
}

extern "C" const VornString* cli_registry_commands_name(const CliRegistryCommands* commands, size_t index) {
    vorn_check(commands != nullptr);
    vorn_check(index < commands->count);
    return commands->entries[index].name;
}

// The pointer leads into the array, so use it before the next add: an insertion can shift or move
// the entries, even one made by the thread that holds the lock.
extern "C" const CliRegistryCommand* cli_registry_commands_record(const CliRegistryCommands* commands,
                                                                  size_t index) {
    vorn_check(commands != nullptr);
    vorn_check(index < commands->count);
    return &commands->entries[index].record;
}
