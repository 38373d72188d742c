// The main window's Login, Change User PIN and Unblock buttons with the real dialogs: keys are
// typed into the secure edits of the PIN dialogs, message boxes are answered, and OpenSC's
// pkcs11-tool then checks the token (locked user PIN, login with the new PIN).
#include <QApplication>
#include <QElapsedTimer>
#include <QLabel>
#include <QProcess>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QToolButton>
#include <functional>
#include <utility>

#include "admin/change_pin_dlg.h"
#include "admin/login_dlg.h"
#include "admin/tries_left_label.h"
#include "app/dialog_units.h"
#include "app/message_dlg.h"
#include "app/token_manager_dlg.h"
#include "secure_input/sec_edit.h"
#include "token/user_interface.h"

namespace tarnel {

// Qt Test case class: QTEST_MAIN at the end runs each private slot as one test against a real
// CTokenManagerDlg and a software token kept in a temporary directory, so the dialogs, the token
// and pkcs11-tool all see the same store.
class MainWindowPinTest : public QObject {
    Q_OBJECT

private:
    // Set by lockByWrongLoginsAndUnblockThroughTheDialogs before its first Tool call; Tool passes
    // it to pkcs11-tool as --module, so Tool is only meaningful after that assignment (the first
    // test keeps its own local path instead).
    QString module_;

    // pkcs11-tool's standard output; a null string when it could not be run to its end.
    QString Tool(const QStringList& args) {
        QProcess tool;
        tool.start("pkcs11-tool", QStringList{"--module", module_} + args);
        if (!tool.waitForStarted(10000) || !tool.waitForFinished(60000)) return QString();
        return QString::fromUtf8(tool.readAllStandardOutput());
    }

    static void TypeInto(QWidget* dialog, int id, const char* text) {
        // A failed QVERIFY returns only from this helper, so the caller goes on and its own later
        // checks (such as OK being enabled) fail instead.
        auto* edit = FindControl<CSecEdit>(dialog, id);
        QVERIFY(edit);
        // Focus is given first, as it would be when a user clicks into the field before typing.
        edit->setFocus();
        QTest::keyClicks(edit, text);
    }

    // Clicks `button` (its operation runs modal dialogs) and answers each dialog once as a user
    // would, on the GUI thread: the PIN dialogs through `answer`, message boxes are recorded in
    // `messages` and answered with OK, or No to a question. A dialog still open after 30 s is
    // closed, so a dialog that does not end fails the test instead of hanging it.
    static void ClickAndAnswer(QAbstractButton* button, const std::function<void(QDialog*)>& answer,
                               QStringList& messages, bool& timed_out) {
        // Started before the click, so the 30 s limit counts from the start of the whole
        // operation, not per dialog.
        QElapsedTimer clock;
        clock.start();
        // Fires every 50 ms inside the nested event loop of whichever modal dialog the button's
        // operation has opened; click() only returns once the operation and all its dialogs are
        // over.
        QTimer timer;
        QObject::connect(&timer, &QTimer::timeout, [&] {
            auto* modal = qobject_cast<QDialog*>(QApplication::activeModalWidget());
            // Between two dialogs no modal widget is active, and the tick does nothing.
            if (!modal) return;
            if (clock.elapsed() > 30000) {
                timed_out = true;
                // Rejecting ends the nested loop so click() can return; timed_out then makes the
                // test fail rather than hang.
                modal->reject();
                return;
            }
            // The mark is set on each dialog object, so a dialog still closing on a later tick is
            // not answered twice, while the next dialog starts without the mark.
            if (modal->property("answered").toBool()) return;
            if (auto* box = qobject_cast<CMessageDlg*>(modal)) {
                box->setProperty("answered", true);
                messages << FindControl<QWidget>(box, CMessageDlg::kTextId)
                                ->property("plainText")
                                .toString();
                // For a yes/no question control 2 is clicked (No), for any other box control 1
                // (OK), so a wrong login is never retried here.
                FindControl<QPushButton>(box, box->yes_no() ? 2 : 1)->click();
            } else if (qobject_cast<CLoginDlg*>(modal) || qobject_cast<CChangePinDlg*>(modal)) {
                modal->setProperty("answered", true);
                // The dialog has to be the active window before keys are typed into it; if
                // activation fails the QVERIFY leaves it unanswered until the 30 s limit rejects
                // it.
                modal->activateWindow();
                QVERIFY(QTest::qWaitForWindowActive(modal));
                answer(modal);
            }
        });
        timer.start(50);
        button->click();
        // The timer lives on this stack frame and has to stop before returning, because its lambda
        // captures references to the locals and arguments.
        timer.stop();
    }

private slots:
    // Changes the user PIN from 123456 to 24681357 through the real dialog, then checks the
    // window's slot state and a separate pkcs11-tool login with the new PIN.
    void changeUserPinThroughTheDialog() {
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const QString control = QCoreApplication::applicationDirPath() + "/tarnel-softtoken";
        const QString module =
            QCoreApplication::applicationDirPath() + "/libTarnelMeridianPKCS11.so";
        // Both the control program and the module have to sit beside the test binary, otherwise
        // the test is skipped rather than failed.
        if (!QFile::exists(control) || !QFile::exists(module)) QSKIP("no software token");
        // Set before the demo token is created so the child process inherits them and every run
        // starts with an empty store in the temporary directory.
        qputenv("TARNEL_SOFTTOKEN_DIR", dir.filePath("store").toUtf8());
        qputenv("XDG_RUNTIME_DIR", dir.filePath("run").toUtf8());
        qputenv("XDG_CONFIG_DIRS", dir.filePath("xdg").toUtf8());
        QProcess demo;
        // The demo token goes into reader 1, which is why the slot entry is later looked up with
        // FindEntry(1).
        demo.start(control, {"demo", "--reader", "1"});
        QVERIFY(demo.waitForFinished(60000) && demo.exitCode() == 0);

        CTokenManagerDlg::Options options;
        // The window gets its policy from ApplyDefaults only.
        options.load_policy = [](PolicySettings& p) { p.ApplyDefaults(); };
        CTokenManagerDlg window(options);
        QVERIFY(window.Initialize());
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));

