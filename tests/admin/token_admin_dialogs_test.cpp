// The rename and initialization dialogs offscreen: the name kept within 32 bytes while typing,
// the OK rules, the messages on OK, the fields a standard module cannot take; screenshots of each
// dialog when TARNEL_SCREENSHOT_DIR is set.
#include <QApplication>
#include <QCheckBox>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>

#include "admin/init_token_dlg.h"
#include "admin/rename_token_dlg.h"
#include "app/dialog_units.h"
#include "secure_input/sec_edit.h"
#include "tests/app/scripted_user_interface.h"

namespace tarnel {

// Offscreen QtTest cases for the rename and initialization dialogs, each run against a scripted
// user interface that records messages and gives queued answers.
class TokenAdminDialogsTest : public QObject {
    Q_OBJECT

private:
    // Reset by init() before every test, so queued answers and recorded texts never carry over
    // from one test to the next.
    ScriptedUserInterface ui_;

    // Does nothing unless TARNEL_SCREENSHOT_DIR is set; pending events are processed first so the
    // grab shows the painted dialog, and the PNG is saved there under the given name.
    static void Screenshot(QWidget* dialog, const char* name) {
        const QByteArray dir = qgetenv("TARNEL_SCREENSHOT_DIR");
        if (dir.isEmpty()) return;
        QCoreApplication::processEvents();
        QVERIFY(dialog->grab().save(QString::fromLocal8Bit(dir) + "/" + name, "PNG"));
    }
    // Key presses carrying each character as text (QTest::keyClicks takes ASCII only).
    static void Type(QWidget* edit, const QString& text) {
        edit->setFocus();
        for (QChar ch : text) {
            // Key code 0 with the character as the event text lets non-ASCII characters such as é
            // or the euro sign reach the edit's input handling; each press is followed by its
            // release.
            QKeyEvent press(QEvent::KeyPress, 0, Qt::NoModifier, QString(ch));
            QApplication::sendEvent(edit, &press);
            QKeyEvent release(QEvent::KeyRelease, 0, Qt::NoModifier, QString(ch));
            QApplication::sendEvent(edit, &release);
        }
    }
    // Builds and shows an initialization dialog with a fixed title, name and a timeout of 5,
    // returning nullptr if the window is never exposed, which callers check with QVERIFY(d);
    // standard turns on the standard-module layout and show_timeout false shows the global key in
    // place of the timeout.
    std::unique_ptr<CInitTokenDlg> Init(bool standard = false, bool show_timeout = true) {
        auto d = std::make_unique<CInitTokenDlg>(ui_);
        d->title = "Tarnel PKI Manager - Admin Version";
        d->name = "TARNEL MERIDIAN";
        d->timeout = 5;
        d->standard_module = standard;
        d->show_timeout = show_timeout;
        d->show();
        if (!QTest::qWaitForWindowExposed(d.get())) return nullptr;
        return d;
    }
    // Types into the four secure PIN fields found by id, in the order SO PIN, SO confirm, user
    // PIN, user confirm.
    static void FillPins(CInitTokenDlg* d, const char* so, const char* so2, const char* user,
                         const char* user2) {
        Type(FindControl<CSecEdit>(d, CInitTokenDlg::kIdSoPin), so);
        Type(FindControl<CSecEdit>(d, CInitTokenDlg::kIdSoConfirm), so2);
        Type(FindControl<CSecEdit>(d, CInitTokenDlg::kIdUserPin), user);
        Type(FindControl<CSecEdit>(d, CInitTokenDlg::kIdUserConfirm), user2);
        // The secure edits report their changes through the event loop.
        QCoreApplication::processEvents();
    }

private slots:
    // QtTest calls init() before each test function.
    void init() { ui_ = ScriptedUserInterface(); }

