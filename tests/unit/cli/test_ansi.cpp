#include <gtest/gtest.h>

#include <string>

#include "cli_ansi.h"
#include "test_thread.h"

namespace {

std::string key_name(CliKeyCombo combo) {
    std::string name;
    if (combo.modifiers & CliModKeyAlt) name += "Alt+";
    if (combo.modifiers & CliModKeyCtrl) name += "Ctrl+";
    if (combo.modifiers & CliModKeyMeta) name += "Meta+";
    switch (combo.key) {
        case CliKeyUnrecognized:
            return name + "?";
        case CliKeyEsc:
            return name + "Esc";
        case CliKeyUp:
            return name + "Up";
        case CliKeyDown:
            return name + "Down";
        case CliKeyLeft:
            return name + "Left";
        case CliKeyRight:
            return name + "Right";
        case CliKeyHome:
            return name + "Home";
        case CliKeyEnd:
            return name + "End";
        default:
            break;
    }
    if (combo.key >= 0x20 && combo.key < 0x7F) return name + static_cast<char>(combo.key);
    char code[8];
    snprintf(code, sizeof code, "%02X", combo.key);
    return name + code;
}

// Feeds the bytes; '|' stands for 10 ms of silence. Each completed key is
// listed, space-separated.
std::string decode(CliAnsiParser* parser, const std::string& input) {
    std::string keys;
    for (char c : input) {
        CliAnsiParserResult result =
            c == '|' ? cli_ansi_parser_feed_timeout(parser) : cli_ansi_parser_feed(parser, c);
        if (!result.is_done) continue;
        if (!keys.empty()) keys += ' ';
        keys += key_name(result.result);
    }
    return keys;
}

TEST(CliAnsi, BytesAndSequencesBecomeKeys) {
    struct Case {
        const char* input;
        const char* keys;
    };
    const Case cases[] = {
        {"a\r\x03\x7f", "a 0D 03 7F"},
        {"\e[A\e[B\e[C\e[D\e[F\e[H", "Up Down Right Left End Home"},
        {"\e[1;5D\e[1;5C", "Ctrl+Left Ctrl+Right"},
        {"\e[1;3C\e[1;9A", "Alt+Right Meta+Up"},
        {"\e[1;2D", "Alt+Left"},  // Shift comes out as Alt; nothing is bound to either
        {"\e\e", "Esc"},
        {"\e|", "Esc"},
        {"\eOA", "Alt+O A"},  // SS3 arrows are not understood: the letter is a key of its own
        {"\ex", "Alt+x"},
        // A partial sequence is dropped by the silence; what follows is plain.
        {"\e[|A", "A"},
        {"\e[1;|D", "D"},
        // Other control sequences are read to their final byte and come out unrecognised.
        {"\e[3~x", "? x"},
        {"\e[5~\e[6~", "? ?"},
        {"\e[1~\e[4~", "? ?"},
        {"\e[1;5~", "Ctrl+?"},
        {"\e[1;5;2Dx", "? x"},
        {"\e[1Ax", "? x"},
        {"\e[1;Ax", "? x"},
        {"\e[\e[A", "Up"},
        {"\e[\x03x", "? x"},
        // Bytes above 0x7F (UTF-8 text) are no keys, also not the special ones.
        {"\x81\x82\x83\x84\x85\x86", "? ? ? ? ? ?"},
        {"\xC4\x81", "? ?"},
        {"\e\x81", "Alt+?"},
    };
    test_thread_run([&] {
        CliAnsiParser* parser = cli_ansi_parser_alloc();
        for (const Case& c : cases) {
            EXPECT_EQ(decode(parser, c.input), c.keys) << c.input + 1;
            cli_ansi_parser_feed_timeout(parser);
        }
        cli_ansi_parser_free(parser);
    });
}

TEST(CliAnsi, MnemonicsNameTheCursorKeys) {
    const std::pair<char, CliKey> cases[] = {
        {'A', CliKeyUp},  {'B', CliKeyDown}, {'C', CliKeyRight},        {'D', CliKeyLeft},
        {'F', CliKeyEnd}, {'H', CliKeyHome}, {'E', CliKeyUnrecognized}, {'a', CliKeyUnrecognized}};
    for (const auto& c : cases) EXPECT_EQ(cli_ansi_key_from_mnemonic(c.first), c.second) << c.first;
}

}  // namespace
