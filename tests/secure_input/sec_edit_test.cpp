// Widget tests of the secure edit controls, offscreen: typing, editing keys, refusals, the length
// limit, Clear, Escape and Enter, and that no plain copy of the PIN stays between keystrokes.
#include "secure_input/sec_edit.h"

#include <QAccessible>
#include <QApplication>
#include <QClipboard>
#include <QDialog>
#include <QInputMethod>
#include <QInputMethodEvent>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QVBoxLayout>
#include <functional>
#include <memory>

using namespace tarnel;

namespace {

// Set as the edit's controlId property. The change notification carries it back as its first
// argument.
constexpr int kEditId = 1201;

// A dialog holding one secure edit (of either variant) with the focus, and an OK default button.
struct Fixture {
    // control true builds the CSecEditCtrl variant and false the CSecEdit variant, which the
    // Escape and Enter rows call thread mode. The dialog is shown and made active before setFocus,
    // so the edit really holds the focus that the typing test asserts.
    explicit Fixture(bool control = true) {
        edit = control ? new CSecEditCtrl(&dialog) : new CSecEdit(&dialog);
        edit->setProperty("controlId", kEditId);
        ok = new QPushButton(QStringLiteral("OK"), &dialog);
        ok->setDefault(true);
        QObject::connect(ok, &QPushButton::clicked, &dialog, &QDialog::accept);
        auto* layout = new QVBoxLayout(&dialog);
        layout->addWidget(edit);
        layout->addWidget(ok);
        dialog.show();
        QApplication::setActiveWindow(&dialog);
        edit->setFocus();
        // Counts secEditChanged emissions. Tests read the emitted control id from the first
        // argument of each recorded call.
        spy = std::make_unique<QSignalSpy>(edit, &CSecEdit::secEditChanged);
    }
    // Notifications are posted: let the pending ones arrive before counting anew.
    void ResetCount() {
        QCoreApplication::processEvents();
        spy->clear();
    }
    // Notifications are posted: let them arrive, then count.
    int Notifications() {
        QCoreApplication::processEvents();
        return static_cast<int>(spy->count());
    }

    // Owns the edit and the button as children. Declared first, it is destroyed last, after the
    // spy.
    QDialog dialog;
    CSecEdit* edit = nullptr;
    QPushButton* ok = nullptr;
    std::unique_ptr<QSignalSpy> spy;
};

// The real text as the owner reads it (a QString copy is fine in a test).
QString Real(CSecEdit* edit) {
    // Copied as Latin-1, one byte per character, so the result matches the digits the test typed.
    const SecureBuffer bytes = edit->GetTextBytes();
    return QString::fromLatin1(bytes.chars(), static_cast<qsizetype>(bytes.size()));
}

// The window shows one asterisk per real character: the two texts agree.
bool InStep(CSecEdit* edit) {
    // GetTextLength reports the real text's length, and the window text must be exactly that many
    // asterisks.
    return edit->text() == QString(edit->GetTextLength(), QLatin1Char('*'));
}

// The PIN leaves the control only as a wiped byte buffer: no getter hands out a QString, which
// would leave a plain copy in freed heap memory.
template <typename T>
concept HandsOutPinAsQString = requires(T& t) {
    t.GetText();
};
// Checked at compile time for both variants, so adding a callable GetText() to either one breaks
// the build.
static_assert(!HandsOutPinAsQString<CSecEdit> && !HandsOutPinAsQString<CSecEditCtrl>);

}  // namespace

class SecEditTest : public QObject {
    Q_OBJECT
private slots:
    void typedDigitsShowAsAsterisksAndStaySealed();
    void editingKeys_data();
    void editingKeys();
    void pasteUndoAndMouseChangeNothing();
    void lengthLimitPostsNoNotification();
    void clearEmptiesAndNotifiesOnce();
    void charactersOutsidePrintableRangeAreNotStored();
    void hiddenFieldTakesNoKeys();
    void escapeAndEnter_data();
    void escapeAndEnter();
    void setTextSelection();
    void inputMethodsAreOff();
    void everyPublicMutationKeepsTheTextsInStep();
    void accessibilityShowsAPasswordFieldItCannotEdit();
    void mouseSelectionIsReplacedByTyping();
};

