// String operations that need no kernel: they run on the host allocator.
#include <gtest/gtest.h>

#include <stdint.h>

#include <string>

#include "vorn_string.h"

namespace {

// Owns a VornString for the length of a test.
struct Str {
    VornString* s;
    explicit Str(const char* text) : s(vorn_string_alloc_set_str(text)) {}
    Str() : s(vorn_string_alloc()) {}
    ~Str() {
        vorn_string_free(s);
    }
    // Built from pointer and size, not from the pointer alone, so zero bytes inside the text
    // survive; BytesAreBytes depends on that.
    std::string text() const {
        return std::string(vorn_string_get_cstr(s), vorn_string_size(s));
    }
};

// Reduces a comparison result to -1, 0 or 1, for instance -5 to 0 - 1 = -1, since a strcmp-like
// function promises the sign and not the amount.
int sign(int v) {
    return (v > 0) - (v < 0);
}

}  // namespace

TEST(VornString, CreationCopiesTheText) {
    Str empty;
    EXPECT_TRUE(vorn_string_empty(empty.s));
    EXPECT_STREQ(vorn_string_get_cstr(empty.s), "");

    // The text is too long to be stored inside the object, so a copy that shared the original's
    // block would show "changed" here.
    Str original("a text longer than six bytes");
    VornString* copy = vorn_string_alloc_set(original.s);
    vorn_string_set_str(original.s, "changed");
    EXPECT_STREQ(vorn_string_get_cstr(copy), "a text longer than six bytes");
    vorn_string_free(copy);

    VornString* formatted = vorn_string_alloc_printf("%s-%d", "id", 42);
    EXPECT_STREQ(vorn_string_get_cstr(formatted), "id-42");
    vorn_string_free(formatted);
}

TEST(VornString, CompareIsBytewiseLikeStrcmp) {
    struct Case {
        const char* a;
        const char* b;
        int sign;
    };
    // "\xff" sorts after "a" because bytes compare as unsigned, 255 against 97; as signed chars
    // the order would be reversed. A text that is a prefix of the other is the smaller one.
    const Case cases[] = {{"", "", 0},       {"abc", "abc", 0}, {"a", "b", -1},
                          {"b", "a", 1},     {"ab", "abc", -1}, {"abc", "ab", 1},
                          {"", "a", -1},     {"\xff", "a", 1},  {"a long equal text", "a long equal text", 0},
                          {"Abc", "abc", -1}};
    for (const Case& c : cases) {
        Str a(c.a), b(c.b);
        EXPECT_EQ(sign(vorn_string_cmp(a.s, b.s)), c.sign) << c.a << " vs " << c.b;
        EXPECT_EQ(sign(vorn_string_cmp_str(a.s, c.b)), c.sign) << c.a << " vs " << c.b;
        EXPECT_EQ(vorn_string_equal(a.s, b.s), c.sign == 0) << c.a << " vs " << c.b;
        EXPECT_EQ(vorn_string_equal_str(a.s, c.b), c.sign == 0) << c.a << " vs " << c.b;
    }
}

TEST(VornString, StartWith) {
    struct Case {
        const char* text;
        const char* prefix;
        bool result;
    };
    // An empty prefix matches any text, even an empty one, and a prefix longer than the text is a
    // plain false, not an error.
    const Case cases[] = {{"hello", "he", true},  {"hello", "hello", true}, {"hello", "", true},
                          {"he", "hello", false}, {"hello", "eh", false},   {"", "", true}};
    for (const Case& c : cases) {
        Str text(c.text), prefix(c.prefix);
        EXPECT_EQ(vorn_string_start_with(text.s, prefix.s), c.result) << c.text << "/" << c.prefix;
        EXPECT_EQ(vorn_string_start_with_str(text.s, c.prefix), c.result) << c.text << "/" << c.prefix;
    }
}

TEST(VornString, Search) {
    // The words start at offsets 0, 4, 8 and 12, which the expected results below refer to.
    Str s("one two one two");  // 15 bytes
    struct Case {
        const char* needle;
        size_t start;
        size_t result;
    };
    // SIZE_MAX means not found. A start equal to the size is allowed: the empty needle is found
    // there, at 15, and "o" is not. From 11, "two" is found at 12; from 13 no full match is left.
    // The last needle is one byte longer than the text.
    const Case cases[] = {{"one", 0, 0},         {"two", 0, 4},          {"one", 1, 8},
                          {"two", 13, SIZE_MAX}, {"three", 0, SIZE_MAX}, {"", 15, 15},
                          {"o", 15, SIZE_MAX},   {"two", 11, 12},        {"one two one two!", 0, SIZE_MAX}};
    for (const Case& c : cases) {
        EXPECT_EQ(vorn_string_search_str(s.s, c.needle, c.start), c.result) << c.needle << "@" << c.start;
    }
    EXPECT_EQ(vorn_string_search_char(s.s, 't', 0), 4u);
    EXPECT_EQ(vorn_string_search_char(s.s, 't', 5), 12u);
    EXPECT_EQ(vorn_string_search_char(s.s, 'x', 0), SIZE_MAX);
    EXPECT_EQ(vorn_string_search_char(s.s, 'o', 15), SIZE_MAX);
}

