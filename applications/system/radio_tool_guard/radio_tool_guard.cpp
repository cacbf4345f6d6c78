/*
 * Checks the arguments and state of radio tool commands, and takes the radio on behalf of a tool
 * that has a shell. Each guard prints its own refusal and returns false, and the number and name
 * guards write their result only on success. radio_tool_guard_name falls back on
 * radio_tool_guard_print_variants to list the choices.
 */
#include "radio_tool_guard.h"

#include <stdio.h>
#include <string.h>

#include "args.h"
#include "check.h"

extern "C" {

bool radio_tool_guard_state(uint8_t state, uint8_t expected) {
    if (state == expected) return true;
    printf("\e[31minvalid state %d; expected to be in state %d\r\n\e[0m", state, expected);
    return false;
}

bool radio_tool_guard_number(VornString* args, uint8_t min, uint8_t max, uint8_t* result) {
    vorn_check(args != nullptr && result != nullptr);
    int32_t value = 0;
    if (!args_read_int_and_trim(args, &value)) {
        printf("\e[31mexpected numeric argument\r\n\e[0m");
        return false;
    }
    // Compared at 32 bits, before narrowing: 300 cast to 8 bits would be 44 and could slip inside
    // the range. Both limits are allowed values.
    if (value < int32_t(min) || value > int32_t(max)) {
        printf("\e[31margument out of bounds; expected >= %d, <= %d\r\n\e[0m", min, max);
        return false;
    }
    *result = uint8_t(value);
    return true;
}

void radio_tool_guard_print_variants(const RadioToolOption* table) {
    vorn_check(table != nullptr);
    puts("available variants:\r");
    // Stops at the null name, so a table without that end entry would be read past its end.
    for (const RadioToolOption* option = table; option->str_val != nullptr; ++option)
        printf("  %s", option->str_val);
    puts("\r");
}

bool radio_tool_guard_name(VornString* args, const RadioToolOption* table, uint16_t* result) {
    vorn_check(args != nullptr && table != nullptr && result != nullptr);
    VornString* word = vorn_string_alloc();
    bool found = false;
    if (!args_read_string_and_trim(args, word)) {
        printf("\e[31mexpected string argument\r\n\e[0m");
    } else {
        for (const RadioToolOption* option = table; option->str_val != nullptr && !found; ++option) {
            if (strcmp(option->str_val, vorn_string_get_cstr(word)) == 0) {
                *result = option->int_val;
                found = true;
            }
        }
        if (!found) printf("\e[31munrecognized variant\r\n\e[0m");
    }
    vorn_string_free(word);
    if (!found) radio_tool_guard_print_variants(table);
    return found;
}

bool radio_tool_guard_take_radio_for_shell(CliShell* shell, const char* tool) {
    // Left unset because it is read only after a failed take, which fills it in.
    RadioToolBusy busy;
    if (radio_tool_guard_take_radio(tool, &busy)) return true;
    VornString* line = vorn_string_alloc();
    radio_tool_guard_busy_line(&busy, line);
    (void)cli_shell_notification_print(shell, line);
    vorn_string_free(line);
    return false;
}

}  // extern "C"