void SecEditTest::typedDigitsShowAsAsterisksAndStaySealed() {
    Fixture f;
    QVERIFY(f.edit->hasFocus());
    const QString digits = QStringLiteral("4711");
    for (QChar ch : digits) {
        QTest::keyClick(f.edit, ch.toLatin1());
        // Between keystrokes only the sealed bytes hold the PIN.
        QVERIFY(!f.edit->HasPlainCopy());
        const SecureBuffer& sealed = f.edit->SealedBytes();
        // Two sealed bytes per character: after every key, the sealed buffer already holds the
        // whole text typed so far.
        QCOMPARE(sealed.size(), static_cast<std::size_t>(f.edit->GetTextLength() * 2));
    }
    QCOMPARE(f.edit->text(), QStringLiteral("****"));
    const QByteArray sealed(f.edit->SealedBytes().chars(),
                            static_cast<qsizetype>(f.edit->SealedBytes().size()));
    // Compared against the 8 UTF-16 bytes of the four digits, so an unchanged copy would be
    // caught.
    QVERIFY(sealed != QByteArray(reinterpret_cast<const char*>(digits.utf16()), 8));
    // One notification per accepted keystroke, and each one carries kEditId.
    QCOMPARE(f.Notifications(), 4);
    QCOMPARE(f.spy->at(0).at(0).toInt(), kEditId);
    const SecureBuffer bytes = f.edit->GetTextBytes();
    QCOMPARE(bytes.view(), "4711");
    // Reading the bytes out leaves no plain copy behind in the control.
    QVERIFY(!f.edit->HasPlainCopy());
}

void SecEditTest::editingKeys_data() {
    QTest::addColumn<int>("selStart");
    QTest::addColumn<int>("selLength");
    QTest::addColumn<int>("key");
    QTest::addColumn<QString>("expected");
    QTest::addColumn<int>("notifications");
    // Example: selecting from 1 with length 2 marks "23" in "1234", and typing 9 gives "194". Rows
    // that change nothing expect zero notifications.
    QTest::newRow("selected middle two replaced by a digit") << 1 << 2 << int('9') << "194" << 1;
    QTest::newRow("insert in the middle") << 2 << 0 << int('5') << "12534" << 1;
    QTest::newRow("backspace after the third") << 3 << 0 << int(Qt::Key_Backspace) << "124" << 1;
    QTest::newRow("delete before the fourth") << 3 << 0 << int(Qt::Key_Delete) << "123" << 1;
    QTest::newRow("delete a selection") << 0 << 2 << int(Qt::Key_Delete) << "34" << 1;
    QTest::newRow("backspace at the start") << 0 << 0 << int(Qt::Key_Backspace) << "1234" << 0;
    QTest::newRow("delete at the end") << 4 << 0 << int(Qt::Key_Delete) << "1234" << 0;
}

void SecEditTest::editingKeys() {
    QFETCH(int, selStart);
    QFETCH(int, selLength);
    QFETCH(int, key);
    QFETCH(QString, expected);
    QFETCH(int, notifications);
    Fixture f;
    f.edit->SetText(QStringLiteral("1234"));
    // A length of 0 means a bare caret at selStart, with no selection.
    if (selLength > 0)
        f.edit->setSelection(selStart, selLength);
    else
        f.edit->setCursorPosition(selStart);
    // Printable keys below 128 are sent as characters so the event carries text. The others are
    // sent as Qt::Key codes.
    if (key < 128)
        QTest::keyClick(f.edit, static_cast<char>(key));
    else
        QTest::keyClick(f.edit, static_cast<Qt::Key>(key));
    QCOMPARE(f.edit->text(), QString(expected.size(), QLatin1Char('*')));
    QCOMPARE(Real(f.edit), expected);
    QCOMPARE(f.Notifications(), notifications);
}

