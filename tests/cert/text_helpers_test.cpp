// Tests of the hex dump, the code-page conversion, the command-line split and byte reversal.
#include "cert/text_helpers.h"

#include <gtest/gtest.h>

#include <numeric>

namespace tarnel {
namespace {

struct DumpCase {
    std::vector<std::uint8_t> bytes;
    std::size_t group;
    std::size_t per_line;
    const char* expected;
};

TEST(FormatHexDump, Layouts) {
    std::vector<std::uint8_t> twenty(20);
    std::iota(twenty.begin(), twenty.end(), 0x40);  // "@ABC..."
    const DumpCase cases[] = {
        {{}, 1, 0, ""},
        {{0x41, 0x42, 0x00}, 1, 0, "41 42 00   |  AB."},
        // Incomplete last group: no blank after it.
        {{0x41, 0x42, 0x43}, 2, 0, "4142 43  |  ABC"},
        // Two lines; the short one padded so that both bars line up.
        {twenty, 1, 16,
         "40 41 42 43 44 45 46 47 48 49 4A 4B 4C 4D 4E 4F   |  @ABCDEFGHIJKLMNO\r\n"
         "50 51 52 53                                       |  PQRS\r\n"},
        // Groups of 4, eight bytes a line, a last line of 3 bytes (incomplete group).
        {{0x00, 0x01, 0x7E, 0x7F, 0x20, 0x21, 0xFF, 0x30, 0x31, 0x32, 0x33},
         4,
         8,
         "00017E7F 2021FF30   |  ..~. !.0\r\n"
         "313233              |  123\r\n"},
    };
    for (const DumpCase& c : cases) {
        EXPECT_EQ(FormatHexDump(c.bytes.data(), c.bytes.size(), c.group, c.per_line),
                  QString::fromLatin1(c.expected));
    }
    // A zero group size is one byte per group, never a division by zero.
    const std::uint8_t ab[] = {0x41, 0x42};
    EXPECT_EQ(FormatHexDump(ab, 2, 0, 0), QStringLiteral("41 42   |  AB"));
}

TEST(ConvertAnsiUtf8, ConvertsBothWaysWithTheTwoCallRule) {
    const char* text =
        "Gr\xC3\xBC\xC3\x9F"
        "e 123";  // UTF-8, also the system code page here
    const int needed = ConvertAnsiUtf8(text, -1, kAnsiToUtf8, nullptr, 0);
    ASSERT_EQ(needed, static_cast<int>(std::strlen(text)));
    std::vector<char> out(static_cast<std::size_t>(needed));
    ASSERT_EQ(ConvertAnsiUtf8(text, -1, kAnsiToUtf8, out.data(), out.size()), needed);
    EXPECT_EQ(std::string(out.begin(), out.end()), std::string(text));
    EXPECT_EQ(ConvertAnsiUtf8(text, 4, kUtf8ToAnsi, out.data(), out.size()), 4);  // "Gr\u00FC"

    SecureBuffer pin(
        "12\xC3\xA4"
        "56"),
        converted;
    ASSERT_TRUE(ConvertAnsiUtf8(pin, kAnsiToUtf8, &converted));
    EXPECT_EQ(converted, pin);
}

TEST(ConvertAnsiUtf8, Failures) {
    char buffer[4];
    EXPECT_EQ(ConvertAnsiUtf8(nullptr, -1, kAnsiToUtf8, nullptr, 0), -1);
    EXPECT_EQ(ConvertAnsiUtf8("abc", 0, kAnsiToUtf8, nullptr, 0), -1);
    EXPECT_EQ(ConvertAnsiUtf8("abc", -2, kAnsiToUtf8, nullptr, 0), -1);
    EXPECT_EQ(ConvertAnsiUtf8("", -1, kAnsiToUtf8, nullptr, 0), -1);      // empty result
    EXPECT_EQ(ConvertAnsiUtf8("abc", -1, 1252, nullptr, 0), -1);          // unknown direction
    EXPECT_EQ(ConvertAnsiUtf8("\xC3", -1, kUtf8ToAnsi, nullptr, 0), -1);  // broken UTF-8
    EXPECT_EQ(ConvertAnsiUtf8("abcde", -1, kAnsiToUtf8, buffer, sizeof buffer), -1);  // too long
    SecureBuffer out("stale");
    EXPECT_FALSE(ConvertAnsiUtf8(SecureBuffer(), kAnsiToUtf8, &out));
    EXPECT_TRUE(out.empty());
}

TEST(SplitCommandLine, Tokens) {
    struct Case {
        const char* line;
        QStringList tokens;
    };
    const Case cases[] = {
        {"-t \"a b\" c", {"-t", "a b", "c"}},
        {"  \t one\ttwo  ", {"one", "two"}},
        {"x \"   \" y", {"x", "y"}},  // a quoted token of blanks is dropped
        {"\"unterminated tail", {"unterminated tail"}},
        {"a\"b c", {"a\"b", "c"}},  // a quote inside a token is kept
        {"\"\"", {}},
        {" ", {}},
    };
    for (const Case& c : cases) {
        QStringList out;
        EXPECT_TRUE(SplitCommandLine(QString::fromLatin1(c.line), &out)) << c.line;
        EXPECT_EQ(out, c.tokens) << c.line;
    }
    QStringList out{"kept"};
    EXPECT_FALSE(SplitCommandLine(QString(), &out));
    EXPECT_TRUE(SplitCommandLine("z", &out));
    EXPECT_EQ(out, (QStringList{"kept", "z"}));
}

TEST(ReverseBytes, ReversesInPlace) {
    std::uint8_t odd[] = {1, 2, 3, 4, 5};
    ReverseBytes(odd, sizeof odd);
    EXPECT_EQ(std::vector<std::uint8_t>(odd, odd + 5), (std::vector<std::uint8_t>{5, 4, 3, 2, 1}));
    std::uint8_t even[] = {1, 2};
    ReverseBytes(even, 2);
    EXPECT_EQ(even[0], 2);
    ReverseBytes(nullptr, 3);  // harmless
}

}  // namespace
}  // namespace tarnel
