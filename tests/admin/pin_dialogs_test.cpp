// The login and change-PIN dialogs offscreen: OK by the length rules, the length and mismatch
// messages, the soft-keyboard check box carrying text and caret both ways, the strength
// indicator and the tries-left line; screenshots of each dialog when TARNEL_SCREENSHOT_DIR is set.
#include <QApplication>
#include <QCheckBox>
#include <QKeyEvent>
#include <QLabel>
#include <QPushButton>
#include <QTest>

#include "admin/change_pin_dlg.h"
#include "admin/login_dlg.h"
#include "admin/tries_left_label.h"
#include "app/dialog_units.h"
#include "secure_input/input_button.h"
#include "secure_input/sec_edit.h"
#include "secure_input/soft_keyboard_dlg.h"
#include "secure_input/strength_button.h"
#include "tests/app/scripted_user_interface.h"

namespace tarnel {

// Qt Test case class that shows CLoginDlg and CChangePinDlg without their modal loops, types into
// their secure edits and reads back controls, while the message boxes they raise go to ui_.
class PinDialogsTest : public QObject {
    Q_OBJECT

private:
    // Collects the message boxes the dialogs raise; init() replaces it before each test so the
    // expected message lists start empty.
    ScriptedUserInterface ui_;

    template <typename T = QWidget>
    static T* Control(QWidget* dialog, int id) {
        return FindControl<T>(dialog, id);
    }

    // Shows the dialog (without its modal loop) and types into a secure edit.
    static void Type(QWidget* dialog, int id, const QString& text) {
        auto* edit = FindControl<CSecEdit>(dialog, id);
        QVERIFY(edit);
        edit->setFocus();
        // Waits (QTRY_VERIFY's default timeout) because focus can reach the edit only after
        // further events have been processed.
        QTRY_VERIFY(edit->hasFocus());
        for (QChar ch : text) {
            if (ch.unicode() < 0x80) {
                QTest::keyClick(edit, ch.toLatin1());
            } else {  // what a keyboard layout with such a key sends
                // A non-ASCII character goes in as a raw key press with Key_unknown carrying only
                // the text; loginNonAsciiIsDropped checks that such keys are not stored.
                QKeyEvent press(QEvent::KeyPress, Qt::Key_unknown, Qt::NoModifier, QString(ch));
                QApplication::sendEvent(edit, &press);
            }
        }
        QCoreApplication::processEvents();  // the change notification is posted
    }

    // show() instead of exec() keeps control in the test; the dialog must be the active window for
    // Type to give its edits focus.
    static void Show(QDialog* dialog) {
        dialog->show();
        dialog->activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(dialog));
    }

    // Does nothing unless TARNEL_SCREENSHOT_DIR is set; processEvents first lets pending layout
    // and painting happen before the grab.
    static void Screenshot(QWidget* dialog, const char* name) {
        const QByteArray dir = qgetenv("TARNEL_SCREENSHOT_DIR");
        if (dir.isEmpty()) return;
        QCoreApplication::processEvents();
        QVERIFY(dialog->grab().save(QString::fromLocal8Bit(dir) + "/" + name, "PNG"));
    }

    // A tries value of -1 means "unknown" and leaves the tries-left line hidden (the triesLeftLine
    // "unknown" row); the 4 and 16 limits reappear in the "4 - 16 bytes" messages.
    std::unique_ptr<CLoginDlg> Login(bool thread_mode, int tries = -1) {
        auto d = std::make_unique<CLoginDlg>(ui_);
        d->thread_mode = thread_mode;
        d->title = "Tarnel PKI Manager - Admin Version";
        d->prompt =
            "Login to TARNEL MERIDIAN....\r\n\r\nMore functions are available after "
            "logging in";
        d->min_length = 4;
        d->max_length = 16;
        d->tries_left = tries;
        return d;
    }

    std::unique_ptr<CChangePinDlg> Change(bool thread_mode) {
        auto d = std::make_unique<CChangePinDlg>(ui_);
        d->thread_mode = thread_mode;
        d->title = "Tarnel PKI Manager - Admin Version";
        d->prompt = "Change user PIN of TARNEL MERIDIAN";
        // Both the first PIN and the new PIN use the same 4 to 16 limits, so each field hits its
        // length rule at the same counts.
        d->first_min = d->new_min = 4;
        d->first_max = d->new_max = 16;
        d->tries_left = 3;
        return d;
    }

private slots:
    // Qt Test calls init before each test function and each data row, so no recorded message leaks
    // from one test into the next.
    void init() { ui_ = ScriptedUserInterface(); }