void SecEditTest::pasteUndoAndMouseChangeNothing() {
    Fixture f;
    // The clipboard holds digits, so any paste that got through would show up as extra characters.
    QGuiApplication::clipboard()->setText(QStringLiteral("999"));
    QTest::keyClicks(f.edit, QStringLiteral("12"));
    // The count is reset after typing "12", so only what the refused actions produce is counted.
    f.ResetCount();
    QTest::keyClick(f.edit, Qt::Key_V, Qt::ControlModifier);
    QTest::keyClick(f.edit, Qt::Key_Insert, Qt::ShiftModifier);
    QTest::keyClick(f.edit, Qt::Key_Z, Qt::ControlModifier);
    QTest::keyClick(f.edit, Qt::Key_X, Qt::ControlModifier);
    QTest::keyClick(f.edit, Qt::Key_Backspace, Qt::ControlModifier);
    // Meta+L is left to the desktop (screen lock); it types nothing.
    QTest::keyClick(f.edit, Qt::Key_L, Qt::MetaModifier);
    QTest::mouseClick(f.edit, Qt::MiddleButton);
    QTest::mouseClick(f.edit, Qt::RightButton);
    QContextMenuEvent menu(QContextMenuEvent::Mouse, QPoint(2, 2),
                           f.edit->mapToGlobal(QPoint(2, 2)));
    QCoreApplication::sendEvent(f.edit, &menu);
    QCOMPARE(f.edit->contextMenuPolicy(), Qt::NoContextMenu);
    QCOMPARE(f.edit->text(), QStringLiteral("**"));
    QCOMPARE(Real(f.edit), QStringLiteral("12"));
    // None of the shortcuts, mouse buttons or the menu event changed the text or posted a
    // notification.
    QCOMPARE(f.Notifications(), 0);
}

void SecEditTest::lengthLimitPostsNoNotification() {
    Fixture f;
    // With a limit of 4, the four digits notify once each. The fifth key is refused silently, a
    // key over a full selection still replaces it, and SetText of six digits is cut to four in
    // both texts.
    f.edit->setMaxLength(4);
    QTest::keyClicks(f.edit, QStringLiteral("1234"));
    QCOMPARE(f.Notifications(), 4);
    f.ResetCount();
    QTest::keyClick(f.edit, '5');
    QCOMPARE(Real(f.edit), QStringLiteral("1234"));
    QCOMPARE(f.Notifications(), 0);
    // With a selection the key still replaces it.
    f.edit->setSelection(0, 4);
    QTest::keyClick(f.edit, '5');
    QCOMPARE(Real(f.edit), QStringLiteral("5"));
    QCOMPARE(f.Notifications(), 1);
    // SetText keeps the window and the real text in step at the limit.
    f.edit->SetText(QStringLiteral("123456"));
    QCOMPARE(f.edit->text(), QStringLiteral("****"));
    QCOMPARE(Real(f.edit), QStringLiteral("1234"));
}

void SecEditTest::clearEmptiesAndNotifiesOnce() {
    Fixture f;
    QTest::keyClicks(f.edit, QStringLiteral("123"));
    QCOMPARE(f.Notifications(), 3);
    f.ResetCount();
    f.edit->Clear();
    QCOMPARE(f.edit->text(), QString());
    QCOMPARE(Real(f.edit), QString());
    QVERIFY(f.edit->SealedBytes().empty());
    QCOMPARE(f.Notifications(), 1);
}

void SecEditTest::charactersOutsidePrintableRangeAreNotStored() {
    Fixture f;
    // A key outside the accepted range, a key event whose text is control character 0x01, and an
    // input method commit string in which only the 7 lies in the accepted range. Only the 7 is
    // stored and shown.
    QTest::keyClick(f.edit, Qt::Key_Eacute, Qt::NoModifier);
    QKeyEvent control(QEvent::KeyPress, Qt::Key_A, Qt::NoModifier, QString(QChar(0x01)));
    QCoreApplication::sendEvent(f.edit, &control);
    QInputMethodEvent im;
    im.setCommitString(
        QString::fromUtf8("\xc3\xa9"
                          "7\xe4\xb8\xad"));
    QCoreApplication::sendEvent(f.edit, &im);
    QCOMPARE(Real(f.edit), QStringLiteral("7"));
    QCOMPARE(f.edit->text(), QStringLiteral("*"));
}

void SecEditTest::hiddenFieldTakesNoKeys() {
    Fixture f;
    f.edit->hide();
    // A hidden edit reports itself inactive, and keys sent to it store nothing and notify nothing.
    QVERIFY(!f.edit->IsActive());
    QTest::keyClicks(f.edit, QStringLiteral("12"));
    QCOMPARE(Real(f.edit), QString());
    QCOMPARE(f.Notifications(), 0);
}

