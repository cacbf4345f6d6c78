/*
 * Turns terminal input, fed one byte at a time, into key presses with modifiers. The parser keeps
 * its place in an escape sequence between calls, and each result says whether a key is complete or
 * more bytes are needed. Sequences it does not know are swallowed up to their final byte, so their
 * characters do not show up as typed text. An ESC alone looks like the start of a sequence, so the
 * caller has to report a pause through the timeout call.
 */
#include "cli_ansi.h"

#include "check.h"
#include "memmgr.h"

struct CliAnsiParser {
    CliAnsiParserState state;
    CliModKey modifiers;
};

namespace {

// ECMA-48 section 5.4: parameter bytes 0x30-0x3F and intermediate bytes
// 0x20-0x2F come before the final byte 0x40-0x7E of a control sequence.
bool is_parameter_or_intermediate(uint8_t c) {
    return c >= 0x20 && c <= 0x3F;
}

bool is_final(uint8_t c) {
    return c >= 0x40 && c <= 0x7E;
}

CliAnsiParserResult waiting() {
    return CliAnsiParserResult{false, {CliModKeyNo, CliKeyUnrecognized}};
}

CliAnsiParserResult done(CliAnsiParser* parser, CliModKey modifiers, CliKey key) {
    // Reset with the result, so the next byte starts a new key.
    parser->state = CliAnsiParserStateInitial;
    parser->modifiers = CliModKeyNo;
    return CliAnsiParserResult{true, {modifiers, key}};
}

// Inside a control sequence: a byte that belongs to it keeps the sequence
// going (to be dropped at its end), an ESC starts a new one, anything else
// ends it unrecognised.
CliAnsiParserResult leave_sequence(CliAnsiParser* parser, uint8_t c) {
    if (c == CliKeyEsc) {
        // An older modifiers value may stay behind here; it is read only in the state after the
        // ';' digit, which sets it afresh.
        parser->state = CliAnsiParserStateEscape;
        return waiting();
    }
    if (is_parameter_or_intermediate(c)) {
        parser->state = CliAnsiParserStateEscapeBraceOther;
        return waiting();
    }
    // The byte that breaks the sequence is used up with it: a line feed after ESC [ gives one
    // unrecognised key, not Enter.
    return done(parser, CliModKeyNo, CliKeyUnrecognized);
}

}  // namespace

extern "C" CliAnsiParser* cli_ansi_parser_alloc(void) {
    // The zeroed memory is the starting state; nothing else sets it up.
    return static_cast<CliAnsiParser*>(memmgr_calloc(1, sizeof(CliAnsiParser)));
}

extern "C" void cli_ansi_parser_free(CliAnsiParser* parser) {
    vorn_check(parser != nullptr);
    memmgr_free(parser);
}

extern "C" CliKey cli_ansi_key_from_mnemonic(char c) {
    switch (c) {
        case 'A':
            return CliKeyUp;
        case 'B':
            return CliKeyDown;
        case 'C':
            return CliKeyRight;
        case 'D':
            return CliKeyLeft;
        case 'F':
            return CliKeyEnd;
        case 'H':
            return CliKeyHome;
        default:
            return CliKeyUnrecognized;
    }
}

extern "C" CliAnsiParserResult cli_ansi_parser_feed(CliAnsiParser* parser, char byte) {
    vorn_check(parser != nullptr);
    uint8_t c = static_cast<uint8_t>(byte);
    switch (parser->state) {
        case CliAnsiParserStateInitial:
            if (c == CliKeyEsc) {
                parser->state = CliAnsiParserStateEscape;
                return waiting();
            }
            // Bytes above 0x7F come inside UTF-8 text; as key codes they would
            // be the special keys and move the cursor.
            return done(parser, CliModKeyNo, c < 0x80 ? c : static_cast<CliKey>(CliKeyUnrecognized));
        case CliAnsiParserStateEscape:
            // A second ESC settles the first as a key and is used up too, so ESC ESC gives one
            // Esc.
            if (c == CliKeyEsc) return done(parser, CliModKeyNo, CliKeyEsc);
            if (c == '[') {
                parser->state = CliAnsiParserStateEscapeBrace;
                return waiting();
            }
            return done(parser, CliModKeyAlt, c < 0x80 ? c : static_cast<CliKey>(CliKeyUnrecognized));
        case CliAnsiParserStateEscapeBrace:
            if (c == '1') {
                parser->state = CliAnsiParserStateEscapeBraceOne;
                return waiting();
            }
            if (is_final(c)) return done(parser, CliModKeyNo, cli_ansi_key_from_mnemonic(byte));
            return leave_sequence(parser, c);
        case CliAnsiParserStateEscapeBraceOne:
            if (c == ';') {
                parser->state = CliAnsiParserStateEscapeBraceOneSemicolon;
                return waiting();
            }
            // A final byte right after the '1' ends here unrecognised, as in ESC [ 1 A.
            return leave_sequence(parser, c);
        case CliAnsiParserStateEscapeBraceOneSemicolon:
            if (c >= '0' && c <= '9') {
                // Clears the lowest bit of the digit: '5' gives 4 and '3' gives 2.
                parser->modifiers = static_cast<CliModKey>((c - '0') & ~1u);
                parser->state = CliAnsiParserStateEscapeBraceOneSemicolonModifiers;
                return waiting();
            }
            return leave_sequence(parser, c);
        case CliAnsiParserStateEscapeBraceOneSemicolonModifiers:
            if (is_final(c)) return done(parser, parser->modifiers, cli_ansi_key_from_mnemonic(byte));
            // Only one modifier digit is taken: in ESC [ 1 ; 1 0 A the '0' moves to the dropping
            // state and the key comes out unrecognised.
            return leave_sequence(parser, c);
        case CliAnsiParserStateEscapeBraceOther:
            // ESC [ 3 ~ ends here: the '3' led to this state and the '~' closes it as one
            // unrecognised key.
            if (is_final(c)) return done(parser, CliModKeyNo, CliKeyUnrecognized);
            return leave_sequence(parser, c);
    }
    vorn_assert(false);
    return waiting();
}

extern "C" CliAnsiParserResult cli_ansi_parser_feed_timeout(CliAnsiParser* parser) {
    vorn_check(parser != nullptr);
    bool lone_escape = parser->state == CliAnsiParserStateEscape;
    parser->state = CliAnsiParserStateInitial;
    parser->modifiers = CliModKeyNo;
    // Only an ESC with nothing after it becomes a key; a longer unfinished sequence, such as ESC [
    // 1, is dropped without a result.
    if (lone_escape) return CliAnsiParserResult{true, {CliModKeyNo, CliKeyEsc}};
    return waiting();
}
