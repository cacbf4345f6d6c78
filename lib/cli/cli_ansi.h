#pragma once

// Turns the bytes a terminal sends into keys, one byte at a time. Plain bytes
// 0x00-0x7F are their own key codes; bytes above are ignored (they come with
// UTF-8 text and must not act as the special keys). Escape sequences:
//   ESC [ A/B/C/D/F/H       Up, Down, Right, Left, End, Home
//   ESC [ 1 ; m A..H        the same with modifiers m - '0', lowest bit
//                           cleared (5 Ctrl, 3 Alt, 9 Meta)
//   ESC ESC                 Esc
//   ESC x                   Alt + x
//   ESC alone, then silence Esc (the caller reports the silence)
// Any other control sequence is read to its final byte and dropped.

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
    CliKeyUnrecognized = 0,
    CliKeySOH = 1,
    CliKeyETX = 3,
    CliKeyEOT = 4,
    CliKeyBell = 7,
    CliKeyBackspace = 8,
    CliKeyTab = 9,
    CliKeyLF = 10,
    CliKeyFF = 12,
    CliKeyCR = 13,
    CliKeyETB = 23,
    CliKeyEsc = 27,
    CliKeyUS = 31,
    CliKeySpace = 32,
    CliKeyDEL = 127,
    CliKeySpecial = 128,
    CliKeyLeft = 129,
    CliKeyRight = 130,
    CliKeyUp = 131,
    CliKeyDown = 132,
    CliKeyHome = 133,
    CliKeyEnd = 134,
} CliKeyValues;
typedef uint8_t CliKey;

typedef enum {
    CliModKeyNo = 0,
    CliModKeyAlt = (1 << 1),
    CliModKeyCtrl = (1 << 2),
    CliModKeyMeta = (1 << 3),
} CliModKeyValues;
typedef uint8_t CliModKey;

typedef struct {
    CliModKey modifiers;
    CliKey key;
} CliKeyCombo;

typedef struct {
    bool is_done; /**< result holds a key */
    CliKeyCombo result;
} CliAnsiParserResult;

typedef enum {
    CliAnsiParserStateInitial = 0,
    CliAnsiParserStateEscape = 1,
    CliAnsiParserStateEscapeBrace = 2,
    CliAnsiParserStateEscapeBraceOne = 3,
    CliAnsiParserStateEscapeBraceOneSemicolon = 4,
    CliAnsiParserStateEscapeBraceOneSemicolonModifiers = 5,
    CliAnsiParserStateEscapeBraceOther = 6, /**< a sequence we drop: reading to its final byte */
} CliAnsiParserState;

typedef struct CliAnsiParser CliAnsiParser;

CliAnsiParser* cli_ansi_parser_alloc(void);
void cli_ansi_parser_free(CliAnsiParser* parser);

/** Feeds one byte; the result is done when it completed a key. */
CliAnsiParserResult cli_ansi_parser_feed(CliAnsiParser* parser, char c);

/** Reports silence after the last byte: a lone ESC becomes Esc, any other
 * partial sequence is dropped. */
CliAnsiParserResult cli_ansi_parser_feed_timeout(CliAnsiParser* parser);

/** "A" Up, "B" Down, "C" Right, "D" Left, "F" End, "H" Home, else Unrecognized. */
CliKey cli_ansi_key_from_mnemonic(char c);

#ifdef __cplusplus
}
#endif