void SecEditTest::escapeAndEnter_data() {
    QTest::addColumn<bool>("control");
    QTest::addColumn<int>("key");
    QTest::addColumn<int>("result");  // -1: dialog still open
    // The CSecEditCtrl variant ignores Escape and the dialog stays open, while CSecEdit lets
    // Escape reject it. Enter ends the dialog as Accepted for both.
    QTest::newRow("class-based: Escape stays") << true << int(Qt::Key_Escape) << -1;
    QTest::newRow("class-based: Enter is OK")
        << true << int(Qt::Key_Return) << int(QDialog::Accepted);
    QTest::newRow("thread mode: Escape cancels")
        << false << int(Qt::Key_Escape) << int(QDialog::Rejected);
    QTest::newRow("thread mode: Enter is OK")
        << false << int(Qt::Key_Return) << int(QDialog::Accepted);
}

void SecEditTest::escapeAndEnter() {
    QFETCH(bool, control);
    QFETCH(int, key);
    QFETCH(int, result);
    Fixture f(control);
    // Stays -1 unless finished fires, which matches the rows where the dialog remains open.
    int finished = -1;
    QObject::connect(&f.dialog, &QDialog::finished, [&](int r) { finished = r; });
    QTest::keyClicks(f.edit, QStringLiteral("12"));
    QTest::keyClick(f.edit, static_cast<Qt::Key>(key));
    QCOMPARE(finished, result);
    // Whichever key ended or did not end the dialog, the real text is unchanged.
    QCOMPARE(Real(f.edit), QStringLiteral("12"));
}

void SecEditTest::setTextSelection() {
    Fixture attached(false);
    // SetText's second argument selects the new text on CSecEdit. CSecEditCtrl leaves no selection
    // but still stores the text.
    attached.edit->SetText(QStringLiteral("12"), true);
    QCOMPARE(attached.edit->selectedText(), QStringLiteral("**"));
    attached.edit->SetText(QStringLiteral("123"), false);
    QVERIFY(!attached.edit->hasSelectedText());
    Fixture control(true);
    control.edit->SetText(QStringLiteral("12"), true);
    QVERIFY(!control.edit->hasSelectedText());
    QCOMPARE(Real(control.edit), QStringLiteral("12"));
}

void SecEditTest::inputMethodsAreOff() {
    // The platform input context (IBus, fcitx) asks the focus object with a query event whether
    // it takes input methods, and what text surrounds the caret.
    Fixture f;
    QVERIFY(QTest::qWaitForWindowActive(&f.dialog));
    f.edit->SetText(QStringLiteral("1234"));
    f.edit->setCursorPosition(2);
    // Queries that would reveal the text, caret or selection. Each one must come back as an
    // invalid value.
    const Qt::InputMethodQueries textQueries =
        Qt::ImSurroundingText | Qt::ImCurrentSelection | Qt::ImTextBeforeCursor |
        Qt::ImTextAfterCursor | Qt::ImCursorPosition | Qt::ImAnchorPosition |
        Qt::ImAbsolutePosition | Qt::ImMaximumTextLength | Qt::ImReadOnly;
    // Three states: as set up, after toggling read-only, and after disabling, re-enabling and
    // refocusing. None of the toggles may turn input methods back on. The comma operators run the
    // calls in order.
    const std::function<void()> states[] = {
        [] {},
        [&] { f.edit->setReadOnly(true), f.edit->setReadOnly(false); },
        [&] { f.edit->setEnabled(false), f.edit->setEnabled(true), f.edit->setFocus(); },
    };
    for (const auto& state : states) {
        state();
        QInputMethodQueryEvent query(Qt::ImEnabled | Qt::ImHints | textQueries);
        QCoreApplication::sendEvent(f.edit, &query);
        QVERIFY(query.value(Qt::ImEnabled).isValid());
        QVERIFY(!query.value(Qt::ImEnabled).toBool());
        const auto hints = Qt::InputMethodHints(query.value(Qt::ImHints).toInt());
        QVERIFY(hints & Qt::ImhSensitiveData);
        QVERIFY(hints & Qt::ImhHiddenText);
        // Walks each single bit of the query mask and checks only the bits that are part of
        // textQueries.
        for (int bit = 0; bit < 32; ++bit) {
            const auto q = static_cast<Qt::InputMethodQuery>(1u << bit);
            if (textQueries & q)
                QVERIFY2(!query.value(q).isValid(), qPrintable(QString::number(q)));
        }
        QCOMPARE(QGuiApplication::focusObject(), f.edit);
        // The same answer through QInputMethod, which asks the current focus object, confirming
        // the edit still holds the focus.
        QCOMPARE(QInputMethod::queryFocusObject(Qt::ImEnabled, {}), QVariant(false));
    }
}

