// Hyphenation of the manual pairing code the host shows to a person.

#include <string.h>

#include "check.h"
#include "matter_srv.h"

void matter_hyphenate_manual_code(char* buffer, size_t buffer_size) {
    vorn_check(buffer != NULL);
    vorn_check(buffer_size >= MATTER_MANUAL_CODE_SIZE);
    size_t length = strnlen(buffer, buffer_size);
    if (length == 0) return;
    // The generators make only these two lengths; 21 digits hyphenated fill the field exactly.
    vorn_check(length == 11 || length == 21);

    size_t at = 0;
    size_t group = 4;
    while (at + group < length) {
        at += group;
        // The rest of the text, terminator included, moves one place right.
        memmove(&buffer[at + 1], &buffer[at], length - at + 1);
        buffer[at] = '-';
        ++at;
        ++length;
        group = group == 4 ? 3 : 4;
    }
}
