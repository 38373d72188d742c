// Tests of the RC4 transform, the sealed text and the keystroke application of the secure edit.
#include "secure_input/sealed_text.h"

#include <gtest/gtest.h>

#include <QString>
#include <cstring>

#include "secure_input/keystroke.h"
#include "secure_input/rc4.h"

namespace tarnel {
namespace {

// Transforms only the nine letters of "Plaintext", not the terminating NUL, with the three-byte
// key, and compares the output to fixed expected bytes.
TEST(Rc4, MatchesPublishedVector) {
    const std::uint8_t key[] = {'K', 'e', 'y'};
    const char plain[] = "Plaintext";
    std::uint8_t out[9];
    Rc4Transform(key, sizeof key, reinterpret_cast<const std::uint8_t*>(plain), out, 9);
    const std::uint8_t expected[] = {0xBB, 0xF3, 0x16, 0xE8, 0xD9, 0x40, 0xAF, 0x0A, 0xD3};
    EXPECT_EQ(0, std::memcmp(out, expected, 9));
}

// Seal is expected to leave plain() empty, which the tests below check after every Put.
void Put(SealedText& t, const QString& s) {
    t.plain().Assign(s);
    t.Seal();
}

// Unseals into plain(), copies each UTF-16 unit into the QString, then wipes plain() so the object
// again holds only sealed bytes.
QString Read(SealedText& t) {
    t.Unseal();
    const SecureText16& plain = t.plain();
    QString s;
    for (std::size_t i = 0; i < plain.size(); ++i) s.append(QChar(plain.at(i)));
    t.plain().Wipe();
    return s;
}

TEST(SealedText, SealHidesCharactersAndUnsealRestoresThem) {
    SealedText t;
    Put(t, QStringLiteral("123456"));
    EXPECT_TRUE(t.plain().empty());
    // Six UTF-16 code units at two bytes each give 12 sealed bytes.
    ASSERT_EQ(t.sealed().size(), 12u);
    const QString plain = QStringLiteral("123456");
    // Compared against the plain UTF-16 bytes, so equal bytes would mean nothing was transformed.
    EXPECT_NE(0, std::memcmp(t.sealed().data(), plain.utf16(), 12));
    EXPECT_EQ(Read(t), plain);
    // The key stream is the same on every call: sealing again gives the same bytes.
    const SecureBuffer first = t.sealed();
    Put(t, plain);
    EXPECT_TRUE(first == t.sealed());

    // Empty text seals to zero bytes, and after Clear, Read returns an empty string.
    Put(t, QString());
    EXPECT_TRUE(t.sealed().empty());
    t.Clear();
    EXPECT_EQ(Read(t), QString());
}

struct KeystrokeCase {
    const char* name;
    const char* before;
    KeystrokeKind kind;
    char16_t ch;
    // selStart and selEnd are the window's selection before the keystroke, and windowLength is the
    // window text's length after it. A maxLength of 0 sets no limit in these cases.
    int selStart, selEnd, windowLength, maxLength;
    KeystrokeResult result;
    const char* after;
};

void PrintTo(const KeystrokeCase& c, std::ostream* os) {
    *os << c.name;
}

class ApplyKeystrokeTest : public testing::TestWithParam<KeystrokeCase> {};

TEST_P(ApplyKeystrokeTest, EditsRealTextLikeTheWindow) {
    const KeystrokeCase& c = GetParam();
    SealedText t;
    Put(t, QString::fromLatin1(c.before));
    EXPECT_EQ(ApplyKeystroke(t, c.kind, c.ch, c.selStart, c.selEnd, c.windowLength, c.maxLength),
              c.result);
    // ApplyKeystroke must reseal before returning, leaving no unsealed copy in plain().
    EXPECT_TRUE(t.plain().empty()) << "a plain copy was left behind";
    EXPECT_EQ(Read(t), QString::fromLatin1(c.after));
}

using K = KeystrokeKind;
using R = KeystrokeResult;
// Worked examples. replaceMiddleTwo: the selection 1..3 of "1234" removes "23" and inserts 9,
// giving "194", whose length 3 matches windowLength. selectionEndBeyondTextIsClamped: an end of 9
// on "12" is cut to 2, so deleting 1..2 leaves "1". windowAheadOfRealText: a caret at 5 on a
// two-character text with windowLength 6 cannot match, so the text stays "12" and the result is
// Diverged.
INSTANTIATE_TEST_SUITE_P(
    Cases, ApplyKeystrokeTest,
    testing::Values(
        KeystrokeCase{"append", "123", K::Insertion, u'4', 3, 3, 4, 0, R::Applied, "1234"},
        KeystrokeCase{"replaceMiddleTwo", "1234", K::Insertion, u'9', 1, 3, 3, 0, R::Applied,
                      "194"},
        KeystrokeCase{"insertAtStart", "234", K::Insertion, u'1', 0, 0, 4, 0, R::Applied, "1234"},
        KeystrokeCase{"backspaceAfterThird", "1234", K::Backspace, 0, 3, 3, 3, 0, R::Applied,
                      "124"},
        KeystrokeCase{"deleteBeforeFourth", "1234", K::Deletion, 0, 3, 3, 3, 0, R::Applied, "123"},
        KeystrokeCase{"deleteSelection", "1234", K::Deletion, 0, 0, 2, 2, 0, R::Applied, "34"},
        KeystrokeCase{"backspaceWholeWordAtOnce", "1234", K::Backspace, 0, 4, 4, 0, 0, R::Applied,
                      ""},
        KeystrokeCase{"limitWithoutSelection", "1234", K::Insertion, u'5', 4, 4, 4, 4, R::AtLimit,
                      "1234"},
        KeystrokeCase{"limitWithSelectionReplaces", "1234", K::Insertion, u'5', 0, 4, 1, 4,
                      R::Applied, "5"},
        KeystrokeCase{"selectionEndBeyondTextIsClamped", "12", K::Deletion, 0, 1, 9, 1, 0,
                      R::Applied, "1"},
        KeystrokeCase{"windowAheadOfRealText", "12", K::Insertion, u'7', 5, 5, 6, 0, R::Diverged,
                      "12"},
        KeystrokeCase{"nonPrintableIgnored", "12", K::Insertion, u'\u00e9', 2, 2, 3, 0, R::Ignored,
                      "12"},
        KeystrokeCase{"controlCharacterIgnored", "12", K::Insertion, u'\x1f', 2, 2, 3, 0,
                      R::Ignored, "12"}),
    [](const testing::TestParamInfo<KeystrokeCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tarnel