TEST(VornString, Cutting) {
    enum Op { Left, Right, Mid, Trim };
    struct Case {
        // Left and Right use a as a count, Mid takes a as the start and b as the length, and Trim
        // uses only set.
        Op op;
        const char* text;
        size_t a, b;
        const char* set;
        const char* result;
    };
    // Right drops the first a bytes and does not keep the last a: with 3, "abcdefghij" becomes
    // "defghij". Counts past the end are cut to fit, so Mid from 8 for 5 gives "ij". Trim removes
    // set characters at both ends and leaves the inner blank of "a b".
    const Case cases[] = {
        {Left, "abcdef", 3, 0, nullptr, "abc"},
        {Left, "abcdef", 6, 0, nullptr, "abcdef"},
        {Left, "abcdef", 100, 0, nullptr, "abcdef"},
        {Left, "abcdef", 0, 0, nullptr, ""},
        {Right, "abcdefghij", 3, 0, nullptr, "defghij"},
        {Right, "abcdef", 6, 0, nullptr, ""},
        {Right, "abcdef", 100, 0, nullptr, ""},
        {Right, "abcdef", 0, 0, nullptr, "abcdef"},
        {Mid, "abcdefghij", 2, 3, nullptr, "cde"},
        {Mid, "abcdefghij", 8, 5, nullptr, "ij"},
        {Mid, "abcdefghij", 20, 5, nullptr, ""},
        {Trim, "  \t\r\n  ", 0, 0, " \n\r\t", ""},
        {Trim, "\r\n  a b \t\r\n", 0, 0, " \n\r\t", "a b"},
        {Trim, "xxabcxx", 0, 0, "x", "abc"},
        {Trim, "abc", 0, 0, "", "abc"},
        {Trim, "", 0, 0, " ", ""},
    };
    for (const Case& c : cases) {
        Str s(c.text);
        switch (c.op) {
            case Left:
                vorn_string_left(s.s, c.a);
                break;
            case Right:
                vorn_string_right(s.s, c.a);
                break;
            case Mid:
                vorn_string_mid(s.s, c.a, c.b);
                break;
            case Trim:
                vorn_string_trim(s.s, c.set);
                break;
        }
        EXPECT_EQ(s.text(), c.result) << "op " << c.op << " on \"" << c.text << "\"";
        // Each cut must also move the terminating zero to the new end, or C string readers would
        // still see the old tail.
        EXPECT_EQ(vorn_string_get_cstr(s.s)[vorn_string_size(s.s)], '\0');
    }
}

TEST(VornString, SetN) {
    Str ref("abcde");
    struct Case {
        size_t offset, length;
        const char* result;
    };
    // The length is cut to what is left after the offset: 100 from offset 2 of "abcde" yields 3
    // bytes. Offset 5, the size itself, is valid and gives an empty text.
    const Case cases[] = {{2, 100, "cde"}, {0, 2, "ab"}, {5, 3, ""}, {1, 0, ""}, {0, 5, "abcde"}};
    for (const Case& c : cases) {
        // The old text is longer than each result, so bytes left over from it would show up.
        Str s("previous text, long enough for a block");
        vorn_string_set_n(s.s, ref.s, c.offset, c.length);
        EXPECT_EQ(s.text(), c.result) << c.offset << "," << c.length;
    }
    // The source may be the string itself.
    Str self("0123456789abcdef");
    vorn_string_set_n(self.s, self.s, 3, 4);
    EXPECT_EQ(self.text(), "3456");
}

TEST(VornString, AppendAndReplace) {
    Str s("ab");
    vorn_string_push_back(s.s, 'c');
    vorn_string_cat_str(s.s, "defgh");
    Str tail("-tail");
    vorn_string_cat(s.s, tail.s);
    EXPECT_EQ(s.text(), "abcdefgh-tail");
    vorn_string_cat(s.s, s.s);  // appending itself across a growth
    EXPECT_EQ(s.text(), "abcdefgh-tailabcdefgh-tail");

    struct Case {
        const char* text;
        size_t position, length;
        const char* with;
        const char* result;
    };
    // Length 0 inserts without removing, and a position equal to the size, 11 here, appends. The
    // last case swaps 1 byte for 25, so the text must grow while its tail "c" moves behind the new
    // part.
    const Case cases[] = {{"hello world", 6, 5, "there", "hello there"},
                          {"hello world", 0, 0, ">> ", ">> hello world"},
                          {"hello world", 11, 0, "!", "hello world!"},
                          {"hello world", 0, 11, "", ""},
                          {"abc", 1, 1, "a much longer middle part", "aa much longer middle partc"}};
    for (const Case& c : cases) {
        Str r(c.text);
        vorn_string_replace_at(r.s, c.position, c.length, c.with);
        EXPECT_EQ(r.text(), c.result) << c.text;
    }
}

