// Tests of the soft keyboard model: digit shuffle, geometry, latches, hit-testing and sent keys.
#include "secure_input/soft_keyboard_model.h"

#include <gtest/gtest.h>

namespace tarnel {
namespace {

// Returns a clock that yields the same second on every call, so the shuffle seed is fixed and the
// digit order is reproducible. Two models built from the same value produce equal orders.
SoftKeyboardModel::Clock FixedClock(std::int64_t seconds) {
    return [seconds] { return seconds; };
}

// Scans the keys in layout order and returns the first key whose normal character matches and,
// when shifted is non-zero, whose shifted code also matches. Special keys have normal 0, so they
// are found by their shifted code. Returns -1 if no key matches.
int IndexOf(const SoftKeyboardModel& m, char16_t normal, char16_t shifted = 0) {
    const auto& keys = m.keys();
    for (int i = 0; i < static_cast<int>(keys.size()); ++i) {
        const KeyRecord& k = keys[static_cast<std::size_t>(i)];
        if (k.normal == normal && (shifted == 0 || k.shifted == shifted)) return i;
    }
    return -1;
}

// Clicks aim at the rectangle's centre so the hit test lands inside the key whatever its width.
QPoint CentreOf(const SoftKeyboardModel& m, int index) {
    return m.KeyRect(index).center();
}

TEST(SoftKeyboardShuffle, SeedGivesKnownOrderAndSameSecondGivesSameOrder) {
    SoftKeyboardModel a(FixedClock(0));
    a.SetUp({300, 80});
    EXPECT_EQ(a.DigitOrder(), QStringLiteral("8671932504"));

    SoftKeyboardModel b(FixedClock(1700000000));
    SoftKeyboardModel c(FixedClock(1700000000));
    b.SetUp({300, 80});
    c.SetUp({300, 80});
    EXPECT_EQ(b.DigitOrder(), QStringLiteral("2198734560"));
    EXPECT_EQ(b.DigitOrder(), c.DigitOrder());

    // Every digit keeps its own shifted symbol wherever it lands.
    const QString symbols = QStringLiteral(")!@#$%^&*(");
    // The shuffle moves whole keys, so each digit keeps its symbol at index digit minus '0'. For
    // example, '1' keeps '!' and '0' keeps ')'.
    for (const KeyRecord& k : b.keys()) {
        if (k.normal >= u'0' && k.normal <= u'9') {
            EXPECT_EQ(QChar(k.shifted), symbols.at(k.normal - u'0'));
        }
    }

    SoftKeyboardModel plain(FixedClock(0));
    // Turned off before SetUp, which builds the layout, so the digits stay in row order.
    plain.SetShuffle(false);
    plain.SetUp({300, 80});
    EXPECT_EQ(plain.DigitOrder(), QStringLiteral("1234567890"));
}

// With a 300x80 area, units and rows are 20 pixels. Caps is in the third row (y 40 = 2 * 20) and
// is 36 wide, so it ends at x 35. Point (37, 45) therefore falls on the next key, 'a'. Backspace
// starts at 13 * 20 = 260, and its negative width stretches it to the last pixel, 299. Point (10,
// 200) is below the 80-pixel area and hits nothing.
TEST(SoftKeyboardGeometry, UnitWidthRowHeightAndKeyRectangles) {
    SoftKeyboardModel m(FixedClock(0));
    m.SetUp({300, 80});
    EXPECT_EQ(m.unitWidth(), 20);
    EXPECT_EQ(m.rowHeight(), 20);
    const int caps = IndexOf(m, 0, kKeyCaps);
    EXPECT_EQ(m.KeyRect(caps), QRect(0, 40, 36, 20));
    // A negative width reaches the right edge.
    const int bspc = IndexOf(m, 0, kKeyBackspace);
    EXPECT_EQ(m.KeyRect(bspc).right(), 299);
    EXPECT_EQ(m.KeyRect(bspc).left(), 13 * 20);
    // Hit-testing finds the key under a point, none outside the keys.
    EXPECT_EQ(m.HitTest({37, 45}), IndexOf(m, u'a'));
    EXPECT_EQ(m.HitTest({10, 200}), -1);
}

// One latch combination per case: whether shift and caps are pressed first, the normal character
// of the key to click, and the character code it should send.
struct SendCase {
    const char* name;
    bool shift, caps;
    char16_t key;
    int expected;
};

// Lets gtest print a failing case by its name instead of its raw bytes.
void PrintTo(const SendCase& c, std::ostream* os) {
    *os << c.name;
}

class SoftKeyboardSendTest : public testing::TestWithParam<SendCase> {};

// Shift and caps are clicked in that order before the character key. The cases show that shift and
// caps together cancel on letters, caps leaves digits alone, and shift also changes digits and
// punctuation.
TEST_P(SoftKeyboardSendTest, LatchesSelectTheCharacter) {
    const SendCase& c = GetParam();
    SoftKeyboardModel m(FixedClock(0));
    m.SetUp({300, 80});
    if (c.shift) m.ClickAt(CentreOf(m, IndexOf(m, 0, kKeyShift)));
    if (c.caps) m.ClickAt(CentreOf(m, IndexOf(m, 0, kKeyCaps)));
    const auto click = m.ClickAt(CentreOf(m, IndexOf(m, c.key)));
    ASSERT_TRUE(click.sent.has_value());
    EXPECT_EQ(click.sent->value, c.expected);
    EXPECT_FALSE(click.sent->isKey);
    // The latches stay as they are after a character.
    EXPECT_EQ(m.shiftLatched(), c.shift);
    EXPECT_EQ(m.capsLatched(), c.caps);
}

INSTANTIATE_TEST_SUITE_P(Cases, SoftKeyboardSendTest,
                         testing::Values(SendCase{"plainLetter", false, false, u'a', 'a'},
                                         SendCase{"shiftLetter", true, false, u'a', 'A'},
                                         SendCase{"capsLetter", false, true, u'a', 'A'},
                                         SendCase{"shiftAndCapsLetter", true, true, u'a', 'a'},
                                         SendCase{"shiftDigit", true, false, u'1', '!'},
                                         SendCase{"capsDigit", false, true, u'7', '7'},
                                         SendCase{"shiftPunctuation", true, false, u';', ':'},
                                         SendCase{"space", true, false, u' ', ' '}),
                         [](const testing::TestParamInfo<SendCase>& info) {
                             // The case name becomes the test name, so each name must be unique
                             // and made only of letters, digits and underscores.
                             return std::string(info.param.name);
                         });

// Editing keys send virtual key codes with isKey set; SendOf reports what a key would send without
// clicking it. Shift animates its press and caps does not, and a second caps click clears the caps
// latch.
TEST(SoftKeyboardKeys, SpecialKeysSendKeyCodesAndLatchesSendNothing) {
    SoftKeyboardModel m(FixedClock(0));
    m.SetUp({300, 80});
    const auto bspc = m.ClickAt(CentreOf(m, IndexOf(m, 0, kKeyBackspace)));
    ASSERT_TRUE(bspc.sent.has_value());
    EXPECT_EQ(*bspc.sent, (SentKey{kVkBack, true}));
    EXPECT_EQ(m.SendOf(IndexOf(m, 0, kKeyDelete)), (SentKey{kVkDelete, true}));
    EXPECT_EQ(m.SendOf(IndexOf(m, 0, kKeyHome)), (SentKey{kVkHome, true}));
    EXPECT_EQ(m.SendOf(IndexOf(m, 0, kKeyEnd)), (SentKey{kVkEnd, true}));

    const auto shift = m.ClickAt(CentreOf(m, IndexOf(m, 0, kKeyShift)));
    EXPECT_TRUE(shift.animate);
    EXPECT_FALSE(shift.sent.has_value());
    EXPECT_TRUE(m.shiftLatched());
    EXPECT_TRUE(m.IsLatchedDown(IndexOf(m, 0, kKeyShift)));

    const auto caps = m.ClickAt(CentreOf(m, IndexOf(m, 0, kKeyCaps)));
    EXPECT_FALSE(caps.animate);
    EXPECT_FALSE(caps.sent.has_value());
    EXPECT_TRUE(m.capsLatched());
    m.ClickAt(CentreOf(m, IndexOf(m, 0, kKeyCaps)));
    EXPECT_FALSE(m.capsLatched());
}

TEST(SoftKeyboardKeys, Labels) {
    // The third field is the key width. A letter shows its shifted form centred, while a digit
    // shows its shifted symbol top left and itself bottom right.
    EXPECT_EQ(SoftKeyboardModel::LabelOf({u'a', u'A', 10}).centred, QStringLiteral("A"));
    EXPECT_EQ(SoftKeyboardModel::LabelOf({u' ', u' ', -10}).centred, QStringLiteral("Space"));
    const KeyLabel one = SoftKeyboardModel::LabelOf({u'1', u'!', 10});
    EXPECT_EQ(one.topLeft, QStringLiteral("!"));
    EXPECT_EQ(one.bottomRight, QStringLiteral("1"));
    EXPECT_EQ(SoftKeyboardModel::LabelOf({0, kKeyBackspace, -12}).centred,
              QStringLiteral("<-Bspc"));
    // These keys have no normal character, so the label comes from the shifted code. A code with
    // no known label gets the error marker.
    EXPECT_EQ(SoftKeyboardModel::LabelOf({0, 113, 10}).centred, QStringLiteral("F2"));
    EXPECT_EQ(SoftKeyboardModel::LabelOf({0, 50, 10}).centred, QStringLiteral("#ERR#"));
}

}  // namespace
}  // namespace tarnel
