// The main window's Change Token Name, Delete... (and the Delete key) and Initialize with the real
// dialogs, driven as a user would; OpenSC's pkcs11-tool and tarnel-softtoken then check the token.
#include <QApplication>
#include <QKeyEvent>
#include <QLineEdit>
#include <QProcess>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QTreeView>
#include <functional>

#include "admin/init_token_dlg.h"
#include "admin/rename_token_dlg.h"
#include "app/dialog_units.h"
#include "app/message_dlg.h"
#include "app/token_manager_dlg.h"
#include "secure_input/sec_edit.h"
#include "token/slot_monitor.h"
#include "token/user_interface.h"
#include "token/vendor_calls.h"

namespace tarnel {

class MainWindowAdminTest : public QObject {
    Q_OBJECT

private:
    // Paths to the control program and the module under test, set at the start of the test slot.
    // Objects uses module_.
    QString control_, module_;

    QString Run(const QString& program, const QStringList& args, int* code = nullptr) {
        QProcess p;
        p.start(program, args);
        // A null string means the program did not start or did not finish within 60 seconds; the
        // check at 715 relies on this. In that case *code is left unchanged.
        if (!p.waitForStarted(10000) || !p.waitForFinished(60000)) return QString();
        if (code) *code = p.exitCode();
        return QString::fromUtf8(p.readAllStandardOutput());
    }
    // Logs in with the PIN and lists the token's objects; the default is the demo token's user
    // PIN.
    QString Objects(const char* pin = "123456", int* code = nullptr) {
        return Run("pkcs11-tool", {"--module", module_, "--login", "--pin", pin, "-O"}, code);
    }
    static void Type(QWidget* edit, const QString& text) {
        edit->setFocus();
        for (QChar ch : text) {
            // Each character is sent as a key press that carries only text, so characters outside
            // ASCII in the new name reach the edit too.
            QKeyEvent press(QEvent::KeyPress, 0, Qt::NoModifier, QString(ch));
            QApplication::sendEvent(edit, &press);
        }
        QCoreApplication::processEvents();
    }
    // Runs `act` (which opens modal dialogs) while `answer` handles each modal widget in turn.
    static void WithDialogs(const std::function<void()>& act,
                            const std::function<bool(QWidget*)>& answer) {
        QTimer timer;
        // Polls every 30 ms for a modal widget. The timer is stopped while answer runs, so a
        // handler that opens another modal is not re-entered. A false answer closes the modal
        // unhandled.
        QObject::connect(&timer, &QTimer::timeout, [&] {
            if (QWidget* modal = QApplication::activeModalWidget()) {
                timer.stop();
                if (!answer(modal)) modal->close();
                timer.start(30);
            }
        });
        timer.start(30);
        // act blocks inside the dialogs' own event loops, and the timer fires inside them.
        act();
        timer.stop();
    }
    static void Screenshot(QWidget* widget, const char* name) {
        // Screenshots are taken only when TARNEL_SCREENSHOT_DIR is set.
        const QByteArray dir = qgetenv("TARNEL_SCREENSHOT_DIR");
        if (dir.isEmpty()) return;
        QCoreApplication::processEvents();
        widget->grab().save(QString::fromLocal8Bit(dir) + "/" + name, "PNG");
    }
    static QString MessageText(QWidget* box) {
        return FindControl<QWidget>(box, CMessageDlg::kTextId)->property("plainText").toString();
    }
    static QStandardItem* Child(QStandardItem* parent, const QString& text) {
        // Searches only the direct children of the item; a null parent gives null.
        for (int r = 0; parent && r < parent->rowCount(); ++r)
            if (parent->child(r)->text() == text) return parent->child(r);
        return nullptr;
    }
    static void LogIn(CTokenManagerDlg& window) {
        SlotEntry* entry = window.monitor()->FindEntry(1);
        QVERIFY(entry);
        CK_FUNCTION_LIST* f = window.module().functions;
        CK_SESSION_HANDLE s = entry->session.load();
        if (!s) {
            QCOMPARE(f->C_OpenSession(1, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &s),
                     CKR_OK);
            window.monitor()->SetSession(entry, s, 2);
        }
        QCOMPARE(LoginWithPin(f, s, CKU_USER, "123456"), CKR_OK);
        window.monitor()->MarkLoggedIn(entry, 0);
        // Refreshes the tree so the token's containers appear; they are shown only after login
        // under the policy below.
        window.RefreshTree(3, 1);
    }

private slots:
    void renameDeleteAndInitializeThroughTheWindow() {
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        // The control program and the module are expected next to the test executable.
        control_ = QCoreApplication::applicationDirPath() + "/tarnel-softtoken";
        module_ = QCoreApplication::applicationDirPath() + "/libTarnelMeridianPKCS11.so";
        if (!QFile::exists(control_) || !QFile::exists(module_)) QSKIP("no software token");
        if (Run("pkcs11-tool", {"--help"}).isNull()) QSKIP("pkcs11-tool is not installed");
        // These variables point the store, runtime and configuration folders into the temporary
        // folder. They are set before the demo token and the window exist, so both use them.
        qputenv("TARNEL_SOFTTOKEN_DIR", dir.filePath("store").toUtf8());
        qputenv("XDG_RUNTIME_DIR", dir.filePath("run").toUtf8());
        qputenv("XDG_CONFIG_DIRS", dir.filePath("xdg").toUtf8());
        int code = -1;
        Run(control_, {"demo", "--reader", "1"}, &code);
        QCOMPARE(code, 0);

        CTokenManagerDlg::Options options;
        options.load_policy = [](PolicySettings& p) {
            p.ApplyDefaults();
            p.displaySimple = true;  // containers in the tree once logged in
        };
        CTokenManagerDlg window(options);
        QVERIFY(window.Initialize());
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        LogIn(window);
        QStandardItem* token = window.tree()->FindTokenItem(1);
        QVERIFY(token);

        // Rename: the name typed into the dialog, then pkcs11-tool lists it.
        const QString name = QString::fromUtf8("B\xC3\xBCro Schl\xC3\xBCssel");
        // The token item must be selected before Rename acts on it.
        window.SelectItem(token);
        QStringList messages;
        WithDialogs([&] { FindControl<QPushButton>(&window, kIdRename)->click(); },
                    [&](QWidget* modal) {
                        auto* dlg = qobject_cast<CRenameTokenDlg*>(modal);
                        if (!dlg) return false;
                        // The old name is cleared so the typed text replaces it.
                        dlg->edit()->clear();
                        Type(dlg->edit(), name);
                        dlg->ok_button()->click();
                        return true;
                    });
        QCOMPARE(window.tree()->FindTokenItem(1)->text(), name);
        // Checked through a separate process as well, so the new label is in the store and not
        // only in the tree.
        QVERIFY2(Run("pkcs11-tool", {"--module", module_, "-L"}).contains("label        : " + name),
                 "pkcs11-tool does not list the new label");

        // Delete a container with the Delete key on the tree.
        token = window.tree()->FindTokenItem(1);
        // Looks the token item up again because the rename may have rebuilt the tree.
        QStandardItem* container = Child(token, "Alice Key Exchange");
        QVERIFY(container);
        window.SelectItem(container);
        QCoreApplication::processEvents();
        auto* tree = FindControl<QTreeView>(&window, kIdTree);
        WithDialogs(
            [&] {
                tree->setFocus();
                // Exercises the Delete key path rather than the Delete button.
                QTest::keyClick(tree, Qt::Key_Delete);
            },
            [&](QWidget* modal) {
                auto* box = qobject_cast<CMessageDlg*>(modal);
                if (!box) return false;
                messages << MessageText(box);
                Screenshot(box, "delete_container_question.png");
                box->done(kIdYes);
                return true;
            });
        QCOMPARE(messages.size(), 1);
        QVERIFY(messages[0].startsWith("Delete selected container and data within."));
        QVERIFY(!Child(window.tree()->FindTokenItem(1), "Alice Key Exchange"));
        const QString after_container = Objects();
        // The trailing newline separates the deleted "Alice Example" label from "Alice Example
        // (signing)", which must survive.
        QVERIFY(!after_container.contains("label:      Alice Example\n"));
        for (const char* kept : {"Alice Example (signing)", "Tarnel Demo Root CA",
                                 "Bob Expiring Soon", "Carol Expired", "Demo data"}) {
            QVERIFY2(after_container.contains(kept), kept);
        }

        // Delete all data of the token.
        window.SelectItem(window.tree()->FindTokenItem(1));
        messages.clear();
        // With the token item selected, Delete asks one question and then removes all of the
        // token's data.
        WithDialogs([&] { FindControl<QPushButton>(&window, kIdDelete)->click(); },
                    [&](QWidget* modal) {
                        auto* box = qobject_cast<CMessageDlg*>(modal);
                        if (!box) return false;
                        messages << MessageText(box);
                        box->done(kIdYes);
                        return true;
                    });
        QCOMPARE(messages.size(), 1);
        // No "Object" in the listing means no object is left on the token.
        QVERIFY(!Objects().contains("Object"));
        QCOMPARE(window.tree()->FindTokenItem(1)->rowCount(), 0);

        // Initialize with 3 user tries and a 5-minute time-out.
        window.TogglePanel();
        window.SelectItem(window.tree()->FindTokenItem(1));
        QCoreApplication::processEvents();
        messages.clear();
        // Makes the init dialog be filled only once; if it is active again after the questions,
        // returning false closes it.
        bool filled = false;
        WithDialogs([&] { FindControl<QPushButton>(&window, kIdInitialize)->click(); },
                    [&](QWidget* modal) {
                        if (auto* dlg = qobject_cast<CInitTokenDlg*>(modal)) {
                            if (filled) return false;
                            filled = true;
                            auto* name_edit = FindControl<QLineEdit>(dlg, CInitTokenDlg::kIdName);
                            name_edit->clear();
                            Type(name_edit, "Fresh");
                            const std::pair<int, const char*> pins[] = {
                                {CInitTokenDlg::kIdSoPin, "87654321"},
                                {CInitTokenDlg::kIdSoConfirm, "87654321"},
                                {CInitTokenDlg::kIdUserPin, "654321"},
                                {CInitTokenDlg::kIdUserConfirm, "654321"}};
                            for (const auto& [id, text] : pins) {
                                auto* edit = FindControl<CSecEdit>(dlg, id);
                                edit->setFocus();
                                // The PIN fields are CSecEdit widgets and are typed into with
                                // QTest::keyClicks instead of Type.
                                QTest::keyClicks(edit, text);
                            }
                            auto* tries =
                                FindControl<QLineEdit>(dlg, CInitTokenDlg::kIdUserAttempts);
                            // Selecting the text first makes the typed digit replace the default
                            // value.
                            tries->selectAll();
                            Type(tries, "3");
                            auto* timeout = FindControl<QLineEdit>(dlg, CInitTokenDlg::kIdTimeout);
                            timeout->selectAll();
                            Type(timeout, "5");
                            auto* ok = FindControl<QPushButton>(dlg, 1);
                            // A disabled OK means the dialog did not accept the input; closing it
                            // lets the checks below fail.
                            if (!ok->isEnabled()) return false;
                            // Later: the click opens the erase question, answered by this loop.
                            QTimer::singleShot(0, ok, &QPushButton::click);
                            return true;
                        }
                        auto* box = qobject_cast<CMessageDlg*>(modal);
                        if (!box) return false;
                        messages << MessageText(box);
                        // The first message is the erase question and gets Yes; the second is the
                        // result and gets OK.
                        box->done(messages.size() == 1 ? kIdYes : kIdOk);
                        return true;
                    });
        QVERIFY(filled);
        QCOMPARE(messages.size(), 2);
        QCOMPARE(messages[1], QString("Initializing Success!\nTo continue,Please login again"));
        QCOMPARE(window.tree()->FindTokenItem(1)->text(), QString("Fresh"));
        // Initialization ends the login, so the slot entry must no longer be marked logged in.
        QVERIFY(!window.monitor()->FindEntry(1)->logged_in.load());

        // The 5 minutes typed into the dialog, stored as 300000 ms.
        QVERIFY(Run(control_, {"list"}).contains("time-out 300000 ms"));
        Objects("123456", &code);
        QVERIFY2(code != 0, "the old user PIN still works");
        Objects("654321", &code);
        QCOMPARE(code, 0);
        // With 3 user tries, three wrong PINs lock the PIN, so the correct PIN is then refused.
        for (int i = 0; i < 3; ++i) Objects("000000", &code);
        Objects("654321", &code);
        QVERIFY2(code != 0, "three wrong PINs did not lock the user PIN");
        QVERIFY(Run(control_, {"list"}).contains("locked"));
    }
};

}  // namespace tarnel

// Creates the QApplication the widgets need and runs each private slot as a test.
QTEST_MAIN(tarnel::MainWindowAdminTest)
#include "main_window_admin_test.moc"