void SecEditTest::everyPublicMutationKeepsTheTextsInStep() {
    // Whatever an owner or any other code calls on the control, the window text and the real
    // text agree afterwards.
    struct Case {
        const char* name;
        std::function<void(Fixture&)> act;
        QString expected;
    };
    // Every case starts from a limit of 6 and the text "12345". Example: setSelection(4, -3)
    // selects back from 4 to 1, marking "234", and typing 9 gives "195".
    const Case cases[] = {
        {"SetText cut to the limit",
         [](Fixture& f) { f.edit->SetText(QStringLiteral("123456789")); },
         QStringLiteral("123456")},
        {"lower limit cuts both", [](Fixture& f) { f.edit->SetLimitText(3); },
         QStringLiteral("123")},
        {"setMaxLength cuts both", [](Fixture& f) { f.edit->setMaxLength(2); },
         QStringLiteral("12")},
        {"Clear", [](Fixture& f) { f.edit->Clear(); }, QString()},
        {"read-only takes no keys",
         [](Fixture& f) {
             f.edit->setReadOnly(true);
             QTest::keyClicks(f.edit, QStringLiteral("9"));
             QTest::keyClick(f.edit, Qt::Key_Backspace);
         },
         QStringLiteral("12345")},
        {"selection replaced",
         [](Fixture& f) {
             f.edit->setSelection(4, -3);
             QTest::keyClick(f.edit, '9');
         },
         QStringLiteral("195")},
        {"select all, backspace",
         [](Fixture& f) {
             f.edit->selectAll();
             QTest::keyClick(f.edit, Qt::Key_Backspace);
         },
         QString()},
        // QLineEdit's public slots and the accessible text interface of a line edit: whatever
        // line edit the control would expose, these calls must not pull the texts apart.
        {"QLineEdit slots, called directly or by name",
         [](Fixture& f) {
             QGuiApplication::clipboard()->setText(QStringLiteral("999"));
             // Covers both possible structures: line edits inside the control, or the control
             // itself being a QLineEdit.
             QList<QLineEdit*> lineEdits = f.edit->findChildren<QLineEdit*>();
             if (auto* self = qobject_cast<QLineEdit*>(f.edit)) lineEdits.append(self);
             for (QLineEdit* line : lineEdits) {
                 line->setCursorPosition(1);
                 line->insert(QStringLiteral("77"));
                 line->paste();
                 line->undo();
                 line->backspace();
                 line->setText(QStringLiteral("abc"));
                 line->clear();
             }
             // By name, as any QObject client could call them.
             const QMetaObject* meta = f.edit->metaObject();
             // Invokes only the slots the meta-object actually has, so the case works whatever the
             // control derives from.
             for (const char* slot : {"paste", "undo", "redo", "cut", "clear"}) {
                 if (meta->indexOfMethod(QByteArray(slot) + "()") >= 0)
                     QMetaObject::invokeMethod(f.edit, slot);
             }
             for (const char* slot : {"insert", "setText"}) {
                 if (meta->indexOfMethod(QByteArray(slot) + "(QString)") >= 0)
                     QMetaObject::invokeMethod(f.edit, slot, Q_ARG(QString, QStringLiteral("8")));
             }
         },
         QStringLiteral("12345")},
    };
    // A fresh fixture for each case. Every case must leave the texts in step, hold the expected
    // real text, and keep no plain copy.
    for (const Case& c : cases) {
        Fixture f;
        // The limit is set before SetText, so "12345" fits, and the first case cuts "123456789" to
        // six.
        f.edit->SetLimitText(6);
        f.edit->SetText(QStringLiteral("12345"));
        c.act(f);
        QVERIFY2(InStep(f.edit), c.name);
        QVERIFY2(Real(f.edit) == c.expected, c.name);
        QVERIFY2(!f.edit->HasPlainCopy(), c.name);
    }
}

