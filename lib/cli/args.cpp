/*
 * Takes words off the front of a command's argument string, which serves as its own cursor. A
 * reader measures the first word, checks or converts it, then cuts it off so that the next call
 * finds the next one; the hex reader leaves the string as it was. A leading space makes the first
 * word empty, so untrimmed input is refused.
 */
#include "args.h"

#include "check.h"
#include "hex.h"
#include "strint.h"

namespace {
const char kTrimSet[] = " \n\r\t";

bool is_decimal_word(const char* text, size_t length) {
    size_t i = 0;
    if (i < length && (text[i] == '-' || text[i] == '+')) i++;
    // Refuses an empty word and a lone sign.
    if (i == length) return false;
    for (; i < length; i++) {
        if (text[i] < '0' || text[i] > '9') return false;
    }
    return true;
}

// Removes the first word (length characters) and trims what is left.
void drop_word_and_trim(VornString* args, size_t length) {
    vorn_string_right(args, length);
    vorn_string_trim(args, kTrimSet);
}
}  // namespace

extern "C" size_t args_get_first_word_length(VornString* args) {
    vorn_check(args != nullptr);
    size_t space = vorn_string_search_char(args, ' ', 0);
    // Without a space the word runs to the end: "abc" gives 3.
    return space == SIZE_MAX ? vorn_string_size(args) : space;
}

extern "C" bool args_read_string_and_trim(VornString* args, VornString* word) {
    vorn_check(word != nullptr);
    size_t length = args_get_first_word_length(args);
    if (length == 0) return false;
    vorn_string_set_n(word, args, 0, length);
    drop_word_and_trim(args, length);
    return true;
}

extern "C" bool args_read_int_and_trim(VornString* args, int32_t* value) {
    vorn_check(value != nullptr);
    size_t length = args_get_first_word_length(args);
    if (length == 0) return false;
    // A number must fill its word: "12abc" or "5s" is a typing error, not 12 or 5.
    const char* text = vorn_string_get_cstr(args);
    if (!is_decimal_word(text, length)) return false;
    int32_t parsed = 0;
    if (strint_to_int32(text, nullptr, &parsed, 10) != StrintParseNoError) return false;
    *value = parsed;
    // Cut only after the range check, so a refused number leaves args unchanged.
    drop_word_and_trim(args, length);
    return true;
}

extern "C" bool args_read_hex_bytes(VornString* args, uint8_t* bytes, size_t count) {
    vorn_check(bytes != nullptr || count == 0);
    size_t length = args_get_first_word_length(args);
    // Three bytes need a word of exactly 6 characters.
    if (length != count * 2) return false;
    if (count == 0) return true;
    // The converter gets a copy of the first word alone, because args may hold more words after
    // it.
    VornString* word = vorn_string_alloc();
    vorn_string_set_n(word, args, 0, length);
    size_t written = 0;
    bool parsed = hex_string_to_bytes(word, bytes, count, &written);
    vorn_string_free(word);
    return parsed && written == count;
}
