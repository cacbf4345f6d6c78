// Fuzz target "cli_keys": the shell's key decoder (cli_ansi) over any bytes a terminal may send, with
// silences between them. Beyond "no crash": each decoded key is written back as the canonical bytes a
// terminal sends for it, and a fresh decoder reads those back as exactly the same keys (decode, encode,
// decode is the identity on keys); after a silence the decoder is back at its start, and a silence yields
// a key (Esc) only right after a lone ESC.
//
// Input: [silence byte S] then bytes fed one by one, where each S stands for a silence instead.
#include <stdio.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "cli_ansi.h"

namespace {

constexpr uint8_t kEsc = 0x1B;

CliAnsiParser* g_parser;
CliAnsiParser* g_reparser;

[[noreturn]] void fail(const char* what, size_t detail = 0) {
    fprintf(stderr, "fuzz_cli_keys: %s (%zu)\n", what, detail);
    fflush(stderr);
    abort();
}

char mnemonic(CliKey key) {
    switch (key) {
        case CliKeyUp:
            return 'A';
        case CliKeyDown:
            return 'B';
        case CliKeyRight:
            return 'C';
        case CliKeyLeft:
            return 'D';
        case CliKeyEnd:
            return 'F';
        case CliKeyHome:
            return 'H';
        default:
            return 'Z';  // a final byte that names no key
    }
}

// The bytes a terminal sends for a key, as the decoder's header lists them.
std::string encode(CliKeyCombo combo) {
    const CliKey key = combo.key;
    const CliModKey mods = combo.modifiers;
    const bool special =
        key > CliKeySpecial || (key == CliKeyUnrecognized && mods != CliModKeyNo && mods != CliModKeyAlt);
    if (special) {
        if (mods == CliModKeyNo) return std::string("\x1b[") + mnemonic(key);
        return std::string("\x1b[1;") + char('0' + mods) + mnemonic(key);
    }
    if (key == CliKeyUnrecognized)
        return mods == CliModKeyAlt ? std::string("\x1b\x80") : std::string("\x80");
    if (key == CliKeyEsc && mods == CliModKeyNo) return "\x1b\x1b";
    if (mods == CliModKeyNo) return std::string(1, char(key));
    if (mods == CliModKeyAlt && key < 0x80) return std::string("\x1b") + char(key);
    fail("a key no terminal sends", size_t(key) | size_t(mods) << 8);
}

bool same(const CliKeyCombo& a, const CliKeyCombo& b) {
    return a.key == b.key && a.modifiers == b.modifiers;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const uint8_t silence = data[0];
    cli_ansi_parser_feed_timeout(g_parser);  // from the start, whatever the last input left
    std::vector<CliKeyCombo> keys;
    bool after_lone_escape = false;
    for (size_t i = 1; i < size; ++i) {
        CliAnsiParserResult r;
        if (data[i] == silence) {
            r = cli_ansi_parser_feed_timeout(g_parser);
            if (r.is_done != after_lone_escape) fail("a silence's key", i);
            if (r.is_done && !same(r.result, CliKeyCombo{CliModKeyNo, CliKeyEsc}))
                fail("silence gave no Esc", i);
            after_lone_escape = false;
        } else {
            r = cli_ansi_parser_feed(g_parser, char(data[i]));
            // An ESC that completes nothing (alone, or inside a sequence, where it starts a new one) waits
            // for the next byte or a silence.
            after_lone_escape = !r.is_done && data[i] == kEsc;
        }
        if (r.is_done) keys.push_back(r.result);
    }

    std::string bytes;
    for (const CliKeyCombo& k : keys) bytes += encode(k);
    cli_ansi_parser_feed_timeout(g_reparser);
    std::vector<CliKeyCombo> again;
    for (char c : bytes) {
        const CliAnsiParserResult r = cli_ansi_parser_feed(g_reparser, c);
        if (r.is_done) again.push_back(r.result);
    }
    if (cli_ansi_parser_feed_timeout(g_reparser).is_done) fail("the encoding left a sequence open");
    if (again.size() != keys.size()) fail("keys read back", again.size());
    for (size_t i = 0; i < keys.size(); ++i)
        if (!same(keys[i], again[i])) fail("a key read back as another", i);
    return 0;
}

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    (void)argc;
    (void)argv;
    g_parser = cli_ansi_parser_alloc();
    g_reparser = cli_ansi_parser_alloc();
    return 0;
}
