#include "core/session_text.h"

#include <gtest/gtest.h>

#include <string>

namespace st = quenlaris::core::session_text;

TEST(ClientHelloName, CleansTheNameAndAppendsTheId) {
    struct Case {
        std::string name;
        std::optional<std::uint32_t> id;
        std::string expected;
    };
    const Case cases[] = {
        {"Mac de Ana", 123456789, "Quenlaris/0.4.4 (Mac de Ana; id=123456789)"},
        {"Mac de Ana", std::nullopt, "Quenlaris/0.4.4 (Mac de Ana)"},
        {"a(b)c;d\ne\rf", std::nullopt, "Quenlaris/0.4.4 (abcdef)"},
        {"   ", 7, "Quenlaris/0.4.4 (; id=7)"},
        {"  padded  ", std::nullopt, "Quenlaris/0.4.4 (padded)"},
        {std::string(70, 'x'), std::nullopt, "Quenlaris/0.4.4 (" + std::string(64, 'x') + ")"},
        // Characters, not bytes: 70 two-byte letters keep 64 letters.
        {[] { std::string s; for (int i = 0; i < 70; ++i) s += "ñ"; return s; }(), std::nullopt,
         [] { std::string s = "Quenlaris/0.4.4 ("; for (int i = 0; i < 64; ++i) s += "ñ"; return s + ")"; }()},
        // Dropped characters do not count towards the 64.
        {std::string(10, ';') + std::string(64, 'y') + "z", std::nullopt,
         "Quenlaris/0.4.4 (" + std::string(64, 'y') + ")"},
    };
    for (const auto& tc : cases) EXPECT_EQ(st::client_hello_name(tc.name, tc.id), tc.expected) << tc.name;
}

TEST(CallerFromHello, ReadsNameAndDeviceId) {
    struct Case {
        std::string text;
        std::string expected;
    };
    const Case cases[] = {
        {"Quenlaris/0.4.4 (Mac de Ana; id=123456789)", "Mac de Ana (ID 123 456 789)"},
        {"Quenlaris/0.4.4 (Mac de Ana)", "Mac de Ana"},
        {"Quenlaris/0.4.4 (; id=123456789)", "ID 123 456 789"},
        {"Quenlaris/0.4.4", ""},
        {"Quenlaris/0.4.4 (sin cierre", ""},
        {"x (  Ana  ; id= +100000000 )", "Ana (ID 100 000 000)"},
        {"x (Ana; id=99999999)", "Ana"},
        {"x (Ana; id=1000000000)", "Ana"},
        {"x (Ana; id=99999999999999999999)", "Ana"},
        {"x (Ana; id=abc)", "Ana"},
        {"x (Ana; id=+)", "Ana"},
        {"x (Ana; id=-)", "Ana"},
        {"x (Ana; id=-123456789)", "Ana"},
        {"x (Ana; id=++123456789)", "Ana"},
        {"x (Ana; id=)", "Ana"},
        // Short pieces and pieces of other kinds are skipped; only the first id= counts.
        {"x (Ana; a; os=linux; id=234567891; id=345678912)", "Ana (ID 234 567 891)"},
        {"x (Ana; id=bad; id=345678912)", "Ana"},
        // The last closing parenthesis after the first opening one bounds the inner text, so
        // text after an earlier ")" spoils the ID.
        {"x (Ana (casa); id=123456789) y)", "Ana (casa)"},
        {"x (Ana (casa); id=123456789)", "Ana (casa) (ID 123 456 789)"},
        {"x (" + std::string(70, 'n') + ")", std::string(64, 'n')},
    };
    for (const auto& tc : cases) EXPECT_EQ(st::caller_from_hello(tc.text), tc.expected) << tc.text;
}

TEST(CallerFromHello, ReadsBackWhatClientHelloNameBuilds) {
    EXPECT_EQ(st::caller_from_hello(st::client_hello_name("Portátil (trabajo)", 555666777)),
              "Portátil trabajo (ID 555 666 777)");
    EXPECT_EQ(st::caller_from_hello(st::client_hello_name("", 555666777)), "ID 555 666 777");
    EXPECT_EQ(st::caller_from_hello(st::client_hello_name("Equipo", 42)), "Equipo");
}

TEST(EscapeForLog, PeerTextCannotSplitOrForgeLogLines) {
    struct Case {
        std::string text;
        std::string expected;
    };
    const Case cases[] = {
        {"Mac de Ana", "Mac de Ana"},
        {"Año ñandú €", "Año ñandú €"},
        {"a\nb\rc\td", "a\\nb\\rc\\td"},
        {"x\x1b[31my", "x\\u{1B}[31my"},
        {std::string("n\0l", 3), "n\\u{00}l"},
        {"del\x7f", "del\\u{7F}"},
        {"back\\slash", "back\\\\slash"},
        {"c1\xc2\x85z", "c1\\u{85}z"},
        {"ls\xe2\x80\xa8z", "ls\\u{2028}z"},
        {"bad\xff\xfe", "bad\\xFF\\xFE"},
        {"cut\xe2\x82", "cut\\xE2\\x82"},
    };
    for (const auto& tc : cases) EXPECT_EQ(st::escape_for_log(tc.text), tc.expected);
}

TEST(CleanPeerText, DropsWhatCouldBreakTheTextAndCutsOnCharacters) {
    struct Case {
        std::string text;
        std::size_t characters;
        std::size_t bytes;
        std::string shown;
    };
    const std::string ene = "\xc3\xb1";  // two bytes
    const std::string big(1'100'000, 'm');
    const Case cases[] = {
        {"a\nb\x01\xff" "c\xe2\x80\xae" "d", 10, 100, "abcd"},
        // A byte limit inside a character keeps the character out, never half of it.
        {"ab" + ene + ene, 100, 3, "ab"},
        {"ab" + ene + ene, 100, 4, "ab" + ene},
        {ene + ene + ene, 2, 100, ene + ene},
        // A server's megabyte of message is a screen's worth.
        {big, st::kPeerMessageMax, st::kPeerMessageMax * 4, std::string(st::kPeerMessageMax, 'm')},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(st::clean_peer_text(c.text, c.characters, c.bytes), c.shown) << c.text.substr(0, 40);
    }
}