void SecEditTest::accessibilityShowsAPasswordFieldItCannotEdit() {
    Fixture f;
    QTest::keyClicks(f.edit, QStringLiteral("1234"));
    f.ResetCount();
    QAccessibleInterface* iface = QAccessible::queryAccessibleInterface(f.edit);
    QVERIFY(iface);
    QCOMPARE(iface->role(), QAccessible::EditableText);
    QVERIFY(iface->state().passwordEdit);
    const QString value = iface->text(QAccessible::Value);
    // The accessible value may be empty or asterisks, never the digits.
    QVERIFY(value.isEmpty() || value == QStringLiteral("****"));
    // What a screen reader or an automation client would do to write into the field.
    iface->setText(QAccessible::Value, QStringLiteral("999"));
    // Each optional interface is used only if the control provides it. Whatever is used, the text
    // must stay "1234" with no notification.
    if (QAccessibleEditableTextInterface* editable = iface->editableTextInterface()) {
        editable->insertText(0, QStringLiteral("55"));
        editable->replaceText(0, 1, QStringLiteral("6"));
        editable->deleteText(0, 1);
    }
    if (QAccessibleTextInterface* text = iface->textInterface()) {
        // The real text contains a 1, so any 1 in the accessible text would mean the digits
        // leaked.
        QVERIFY(!text->text(0, text->characterCount()).contains(QLatin1Char('1')));
        text->setSelection(0, 0, 2);
    }
    if (QAccessibleValueInterface* number = iface->valueInterface()) number->setCurrentValue(7);
    QVERIFY(InStep(f.edit));
    QCOMPARE(Real(f.edit), QStringLiteral("1234"));
    QCOMPARE(f.Notifications(), 0);
    // The same interface for the thread-mode variant.
    CSecEdit attached;
    QAccessibleInterface* other = QAccessible::queryAccessibleInterface(&attached);
    // The CSecEdit variant, built without a parent, also reports a password field and offers no
    // editable text interface.
    QVERIFY(other && other->state().passwordEdit && !other->editableTextInterface());
}

void SecEditTest::mouseSelectionIsReplacedByTyping() {
    Fixture f;
    f.edit->SetText(QStringLiteral("1234"));
    // Dragging from one pixel in at the left to two pixels short of the right edge selects all
    // four characters.
    const QPoint start(1, f.edit->height() / 2);
    const QPoint end(f.edit->width() - 2, f.edit->height() / 2);
    // Sent directly with Left as the acting button. The buttons argument gives the held state:
    // left held during the press and move, none on release.
    const auto send = [&](QEvent::Type type, QPoint at, Qt::MouseButtons buttons) {
        QMouseEvent e(type, at, f.edit->mapToGlobal(at), Qt::LeftButton, buttons, Qt::NoModifier);
        QCoreApplication::sendEvent(f.edit, &e);
    };
    send(QEvent::MouseButtonPress, start, Qt::LeftButton);
    QCOMPARE(f.edit->cursorPosition(), 0);
    send(QEvent::MouseMove, end, Qt::LeftButton);
    send(QEvent::MouseButtonRelease, end, Qt::NoButton);
    QCOMPARE(f.edit->selectedText(), QStringLiteral("****"));
    // Typing replaces the mouse selection, leaving the single real character "9".
    QTest::keyClick(f.edit, '9');
    QCOMPARE(Real(f.edit), QStringLiteral("9"));
    QVERIFY(InStep(f.edit));
    // Double-click selects everything; the right button changes nothing.
    QTest::mouseDClick(f.edit, Qt::LeftButton, {}, start);
    // After a double-click the one remaining character is selected, and the right click that
    // follows keeps that selection.
    QCOMPARE(f.edit->selectedText(), QStringLiteral("*"));
    QTest::mouseClick(f.edit, Qt::RightButton, {}, end);
    QCOMPARE(f.edit->selectedText(), QStringLiteral("*"));
}

QTEST_MAIN(SecEditTest)
#include "sec_edit_test.moc"
