// Widget tests, offscreen: the soft keyboard forms feeding an input button, the input button's
// click-to-caret, and the round strength button's hit area, colour and caption font.
#include <QFontInfo>
#include <QSignalSpy>
#include <QTest>

#include "secure_input/input_button.h"
#include "secure_input/soft_keyboard_dlg.h"
#include "secure_input/soft_keyboard_panel.h"
#include "secure_input/strength_button.h"

using namespace tarnel;

namespace {

// A clock that always returns 0 makes any shuffle taken from it repeatable, which the fixed digit
// order checked below relies on.
SoftKeyboardModel::Clock FixedClock() {
    return [] { return std::int64_t{0}; };
}

// Returns the centre of the first key whose normal character matches and, when shifted is nonzero,
// whose shifted value matches too. Special keys are looked up with normal 0 and their code in
// shifted. If no key matches, it returns (-1, -1), a point outside the widget.
QPoint CentreOfKey(const SoftKeyboardModel& m, char16_t normal, char16_t shifted = 0) {
    const auto& keys = m.keys();
    for (int i = 0; i < static_cast<int>(keys.size()); ++i) {
        const KeyRecord& k = keys[static_cast<std::size_t>(i)];
        if (k.normal == normal && (shifted == 0 || k.shifted == shifted))
            return m.KeyRect(i).center();
    }
    return {-1, -1};
}

}  // namespace

class ControlsTest : public QObject {
    Q_OBJECT
private slots:
    void keyboardWidgetFeedsAttachedInputButton();
    void keyboardWidgetWithoutTargetOnlyAnimates();
    void panelRecordsPendingKey();
    void inputButtonClickMovesCaret();
    void strengthButtonIsRoundAndColoured();
    void strengthCaptionFont();
};

// Clicks a, Shift, a, 1 give "aA!", so after Shift both of the next two key presses come out
// shifted. Backspace then removes the last character and leaves the caret at 2, the end of "aA".
void ControlsTest::keyboardWidgetFeedsAttachedInputButton() {
    QWidget host;
    auto* keyboard = new CSoftKeyboardDlg(&host, FixedClock());
    keyboard->setGeometry(0, 0, 300, 80);
    auto* input = new CInputButton(&host);
    input->setGeometry(0, 90, 100, 24);
    keyboard->Attach(input);
    host.show();
    const SoftKeyboardModel& m = keyboard->model();
    // Guards the layout that the clicks below depend on: a keyboard 300 pixels wide has a 20-pixel
    // unit.
    QCOMPARE(m.unitWidth(), 20);

    QTest::mouseClick(keyboard, Qt::LeftButton, {}, CentreOfKey(m, u'a'));
    QTest::mouseClick(keyboard, Qt::LeftButton, {}, CentreOfKey(m, 0, kKeyShift));
    QTest::mouseClick(keyboard, Qt::LeftButton, {}, CentreOfKey(m, u'a'));
    QTest::mouseClick(keyboard, Qt::LeftButton, {}, CentreOfKey(m, u'1'));
    QCOMPARE(input->GetInputTextBytes().view(), "aA!");
    QTest::mouseClick(keyboard, Qt::LeftButton, {}, CentreOfKey(m, 0, kKeyBackspace));
    QCOMPARE(input->GetInputTextBytes().view(), "aA");
    QCOMPARE(input->model().caret(), 2);
}

// With no attached input button, a click still shows a pressed key and emits keySent once, while
// target() stays null.
void ControlsTest::keyboardWidgetWithoutTargetOnlyAnimates() {
    CSoftKeyboardDlg keyboard(nullptr, FixedClock());
    keyboard.resize(300, 80);
    keyboard.show();
    QSignalSpy sent(&keyboard, &CSoftKeyboardDlg::keySent);
    QTest::mouseClick(&keyboard, Qt::LeftButton, {}, CentreOfKey(keyboard.model(), u'q'));
    QVERIFY(keyboard.pressedKey() >= 0);
    QCOMPARE(sent.count(), 1);
    QCOMPARE(keyboard.target(), nullptr);
    // Reset and set-up again reshuffle from the clock and clear the latches.
    QTest::mouseClick(&keyboard, Qt::LeftButton, {}, CentreOfKey(keyboard.model(), 0, kKeyCaps));
    QVERIFY(keyboard.model().capsLatched());
    // Reset, SetShuffle and SetUp run in this order. Because the clock returns 0, the reshuffled
    // digits always come out in the same order, and the Caps latch set just before is cleared.
    keyboard.Reset();
    keyboard.SetShuffle(true);
    keyboard.SetUp();
    QVERIFY(!keyboard.model().capsLatched());
    QCOMPARE(keyboard.model().DigitOrder(), QStringLiteral("8671932504"));
}