    void loginOkFollowsLength_data() {
        QTest::addColumn<bool>("thread_mode");
        QTest::newRow("thread mode") << true;
        QTest::newRow("class mode") << false;
    }
    void loginOkFollowsLength() {
        QFETCH(bool, thread_mode);
        auto d = Login(thread_mode, 3);
        Show(d.get());
        auto* ok = Control<QPushButton>(d.get(), 1);
        // OK stays disabled while the edit is empty and at 3 characters, below the minimum of 4,
        // and turns on at exactly 4.
        QVERIFY(!ok->isEnabled());
        Type(d.get(), CLoginDlg::kIdEdit, "123");
        QVERIFY(!ok->isEnabled());
        Type(d.get(), CLoginDlg::kIdEdit, "4");
        QVERIFY(ok->isEnabled());
        // Typing stops at the maximum.
        Type(d.get(), CLoginDlg::kIdEdit, "567890123456789");
        QCOMPARE(Control<CSecEdit>(d.get(), CLoginDlg::kIdEdit)->GetTextLength(), 16);
        Screenshot(d.get(), "login_dialog.png");
        ok->click();
        QCOMPARE(d->result(), int(QDialog::Accepted));
        // pin() holds exactly the 16 bytes typed, and an accepted dialog raises no message.
        QCOMPARE(QByteArray(d->pin().chars(), int(d->pin().size())),
                 QByteArray("1234567890123456"));
        QVERIFY(ui_.messages.isEmpty());
    }

    // Below the minimum, OK (or Enter) in class mode keeps the dialog open with the limits.
    void loginLengthMessage() {
        auto d = Login(false);
        Show(d.get());
        Type(d.get(), CLoginDlg::kIdEdit, "123");
        // In class mode accept() below the minimum shows the limits message and leaves the dialog
        // visible instead of closing it.
        d->accept();
        QVERIFY(d->isVisible());
        QCOMPARE(ui_.texts(), QStringList{"Please input 4 - 16 bytes user PIN"});
        QCOMPARE(ui_.messages[0].caption, QString("Tarnel PKI Manager - Admin Version"));
        // Thread mode never ends below the minimum and shows nothing.
        auto t = Login(true);
        Show(t.get());
        Type(t.get(), CLoginDlg::kIdEdit, "123");
        t->accept();
        QVERIFY(t->isVisible());
        // Still one message, namely the class-mode one above; thread mode added none.
        QCOMPARE(ui_.messages.size(), 1);
    }

    void loginNonAsciiIsDropped() {
        auto d = Login(true);
        Show(d.get());
        // "12é34中5" has 7 characters; é and 中 go in as Key_unknown presses and are dropped, so 5
        // remain.
        Type(d.get(), CLoginDlg::kIdEdit, QString::fromUtf8("12\u00e934\u4e2d5"));
        QCOMPARE(Control<CSecEdit>(d.get(), CLoginDlg::kIdEdit)->GetTextLength(), 5);
    }

    void softKeyboardCarriesTextAndCaret() {
        auto d = Login(true, 1);
        Show(d.get());
        auto* edit = Control<CSecEdit>(d.get(), CLoginDlg::kIdEdit);
        auto* button = Control<CInputButton>(d.get(), CLoginDlg::kIdInputButton);
        Type(d.get(), CLoginDlg::kIdEdit, "12345");
        // Home and two Right presses put the caret at 2, between "12" and "345".
        QTest::keyClick(edit, Qt::Key_Home);
        QTest::keyClick(edit, Qt::Key_Right);
        QTest::keyClick(edit, Qt::Key_Right);
        // The size is kept so the test can check that hiding the keyboard restores it.
        const QSize before = d->size();
        Control<QCheckBox>(d.get(), CLoginDlg::kIdSoftKeyboard)->setChecked(true);
        QVERIFY(button->isVisible());
        QVERIFY(!edit->isVisible());
        QVERIFY(d->keyboard()->isVisible());
        QVERIFY(d->height() > before.height());
        // The input button takes over the edit's 5 characters and its caret at 2.
        QCOMPARE(button->model().length(), 5);
        QCOMPARE(button->model().caret(), 2);
        // A key clicked on the keyboard goes in at the caret.
        button->InputKey('9', false);
        Screenshot(d.get(), "login_dialog_soft_keyboard.png");
        Control<QCheckBox>(d.get(), CLoginDlg::kIdSoftKeyboard)->setChecked(false);
        QVERIFY(edit->isVisible());
        QVERIFY(!d->keyboard()->isVisible());
        QCOMPARE(d->size(), before);
        // Unchecking carries the text and caret back: length 6, cursor 3, bytes "129345".
        QCOMPARE(edit->GetTextLength(), 6);
        QCOMPARE(edit->cursorPosition(), 3);
        const SecureBuffer pin = edit->GetTextBytes();
        QCOMPARE(QByteArray(pin.chars(), int(pin.size())), QByteArray("129345"));
    }