    void renameKeepsTheNameWithin32Bytes() {
        CRenameTokenDlg d(ui_);
        d.title = "Tarnel PKI Manager - Admin Version";
        d.prompt = "Change name of TARNEL MERIDIAN";
        d.name = "TARNEL MERIDIAN";
        // The limit is counted in UTF-8 bytes, not characters, so é counts as 2 and the euro sign
        // as 3.
        d.max_length = 32;
        d.show();
        QVERIFY(QTest::qWaitForWindowExposed(&d));
        // The prompt label gets the rule about blanks added after an empty line.
        QCOMPARE(FindControl<QLabel>(&d, CRenameTokenDlg::kIdPrompt)->text(),
                 QString("Change name of TARNEL MERIDIAN\n\n(Not full blanks or end with blank)"));
        QLineEdit* edit = d.edit();
        QCOMPARE(edit->text(), QString("TARNEL MERIDIAN"));
        Screenshot(&d, "rename_token_dialog.png");
        edit->clear();
        // 16 two-byte characters fill the 32 bytes; the 17th is refused, the caret stays at 16.
        Type(edit, QString(17, QChar(0xE9)));
        QCOMPARE(edit->text(), QString(16, QChar(0xE9)));
        QCOMPARE(edit->cursorPosition(), 16);
        QVERIFY(d.ok_button()->isEnabled());
        edit->clear();
        Type(edit, QString(31, 'a') + QChar(0x20AC));  // 31 + 3 bytes: the euro does not fit
        QCOMPARE(edit->text(), QString(31, 'a'));
        // After clearing, the empty name disables OK.
        edit->clear();
        QVERIFY(!d.ok_button()->isEnabled());
        Type(edit, "Office ");
        QVERIFY(!d.ok_button()->isEnabled());  // ends with a blank
        Type(edit, "Key");
        QVERIFY(d.ok_button()->isEnabled());
        // Clicking OK accepts the dialog and copies the edit text into d.name.
        d.ok_button()->click();
        QCOMPARE(d.result(), int(QDialog::Accepted));
        QCOMPARE(d.name, QString("Office Key"));
    }

    // Calling accept directly gets past the disabled OK button; a name of blanks only brings up
    // the message and the dialog stays open.
    void renameRefusesBlanksOnly() {
        CRenameTokenDlg d(ui_);
        d.name = "   ";
        d.max_length = 32;
        d.show();
        QVERIFY(QTest::qWaitForWindowExposed(&d));
        d.accept();  // as Enter does, whatever the button's state
        QCOMPARE(ui_.texts(), QStringList{"Please input VISIBLE characters"});
        QVERIFY(d.isVisible());
    }

    // Rows cover the limits that enable OK: a name of 1 to 32 UTF-8 bytes that does not end in a
    // blank, attempt counts from 0 to 10, and a timeout from 0 to 600 minutes that is not empty;
    // values are strings because they go into line edits.
    void initOkRules_data() {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("so_tries");
        QTest::addColumn<QString>("user_tries");
        QTest::addColumn<QString>("timeout");
        QTest::addColumn<bool>("ok");
        QTest::newRow("valid") << "Office"
                               << "10"
                               << "3"
                               << "5" << true;
        QTest::newRow("zero attempts and no time-out") << "Office"
                                                       << "0"
                                                       << "0"
                                                       << "0" << true;
        // 16 é make exactly 32 bytes and are accepted; one more ASCII letter makes 33 and is
        // refused.
        QTest::newRow("32 bytes") << QString(16, QChar(0xE9)) << "10"
                                  << "10"
                                  << "5" << true;
        QTest::newRow("33 bytes") << QString(16, QChar(0xE9)) + "a"
                                  << "10"
                                  << "10"
                                  << "5" << false;
        QTest::newRow("ends with a blank") << "Office "
                                           << "10"
                                           << "10"
                                           << "5" << false;
        QTest::newRow("empty name") << ""
                                    << "10"
                                    << "10"
                                    << "5" << false;
        QTest::newRow("11 attempts") << "Office"
                                     << "11"
                                     << "10"
                                     << "5" << false;
        QTest::newRow("601 minutes") << "Office"
                                     << "10"
                                     << "10"
                                     << "601" << false;
        QTest::newRow("empty time-out") << "Office"
                                        << "10"
                                        << "10"
                                        << "" << false;
    }
    // Valid, matching PINs are filled first, so only the row's name, attempts and timeout decide
    // the state of the button with id 1.
    void initOkRules() {
        QFETCH(QString, name);
        QFETCH(QString, so_tries);
        QFETCH(QString, user_tries);
        QFETCH(QString, timeout);
        QFETCH(bool, ok);
        auto d = Init();
        QVERIFY(d);
        FillPins(d.get(), "87654321", "87654321", "654321", "654321");
        FindControl<QLineEdit>(d.get(), CInitTokenDlg::kIdName)->setText(name);
        FindControl<QLineEdit>(d.get(), CInitTokenDlg::kIdSoAttempts)->setText(so_tries);
        FindControl<QLineEdit>(d.get(), CInitTokenDlg::kIdUserAttempts)->setText(user_tries);
        FindControl<QLineEdit>(d.get(), CInitTokenDlg::kIdTimeout)->setText(timeout);
        QCOMPARE(FindControl<QPushButton>(d.get(), 1)->isEnabled(), ok);
    }