// The panel is not a widget: clicks arrive in host coordinates, so model key centres are shifted
// by the panel's origin (50, 100). A click at (10, 10) lies outside the panel rectangle and
// returns false.
void ControlsTest::panelRecordsPendingKey() {
    QWidget host;
    host.resize(400, 200);
    SoftKeyboardPanel panel(FixedClock());
    panel.SetHost(&host);
    panel.SetRect(QRect(50, 100, 300, 80));
    panel.SetUp();
    host.show();
    QVERIFY(!panel.Click({10, 10}));
    QVERIFY(panel.Click(CentreOfKey(panel.model(), 0, kKeyDelete) + QPoint(50, 100)));
    // TakePending hands the clicked key over once, and a second call returns nothing. The
    // pressed-key highlight stays until Release.
    const auto pending = panel.TakePending();
    QVERIFY(pending.has_value());
    QCOMPARE(pending->value, int(kVkDelete));
    QVERIFY(pending->isKey);
    QVERIFY(!panel.TakePending().has_value());
    QVERIFY(panel.pressedKey() >= 0);
    panel.Release();
    QCOMPARE(panel.pressedKey(), -1);

    // The panel draws its keys into the host's painter.
    QImage image(400, 200, QImage::Format_RGB32);
    image.fill(Qt::magenta);
    QPainter painter(&image);
    panel.Paint(painter, host.palette());
    painter.end();
    // (60, 110) lies inside the panel rectangle and is painted over. (10, 10) lies outside it and
    // keeps the magenta fill.
    QVERIFY(image.pixelColor(60, 110) != QColor(Qt::magenta));
    QCOMPARE(image.pixelColor(10, 10), QColor(Qt::magenta));
}

void ControlsTest::inputButtonClickMovesCaret() {
    CInputButtonCtrl button;
    button.resize(100, 24);
    button.show();
    button.SetInputText(QStringLiteral("1234"), 4);
    // Cells are 12 pixels: the right half of the second dot puts the caret after it.
    QTest::mouseClick(&button, Qt::LeftButton, {}, QPoint(19, 12));
    QCOMPARE(button.model().caret(), 2);
    // x = 13 is nearer the boundary after the first dot, so the caret moves back to 1.
    QTest::mouseClick(&button, Qt::LeftButton, {}, QPoint(13, 12));
    QCOMPARE(button.model().caret(), 1);

    // One dot per character in the white interior.
    const QImage image = button.grab().toImage();
    // The first cell starts 3 pixels in, so x = 8 is inside the first dot and black. The fifth
    // cell, at 3 + 4 × 12 + 5, is past the four characters and stays white.
    QCOMPARE(image.pixelColor(3 + 5, 12), QColor(Qt::black));
    QCOMPARE(image.pixelColor(3 + 4 * 12 + 5, 12), QColor(Qt::white));
}

// The corner (1, 1) lies outside the round hit area, so clicking it emits no clicked signal, while
// the centre (20, 20) does. The corner also keeps the palette's Button colour, so only the circle
// is filled.
void ControlsTest::strengthButtonIsRoundAndColoured() {
    CIntButton button;
    button.resize(40, 40);
    button.SetColor(QColor(0, 128, 0));
    button.show();
    QSignalSpy clicked(&button, &QAbstractButton::clicked);
    QTest::mouseClick(&button, Qt::LeftButton, {}, QPoint(1, 1));
    QCOMPARE(clicked.count(), 0);
    QTest::mouseClick(&button, Qt::LeftButton, {}, QPoint(20, 20));
    QCOMPARE(clicked.count(), 1);
    const QImage image = button.grab().toImage();
    QCOMPARE(image.pixelColor(20, 8), QColor(0, 128, 0));
    QCOMPARE(image.pixelColor(1, 1), button.palette().color(QPalette::Button));
}

// The caption font depends on the language id. The Latin id gives bold italic Times New Roman at
// 16 pixels. The Japanese id gives a family list with Noto Sans CJK JP at the same pixel size, and
// SetLanguageId applies that font to the button.
void ControlsTest::strengthCaptionFont() {
    const QFont latin = CIntButton::CaptionFont(1033);
    QCOMPARE(latin.families().value(0), QStringLiteral("Times New Roman"));
    QCOMPARE(latin.pixelSize(), 16);
    QVERIFY(latin.bold() && latin.italic());
    const QFont japanese = CIntButton::CaptionFont(1041);
    QVERIFY(japanese.families().value(0) != QStringLiteral("Times New Roman"));
    QVERIFY(japanese.families().contains(QStringLiteral("Noto Sans CJK JP")));
    QCOMPARE(japanese.pixelSize(), 16);
    CIntButton button;
    button.SetLanguageId(1041);
    QCOMPARE(button.font().families(), japanese.families());
}

QTEST_MAIN(ControlsTest)
#include "controls_test.moc"