        // Answers the dialogs as a user would, on the GUI thread.
        QStringList messages;
        // Makes sure the change dialog is answered only once; a second CChangePinDlg would stay
        // open.
        bool typed = false;
        QTimer answer;
        QObject::connect(&answer, &QTimer::timeout, [&] {
            QWidget* modal = QApplication::activeModalWidget();
            if (auto* dlg = qobject_cast<CChangePinDlg*>(modal); dlg && !typed) {
                typed = true;
                dlg->activateWindow();
                QVERIFY(QTest::qWaitForWindowActive(dlg));
                const std::pair<int, const char*> keys[] = {
                    {CChangePinDlg::kIdFirstEdit, "123456"},
                    {CChangePinDlg::kIdNewEdit, "24681357"},
                    {CChangePinDlg::kIdConfirmEdit, "24681357"}};
                for (const auto& [id, text] : keys) {
                    auto* edit = FindControl<CSecEdit>(dlg, id);
                    edit->setFocus();
                    QTest::keyClicks(edit, text);
                }
                // Lets the edits' posted change notifications reach the dialog so OK's enabled
                // state matches the typed text.
                QCoreApplication::processEvents();
                auto* ok = FindControl<QPushButton>(dlg, 1);
                QVERIFY(ok->isEnabled());
                ok->click();
            } else if (auto* box = qobject_cast<CMessageDlg*>(modal)) {
                messages << FindControl<QWidget>(box, CMessageDlg::kTextId)
                                ->property("plainText")
                                .toString();
                // The message box is closed directly with kIdOk, so it is recorded but not
                // clicked.
                box->done(kIdOk);
            }
        });
        answer.start(50);
        FindControl<QPushButton>(&window, kIdChangeUserPin)->click();
        answer.stop();

        QVERIFY(typed);
        QCOMPARE(messages, QStringList{"Changing user PIN Succeeded!"});
        // A successful change leaves the window's slot entry logged in.
        QVERIFY(window.monitor()->FindEntry(1)->logged_in.load());