    // The first accept gets No and the dialog stays open; the second gets Yes and the dialog is
    // accepted. Both confirmations are recorded, and the second one's text is checked.
    void initAsksBeforeErasing() {
        auto d = Init();
        QVERIFY(d);
        FillPins(d.get(), "87654321", "87654321", "654321", "654321");
        FindControl<QLineEdit>(d.get(), CInitTokenDlg::kIdUserAttempts)->setText("3");
        Screenshot(d.get(), "init_token_dialog.png");
        ui_.answers = {kIdNo, kIdYes};
        d->accept();
        QVERIFY(d->isVisible());  // No: the dialog stays
        d->accept();
        QCOMPARE(d->result(), int(QDialog::Accepted));
        QCOMPARE(ui_.texts().size(), 2);
        QCOMPARE(ui_.texts()[1],
                 QString("Initialize the selected token\r\nAll data in the token will be cleared "
                         ",including contentcontainers, certificates and keys\r\nContinue?"));
        // The secure PINs are read back through chars and size and compared as bytes.
        QCOMPARE(QByteArray(d->so_pin().chars(), int(d->so_pin().size())), QByteArray("87654321"));
        QCOMPARE(QByteArray(d->user_pin().chars(), int(d->user_pin().size())),
                 QByteArray("654321"));
        // The user attempts come from the field, the timeout of 5 comes from Init, and the global
        // key is empty because its check box was never ticked.
        QCOMPARE(d->user_attempts, 3);
        QCOMPARE(d->timeout, 5);
        QVERIFY(d->global_key().empty());
    }

    void initMismatchedPins() {
        auto d = Init();
        QVERIFY(d);
        // SO PINs that differ in the last digit give the SO mismatch message and clear both SO
        // fields.
        FillPins(d.get(), "87654321", "87654322", "654321", "654321");
        d->accept();
        QCOMPARE(ui_.texts(), QStringList{"The SO PINs are not identical. Please check."});
        QCOMPARE(FindControl<CSecEdit>(d.get(), CInitTokenDlg::kIdSoPin)->GetTextLength(), 0);
        QCOMPARE(FindControl<CSecEdit>(d.get(), CInitTokenDlg::kIdSoConfirm)->GetTextLength(), 0);
        FillPins(d.get(), "87654321", "87654321", "", "");
        // Only the confirm field gets a user PIN, so the user PINs differ.
        Type(FindControl<CSecEdit>(d.get(), CInitTokenDlg::kIdUserConfirm), "0");
        d->accept();
        QCOMPARE(ui_.texts().last(), QString("The user PINs are not identical. Please check."));
        // A third accept with nothing retyped gets the missing-parameters message instead, and the
        // dialog still stays open.
        d->accept();
        QCOMPARE(ui_.texts().last(), QString("Please make sure all parameters have been set"));
        QVERIFY(d->isVisible());
    }

