// Tests of the input button model: keys from the soft keyboard, caret placement and clicks.
#include "secure_input/input_button_model.h"

#include <gtest/gtest.h>

#include "secure_input/soft_keyboard_model.h"

namespace tarnel {
namespace {

// The PIN leaves the input button only as a wiped byte buffer: no getter hands out a QString,
// which would leave a plain copy in freed heap memory.
template <typename T>
concept HandsOutPinAsQString = requires(const T& t) {
    t.GetInputText();
};
static_assert(!HandsOutPinAsQString<InputButtonModel>);

// A 24-pixel high button: cells of 12 pixels; 100 pixels wide gives 8 visible cells.
InputButtonModel MakeButton(const char* text, int caret, int maxLength = 0) {
    InputButtonModel m;
    m.SetLayout(100, 24);
    m.SetMaxLength(maxLength);
    m.SetInputText(QString::fromLatin1(text), caret);
    return m;
}

struct KeyCase {
    const char* name;
    const char* text;
    int caret;  // position given to SetInputText; -1: first visible column of a long text
    int maxLength;
    int code;
    bool isKey;
    const char* expectedText;
    int expectedCaret;
    int expectedColumn;
};

void PrintTo(const KeyCase& c, std::ostream* os) {
    *os << c.name;
}

class InputKeyTest : public testing::TestWithParam<KeyCase> {};

TEST_P(InputKeyTest, EditsTextAndCaret) {
    const KeyCase& c = GetParam();
    InputButtonModel m = MakeButton(c.text, c.caret, c.maxLength);
    if (c.caret < 0) {
        // The caret at the end, then the view scrolled back so it sits in the first column.
        m.SetCaret(m.length());
        m.SetCaret(0);
    }
    m.InputKey(c.code, c.isKey);
    EXPECT_EQ(m.GetInputTextBytes().view(), c.expectedText);
    EXPECT_EQ(m.caret(), c.expectedCaret);
    EXPECT_EQ(m.caretColumn(), c.expectedColumn);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, InputKeyTest,
    testing::Values(
        KeyCase{"appendAtEnd", "12", 2, 0, '3', false, "123", 3, 3},
        KeyCase{"insertAtCaret", "13", 1, 0, '2', false, "123", 2, 2},
        KeyCase{"seventhCharacterAtLimitIgnored", "123456", 6, 6, '7', false, "123456", 6, 6},
        KeyCase{"appendBeyondVisibleCells", "12345678", 8, 0, '9', false, "123456789", 9, 8},
        KeyCase{"backspaceBeforeCaret", "123", 2, 0, kVkBack, true, "13", 1, 1},
        KeyCase{"backspaceAtStartChangesNothing", "123", 0, 0, kVkBack, true, "123", 0, 0},
        KeyCase{"deleteAtCaret", "123", 1, 0, kVkDelete, true, "13", 1, 1},
        KeyCase{"deleteAtEndChangesNothing", "123", 3, 0, kVkDelete, true, "123", 3, 3},
        KeyCase{"home", "123", 3, 0, kVkHome, true, "123", 0, 0},
        KeyCase{"end", "1234567890", 2, 0, kVkEnd, true, "1234567890", 10, 8},
        KeyCase{"leftAtStartStays", "123", 0, 0, kVkLeft, true, "123", 0, 0},
        // Caret 4 shown in the first visible column: moving left scrolls the view.
        KeyCase{"leftPastFirstVisibleColumn", "1234567890ab", -1, 0, kVkLeft, true, "1234567890ab",
                3, 7},
        KeyCase{"rightToEnd", "123", 2, 0, kVkRight, true, "123", 3, 3},
        KeyCase{"enterKeepsTextAndCaret", "123", 2, 0, kVkReturn, true, "123", 2, 2},
        KeyCase{"escapeKeepsTextAndCaret", "123", 2, 0, kVkEscape, true, "123", 2, 2}),
    [](const testing::TestParamInfo<KeyCase>& info) { return std::string(info.param.name); });

TEST(InputButtonModel, SetCaretAndSetInputText) {
    InputButtonModel m = MakeButton("12345678901234", 12);
    EXPECT_EQ(m.caret(), 12);
    EXPECT_EQ(m.caretColumn(), 8);
    EXPECT_EQ(m.visibleDots(), 8);
    m.SetCaret(0);  // back to the first visible cell
    EXPECT_EQ(m.caret(), 4);
    EXPECT_EQ(m.caretColumn(), 0);

    // A shorter text with a non-positive position keeps the caret inside the new text.
    m.SetCaret(14);
    m.SetInputText(QStringLiteral("12"), 0);
    EXPECT_LE(m.caret(), 2);
    m.InputKey('3', false);
    EXPECT_EQ(m.GetInputTextBytes().size(), 3u);

    InputButtonModel cut = MakeButton("123456789", 9, 6);
    EXPECT_EQ(cut.GetInputTextBytes().view(), "123456");
    EXPECT_EQ(cut.caret(), 6);
    cut.ClearInput();
    EXPECT_TRUE(cut.GetInputTextBytes().empty());
    EXPECT_EQ(cut.caret(), 0);
}

TEST(InputButtonModel, ClickPutsCaretAtNearestBoundary) {
    struct {
        int x;
        int caret;
    } const cases[] = {{13, 1}, {19, 2}, {0, 0}, {37, 3}, {80, 4}};
    for (const auto& c : cases) {
        InputButtonModel m = MakeButton("1234", 0);
        m.ClickAt(c.x);
        EXPECT_EQ(m.caret(), c.caret) << "x=" << c.x;
        EXPECT_EQ(m.caretColumn(), c.caret) << "x=" << c.x;
    }
}

}  // namespace
}  // namespace tarnel
