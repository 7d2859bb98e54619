// The one filter every peer-supplied string passes before it is logged or shown.
#include <gtest/gtest.h>

#include <string>

#include "log/PrintableText.h"

namespace {

TEST(PrintableTextTest, DefusesWhatAPlayerSends) {
    struct Case {
        std::string in;
        std::string out;
    };
    const Case cases[] = {
        {"Pixel 7 — Chrome", "Pixel 7 — Chrome"},
        {"iPhone\nIP: 10.0.0.1", "iPhone?IP: 10.0.0.1"},  // a forged second line
        {"over\rwrite", "over?write"},                    // a carriage return rewrites the line
        {"evil\x1b[2J\x1b]0;x\x07", "evil?[2J?]0;x?"},    // terminal escapes
        {"a\x7f"
         "b\xc2\x9b"
         "c",
         "a?b?c"},                            // DEL and the C1 CSI
        {"bad\xff\xc3", "bad??"},             // invalid UTF-8
        {"\xc0\x8a", "??"},                   // overlong line feed
        {"\xed\xa0\x80", "???"},              // a UTF-16 surrogate
        {"line\xe2\x80\xa8sep", "line?sep"},  // U+2028
        // Bidi overrides and isolates turn "exe.txt" into what looks like "txt.exe".
        {"a\xe2\x80\xae"
         "exe.txt",
         "a?exe.txt"},  // U+202E
        {"\xe2\x80\xaa\xe2\x80\xab\xe2\x80\xac\xe2\x80\xad", "????"},
        {"\xe2\x81\xa6x\xe2\x81\xa7y\xe2\x81\xa8z\xe2\x81\xa9", "?x?y?z?"},  // U+2066..2069
        // Invisible characters that hide or split words.
        {"ad\xe2\x80\x8bmin", "ad?min"},        // zero-width space
        {"\xef\xbb\xbfname", "?name"},          // U+FEFF
        {"a\xe2\x80\x8e\xe2\x80\x8f", "a??"},   // LRM, RLM
        {"soft\xc2\xadhyphen", "soft?hyphen"},  // U+00AD
        {"x\xe2\x81\xa0y", "x?y"},              // word joiner
        {"hi\xf3\xa0\x81\x81", "hi?"},          // tag character U+E0041
        {"\xd8\x9c", "?"},                      // Arabic letter mark
        // What stays: letters of every script, emoji joined with U+200D, and U+200C.
        {"Ana's iPad 🎮", "Ana's iPad 🎮"},
        {"👩\xe2\x80\x8d💻", "👩\xe2\x80\x8d💻"},
        {"می\xe2\x80\x8cخواهم", "می\xe2\x80\x8cخواهم"},
        {"日本語", "日本語"},
        {"", ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(sk::PrintableText(c.in), c.out) << c.in;
    }
}

TEST(PrintableTextTest, CutsByCharactersNotBytes) {
    EXPECT_EQ(sk::PrintableText(std::string(100, 'x'), 80), std::string(80, 'x') + "…");
    EXPECT_EQ(sk::PrintableText("ñandú", 3), "ñan…");
    EXPECT_EQ(sk::PrintableText("ñandú", 5), "ñandú");
    // A replaced character counts as one, however many bytes it had.
    EXPECT_EQ(sk::PrintableText("\xe2\x80\xae\xe2\x80\xae\xe2\x80\xae", 2), "??…");
}

}  // namespace