    // With show_timeout false, the timeout field is hidden and the global key check box is shown;
    // the key edit stays read-only until the box is ticked, and the typed key comes back from
    // global_key() after a Yes.
    void initGlobalKeyInsteadOfTimeout() {
        auto d = Init(false, false);
        QVERIFY(d);
        QVERIFY(!FindControl<QWidget>(d.get(), CInitTokenDlg::kIdTimeout)->isVisible());
        auto* check = FindControl<QCheckBox>(d.get(), CInitTokenDlg::kIdGlobalKeyCheck);
        auto* key = FindControl<CSecEdit>(d.get(), CInitTokenDlg::kIdGlobalKey);
        QVERIFY(check->isVisible());
        QVERIFY(key->isReadOnly());
        check->setChecked(true);
        QVERIFY(!key->isReadOnly());
        Type(key, "s3cret");
        FillPins(d.get(), "87654321", "87654321", "654321", "654321");
        ui_.answers = {kIdYes};
        d->accept();
        QCOMPARE(d->result(), int(QDialog::Accepted));
        QCOMPARE(QByteArray(d->global_key().chars(), int(d->global_key().size())),
                 QByteArray("s3cret"));
    }

    void initHintFollowsTheFocus() {
        auto d = Init();
        QVERIFY(d);
        d->activateWindow();
        // Focus-driven hints need an active window, which some platforms, offscreen ones among
        // them, do not give, so the test skips there.
        if (!QTest::qWaitForWindowActive(d.get())) QSKIP("the platform gives no window focus");
        auto* hint = FindControl<QLabel>(d.get(), CInitTokenDlg::kIdHint);
        const std::pair<int, const char*> hints[] = {
            {CInitTokenDlg::kIdName, "Usb Token Name Do NOT end with blank"},
            {CInitTokenDlg::kIdUserPin, "Pin length(4 - 16 bytes)"},
            {CInitTokenDlg::kIdSoAttempts, "(0 - 10)"},
            {CInitTokenDlg::kIdTimeout, "no more than 600 minutes;0 as no timeout"}};
        for (const auto& [id, text] : hints) {
            FindControl<QWidget>(d.get(), id)->setFocus();
            // Processing events delivers the focus change before the hint text is read.
            QCoreApplication::processEvents();
            QCOMPARE(hint->text(), QString(text));
        }
    }

    // On a standard module, the attempt and timeout fields are disabled and a note about attempt
    // counts is shown; OK is enabled with the PINs alone, since Init already supplies a name.
    void initOnAStandardModule() {
        auto d = Init(true);
        QVERIFY(d);
        for (int id : {int(CInitTokenDlg::kIdSoAttempts), int(CInitTokenDlg::kIdUserAttempts),
                       int(CInitTokenDlg::kIdTimeout)}) {
            QVERIFY(!FindControl<QWidget>(d.get(), id)->isEnabled());
        }
        auto* note = FindControl<QLabel>(d.get(), CInitTokenDlg::kIdStandardNote);
        QVERIFY(note->isVisible());
        QVERIFY(note->text().contains("attempt counts"));
        FillPins(d.get(), "87654321", "87654321", "654321", "654321");
        QVERIFY(FindControl<QPushButton>(d.get(), 1)->isEnabled());
        Screenshot(d.get(), "init_token_dialog_standard_module.png");
    }
};

}  // namespace tarnel

// QTEST_MAIN builds main around this class; the moc include is needed because the Q_OBJECT class
// is declared in this .cpp file.
QTEST_MAIN(tarnel::TokenAdminDialogsTest)
#include "token_admin_dialogs_test.moc"