        QProcess tool;
        // -O lists objects after logging in; private key objects only show up once the login with
        // the new PIN has worked.
        tool.start("pkcs11-tool", {"--module", module, "--login", "--pin", "24681357", "-O"});
        // A tool that cannot be started skips the test, while a tool that starts but takes longer
        // than 60 s fails it.
        if (!tool.waitForStarted(10000)) QSKIP("pkcs11-tool is not installed");
        QVERIFY(tool.waitForFinished(60000));
        QVERIFY2(tool.readAllStandardOutput().contains("Private Key Object"),
                 "the new PIN does not list the private keys");
    }

    // Three logins with a wrong user PIN lock it (the questions of each wrong PIN answered with
    // No), then Unblock on the administrator panel sets a new user PIN with the SO PIN.
    void lockByWrongLoginsAndUnblockThroughTheDialogs() {
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const QString control = QCoreApplication::applicationDirPath() + "/tarnel-softtoken";
        module_ = QCoreApplication::applicationDirPath() + "/libTarnelMeridianPKCS11.so";
        if (!QFile::exists(control) || !QFile::exists(module_)) QSKIP("no software token");
        // A --help run is only there to detect pkcs11-tool, which this test needs for its flag
        // checks.
        if (Tool({"--help"}).isNull()) QSKIP("pkcs11-tool is not installed");
        qputenv("TARNEL_SOFTTOKEN_DIR", dir.filePath("store").toUtf8());
        qputenv("XDG_RUNTIME_DIR", dir.filePath("run").toUtf8());
        qputenv("XDG_CONFIG_DIRS", dir.filePath("xdg").toUtf8());
        QProcess demo;
        demo.start(control, {"demo", "--reader", "1"});
        QVERIFY(demo.waitForFinished(60000) && demo.exitCode() == 0);
        // The demo command's trimmed standard output is taken as the token serial that the set
        // command below needs.
        const QString serial = QString::fromUtf8(demo.readAllStandardOutput()).trimmed();
        // Three user PIN tries, so that three wrong PINs lock it.
        QProcess tries;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        // The control tool gets the SO PIN through its environment; the same 12345678 is typed as
        // the SO PIN in the unblock dialog.
        env.insert("TARNEL_SO_PIN", "12345678");
        tries.setProcessEnvironment(env);
        // With three tries, the third wrong login in the loop locks the user PIN.
        tries.start(control, {"set", serial, "--user-tries", "3"});
        QVERIFY(tries.waitForFinished(60000));
        QVERIFY2(tries.exitCode() == 0, tries.readAllStandardError().constData());

        CTokenManagerDlg::Options options;
        options.load_policy = [](PolicySettings& p) { p.ApplyDefaults(); };
        CTokenManagerDlg window(options);
        QVERIFY(window.Initialize());
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));

        QStringList tries_shown;
        QStringList messages;
        bool timed_out = false;
        const auto wrong_pin = [&](QDialog* dlg) {
            QVERIFY(qobject_cast<CLoginDlg*>(dlg));
            // The tries-left line is read before typing, so the three logins record 3, 2 and then
            // the last-try warning.
            tries_shown << FindControl<QLabel>(dlg, kIdTriesLeft)->text();
            TypeInto(dlg, CLoginDlg::kIdEdit, "654321");
            QCoreApplication::processEvents();
            auto* ok = FindControl<QPushButton>(dlg, 1);
            QVERIFY(ok->isEnabled());
            ok->click();
        };
        auto* login = FindControl<QPushButton>(&window, kIdLogin);
        // A timeout stops the loop, so no further logins are attempted behind a dialog that did
        // not end.
        for (int i = 0; i < 3 && !timed_out; ++i) {
            ClickAndAnswer(login, wrong_pin, messages, timed_out);
        }
        QVERIFY(!timed_out);
        const QStringList expected_tries{"3 tries left", "2 tries left",
                                         "Last try! A wrong PIN now locks the token"};
        QCOMPARE(tries_shown, expected_tries);
        // The first two wrong logins ask a question (answered No), and the third only informs that
        // the user PIN is now locked.
        const QStringList expected_login{
            "Incorrect user PIN\nTry again? You now have 2 Chances",
            "Incorrect user PIN\nNow it's the last chance to try.\nIf the user PIN is still "
            "incorrect, the token will be locked",
            "User has been locked"};
        QCOMPARE(messages, expected_login);
        QVERIFY(!window.monitor()->FindEntry(1)->logged_in.load());
        // pkcs11-tool -T prints the token flags, so the lock is confirmed from outside the window
        // too.
        QVERIFY2(Tool({"-T"}).contains("user PIN locked"), "the user PIN is not locked");

        // The administrator panel holds Unblock.
        FindControl<QToolButton>(&window, kIdPanelToggle)->click();
        auto* unblock = FindControl<QPushButton>(&window, kIdUnblock);
        // Unblock has to be shown and enabled once the panel is open, or the click would do
        // nothing.
        QVERIFY(unblock->isVisible() && unblock->isEnabled());
        QStringList labels;
        // Cleared so that the comparison below only sees the messages of the unblock operation.
        messages.clear();
        ClickAndAnswer(
            unblock,
            [&](QDialog* dlg) {
                QVERIFY(qobject_cast<CChangePinDlg*>(dlg));
                // Labels are recorded to show that the dialog asks for the SO PIN first and then
                // for the new user PIN.
                labels << FindControl<QLabel>(dlg, CChangePinDlg::kIdOldLabel)->text()
                       << FindControl<QLabel>(dlg, CChangePinDlg::kIdNewLabel)->text();
                const std::pair<int, const char*> keys[] = {
                    {CChangePinDlg::kIdFirstEdit, "12345678"},
                    {CChangePinDlg::kIdNewEdit, "13572468"},
                    {CChangePinDlg::kIdConfirmEdit, "13572468"}};
                for (const auto& [id, text] : keys) TypeInto(dlg, id, text);
                QCoreApplication::processEvents();
                auto* ok = FindControl<QPushButton>(dlg, 1);
                QVERIFY(ok->isEnabled());
                ok->click();
            },
            messages, timed_out);
        QVERIFY(!timed_out);
        QCOMPARE(labels, (QStringList{"SO PIN:", "New user PIN:"}));
        QCOMPARE(messages, QStringList{"Unlocking Succeeded!\nTo continue,Please login again"});

        // After unblocking, the token is initialized and the user PIN is no longer locked.
        const QString flags = Tool({"-T"});
        QVERIFY2(flags.contains("PIN initialized") && !flags.contains("user PIN locked"),
                 qPrintable(flags));
        QVERIFY2(Tool({"--login", "--pin", "13572468", "-O"}).contains("Private Key Object"),
                 "the new PIN does not list the private keys");
    }
};

}  // namespace tarnel

// Creates the QApplication and runs every private slot of the class in order.
QTEST_MAIN(tarnel::MainWindowPinTest)
#include "main_window_pin_test.moc"