TEST(VornString, BytesAreBytes) {
    Str s;
    vorn_string_push_back(s.s, 'a');
    vorn_string_push_back(s.s, '\0');
    vorn_string_push_back(s.s, 'b');
    EXPECT_EQ(vorn_string_size(s.s), 3u);
    EXPECT_EQ(vorn_string_get_char(s.s, 2), 'b');
    // The explicit length 3 is needed because a std::string made from the literal alone would end
    // at the zero byte.
    EXPECT_EQ(s.text(), std::string("a\0b", 3));
}

TEST(VornString, HashFollowsTheText) {
    const char* texts[] = {"", "a", "abcdef", "abcdefg", "a considerably longer text in a block"};
    for (const char* text : texts) {
        Str direct(text);
        Str built;
        // Building byte by byte can leave more spare space than setting the text at once. The hash
        // must depend on the text and not on that space or on how it was filled.
        for (const char* p = text; *p; ++p) vorn_string_push_back(built.s, *p);
        EXPECT_EQ(vorn_string_hash(direct.s), vorn_string_hash(built.s)) << text;
    }
    Str a("abc"), b("abd");
    // Holds for this pair; different texts may in general share a hash, so callers cannot take
    // equal hashes as equal texts.
    EXPECT_NE(vorn_string_hash(a.s), vorn_string_hash(b.s));
}

TEST(VornString, Formatting) {
    Str s;
    // Fits inside the object, then needs a block: the second pass must see
    // the same arguments as the first.
    EXPECT_EQ(vorn_string_printf(s.s, "%d", 12345), 5);
    EXPECT_EQ(s.text(), "12345");
    const char* expected = "name=sensor-7 count=-42 hex=0xbeef big=18446744073709551615 ratio=3.250 c=Z end";
    EXPECT_EQ(vorn_string_printf(s.s, "name=%s count=%d hex=%#x big=%llu ratio=%.3f c=%c %s", "sensor-7", -42,
                                 0xbeefu, 18446744073709551615ull, 3.25, 'Z', "end"),
              static_cast<int>(strlen(expected)));
    EXPECT_EQ(s.text(), expected);
    // printf replaces the text, also with a shorter one.
    EXPECT_EQ(vorn_string_printf(s.s, "%s", "x"), 1);
    EXPECT_EQ(s.text(), "x");
    EXPECT_EQ(vorn_string_printf(s.s, "%s", ""), 0);
    EXPECT_TRUE(vorn_string_empty(s.s));

    Str c("count:");
    // The result counts the appended part only: 7 bytes for " 7 and " plus 22 for the rest make
    // 29, while the whole text has 35.
    EXPECT_EQ(vorn_string_cat_printf(c.s, " %u and %s", 7u, "a longer appended part"), 29);
    EXPECT_EQ(c.text(), "count: 7 and a longer appended part");
    // Exactly filling the inline space.
    Str six;
    // Six characters and the terminator fill the space exactly, the border where an off-by-one in
    // the fit test would show.
    EXPECT_EQ(vorn_string_printf(six.s, "%06d", 42), 6);
    EXPECT_EQ(six.text(), "000042");
}

TEST(VornString, ResetAndMove) {
    Str s("a text that lives in a block of its own");
    vorn_string_reset(s.s);
    EXPECT_TRUE(vorn_string_empty(s.s));
    vorn_string_cat_str(s.s, "again");
    EXPECT_EQ(s.text(), "again");

    Str dst("the old destination text, long");
    VornString* src = vorn_string_alloc_set_str("the moved source text, also long");
    // The move consumes the source, so src is not freed here, while dst keeps its own object and
    // is still freed by its Str.
    vorn_string_move(dst.s, src);
    EXPECT_EQ(dst.text(), "the moved source text, also long");
    // A short text lies inside the source object and not in a block, so it cannot be handed over
    // by pointer alone; its bytes must reach dst before the source is gone.
    VornString* small = vorn_string_alloc_set_str("tiny");
    vorn_string_move(dst.s, small);
    EXPECT_EQ(dst.text(), "tiny");
}