    void triesLeftLine_data() {
        QTest::addColumn<int>("tries");
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("warning");
        // A plain count for 3; tries 1 and 0 get warning text with a colour style; -1 shows no
        // line.
        QTest::newRow("three") << 3 << "3 tries left" << false;
        QTest::newRow("last") << 1 << "Last try! A wrong PIN now locks the token" << true;
        QTest::newRow("none") << 0 << "No tries left: the PIN is locked" << true;
        QTest::newRow("unknown") << -1 << QString() << false;
    }
    void triesLeftLine() {
        QFETCH(int, tries);
        QFETCH(QString, text);
        QFETCH(bool, warning);
        auto d = Login(true, tries);
        Show(d.get());
        auto* line = Control<QLabel>(d.get(), kIdTriesLeft);
        QCOMPARE(line->isVisible(), !text.isEmpty());
        if (!text.isEmpty()) QCOMPARE(line->text(), text);
        // The warning is recognized by a "color" entry in the label's style sheet.
        QCOMPARE(line->styleSheet().contains("color"), warning);
    }

    void changePinOkRules_data() {
        QTest::addColumn<bool>("thread_mode");
        QTest::addColumn<QString>("first");
        QTest::addColumn<QString>("next");
        QTest::addColumn<QString>("confirm");
        QTest::addColumn<bool>("enabled");
        // In thread mode OK needs every field in range and equal new and confirm PINs; class mode
        // enables OK for equal-length new PINs even when they differ, but not for different
        // lengths.
        QTest::newRow("thread: all valid") << true << "123456"
                                           << "2468"
                                           << "2468" << true;
        QTest::newRow("thread: first short") << true << "123"
                                             << "2468"
                                             << "2468" << false;
        QTest::newRow("thread: new short") << true << "123456"
                                           << "246"
                                           << "246" << false;
        QTest::newRow("thread: differ") << true << "123456"
                                        << "2468"
                                        << "2469" << false;
        QTest::newRow("class: differ, same length") << false << "123456"
                                                    << "2468"
                                                    << "2469" << true;
        QTest::newRow("class: lengths differ") << false << "123456"
                                               << "2468"
                                               << "24689" << false;
        QTest::newRow("class: new short") << false << "123456"
                                          << "246"
                                          << "246" << false;
    }
    void changePinOkRules() {
        QFETCH(bool, thread_mode);
        QFETCH(QString, first);
        QFETCH(QString, next);
        QFETCH(QString, confirm);
        QFETCH(bool, enabled);
        auto d = Change(thread_mode);
        Show(d.get());
        Type(d.get(), CChangePinDlg::kIdFirstEdit, first);
        Type(d.get(), CChangePinDlg::kIdNewEdit, next);
        Type(d.get(), CChangePinDlg::kIdConfirmEdit, confirm);
        QCOMPARE(Control<QPushButton>(d.get(), 1)->isEnabled(), enabled);
    }

    void changePinMessages() {
        // A 3-character new PIN with the user wording.
        auto d = Change(false);
        Show(d.get());
        Type(d.get(), CChangePinDlg::kIdFirstEdit, "123456");
        // In class mode a 3-character new PIN gets the user-PIN limits message on accept and the
        // dialog stays open.
        Type(d.get(), CChangePinDlg::kIdNewEdit, "246");
        Type(d.get(), CChangePinDlg::kIdConfirmEdit, "246");
        d->accept();
        QVERIFY(d->isVisible());
        QCOMPARE(ui_.texts(), QStringList{"Please input 4 - 16 bytes user PIN"});

        // Equal lengths, different text: OK reports the mismatch and empties both.
        ui_ = ScriptedUserInterface();
        auto m = Change(false);
        Show(m.get());
        Type(m.get(), CChangePinDlg::kIdFirstEdit, "123456");
        Type(m.get(), CChangePinDlg::kIdNewEdit, "2468");
        Type(m.get(), CChangePinDlg::kIdConfirmEdit, "2469");
        // OK is enabled here (same lengths), and clicking it reports the mismatch, empties the new
        // and confirm edits and so disables OK again.
        Control<QPushButton>(m.get(), 1)->click();
        QVERIFY(m->isVisible());
        QCOMPARE(ui_.texts(), QStringList{"The new PINs are not identical. Please check"});
        QCOMPARE(Control<CSecEdit>(m.get(), CChangePinDlg::kIdNewEdit)->GetTextLength(), 0);
        QCOMPARE(Control<CSecEdit>(m.get(), CChangePinDlg::kIdConfirmEdit)->GetTextLength(), 0);
        QVERIFY(!Control<QPushButton>(m.get(), 1)->isEnabled());

        // The SO wording for unblock's first PIN.
        ui_ = ScriptedUserInterface();
        auto u = Change(false);
        // first_is_so switches the labels to the SO wording, and a 3-character first PIN gets the
        // SO-PIN limits message.
        u->first_is_so = true;
        Show(u.get());
        QCOMPARE(Control<QLabel>(u.get(), CChangePinDlg::kIdOldLabel)->text(), QString("SO PIN:"));
        QCOMPARE(Control<QLabel>(u.get(), CChangePinDlg::kIdNewLabel)->text(),
                 QString("New user PIN:"));
        Type(u.get(), CChangePinDlg::kIdFirstEdit, "123");
        Type(u.get(), CChangePinDlg::kIdNewEdit, "2468");
        Type(u.get(), CChangePinDlg::kIdConfirmEdit, "2468");
        u->accept();
        QCOMPARE(ui_.texts(), QStringList{"Please input 4 - 16 bytes SO PIN"});
    }

    void strengthIndicator_data() {
        QTest::addColumn<QString>("pin");
        QTest::addColumn<int>("shown");  // control id, 0 for none
        // Empty shows no indicator, digits only show Low, lowercase with digits Mid, and adding an
        // uppercase letter High.
        QTest::newRow("empty") << "" << 0;
        QTest::newRow("digits") << "123456" << int(CChangePinDlg::kIdLow);
        QTest::newRow("letters and digits") << "abcd1234" << int(CChangePinDlg::kIdMid);
        QTest::newRow("three classes") << "abcD1234" << int(CChangePinDlg::kIdHigh);
    }
    void strengthIndicator() {
        QFETCH(QString, pin);
        QFETCH(int, shown);
        auto d = Change(true);
        // The strength indicator only appears while check_intensity is on.
        d->check_intensity = true;
        Show(d.get());
        Type(d.get(), CChangePinDlg::kIdFirstEdit, "123456");
        Type(d.get(), CChangePinDlg::kIdNewEdit, pin);
        Type(d.get(), CChangePinDlg::kIdConfirmEdit, pin);
        // Exactly the control named by the row is visible, and none for the empty row.
        for (int id : {CChangePinDlg::kIdLow, CChangePinDlg::kIdMid, CChangePinDlg::kIdHigh}) {
            QCOMPARE(Control<CIntButton>(d.get(), id)->isVisible(), id == shown);
        }
        // Only the High row saves a screenshot, so the file shows the full indicator.
        if (shown == CChangePinDlg::kIdHigh) Screenshot(d.get(), "change_pin_dialog.png");
        // Switching the check off hides the indicator.
        Control<QCheckBox>(d.get(), CChangePinDlg::kIdCheckIntensity)->setChecked(false);
        for (int id : {CChangePinDlg::kIdLow, CChangePinDlg::kIdMid, CChangePinDlg::kIdHigh}) {
            // Turning the check box off hides all three indicator controls whatever the PIN.
            QVERIFY(!Control<CIntButton>(d.get(), id)->isVisible());
        }
    }

    void changePinSoftKeyboardCarriesEachField() {
        auto d = Change(true);
        Show(d.get());
        // Type leaves focus in the last edit it typed into, the new-PIN edit, which decides the
        // keyboard's target below.
        Type(d.get(), CChangePinDlg::kIdFirstEdit, "123456");
        Type(d.get(), CChangePinDlg::kIdNewEdit, "2468");
        Control<QCheckBox>(d.get(), CChangePinDlg::kIdSoftKeyboard)->setChecked(true);
        QVERIFY(d->keyboard()->isVisible());
        // The new-PIN edit had the focus: the keyboard types into its button.
        QCOMPARE(d->active_field(), int(CChangePinDlg::kIdNewButton));
        // The keyboard's target is the new-PIN button itself, not only an id.
        QCOMPARE(d->keyboard()->target(),
                 Control<CInputButton>(d.get(), CChangePinDlg::kIdNewButton));
        QCOMPARE(Control<CInputButton>(d.get(), CChangePinDlg::kIdFirstButton)->model().length(),
                 6);
        QCOMPARE(Control<CInputButton>(d.get(), CChangePinDlg::kIdNewButton)->model().length(), 4);
        // Unchecking copies each button's text back to its own edit: 6 characters in the first, 4
        // in the new.
        Control<QCheckBox>(d.get(), CChangePinDlg::kIdSoftKeyboard)->setChecked(false);
        QCOMPARE(Control<CSecEdit>(d.get(), CChangePinDlg::kIdFirstEdit)->GetTextLength(), 6);
        QCOMPARE(Control<CSecEdit>(d.get(), CChangePinDlg::kIdNewEdit)->GetTextLength(), 4);
    }
};

}  // namespace tarnel

// Creates the QApplication and runs every private slot, each data row separately.
QTEST_MAIN(tarnel::PinDialogsTest)
#include "pin_dialogs_test.moc"
