// The main window's Change User PIN button with the real dialogs: keys are typed into the secure
// edits of the change-PIN dialog, and OpenSC's pkcs11-tool then logs in with the new PIN.
#include <QApplication>
#include <QProcess>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include "admin/change_pin_dlg.h"
#include "app/dialog_units.h"
#include "app/message_dlg.h"
#include "app/token_manager_dlg.h"
#include "token/user_interface.h"
#include "secure_input/sec_edit.h"

namespace tarnel {

class MainWindowPinTest : public QObject {
    Q_OBJECT

private slots:
    void changeUserPinThroughTheDialog() {
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const QString control = QCoreApplication::applicationDirPath() + "/tarnel-softtoken";
        const QString module =
            QCoreApplication::applicationDirPath() + "/libTarnelMeridianPKCS11.so";
        if (!QFile::exists(control) || !QFile::exists(module)) QSKIP("no software token");
        qputenv("TARNEL_SOFTTOKEN_DIR", dir.filePath("store").toUtf8());
        qputenv("XDG_RUNTIME_DIR", dir.filePath("run").toUtf8());
        qputenv("XDG_CONFIG_DIRS", dir.filePath("xdg").toUtf8());
        QProcess demo;
        demo.start(control, {"demo", "--reader", "1"});
        QVERIFY(demo.waitForFinished(60000) && demo.exitCode() == 0);

        CTokenManagerDlg::Options options;
        options.load_policy = [](PolicySettings& p) { p.ApplyDefaults(); };
        CTokenManagerDlg window(options);
        QVERIFY(window.Initialize());
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));

        // Answers the dialogs as a user would, on the GUI thread.
        QStringList messages;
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
                QCoreApplication::processEvents();
                auto* ok = FindControl<QPushButton>(dlg, 1);
                QVERIFY(ok->isEnabled());
                ok->click();
            } else if (auto* box = qobject_cast<CMessageDlg*>(modal)) {
                messages << FindControl<QWidget>(box, CMessageDlg::kTextId)
                                ->property("plainText")
                                .toString();
                box->done(kIdOk);
            }
        });
        answer.start(50);
        FindControl<QPushButton>(&window, kIdChangeUserPin)->click();
        answer.stop();

        QVERIFY(typed);
        QCOMPARE(messages, QStringList{"Changing user PIN Succeeded!"});
        QVERIFY(window.monitor()->FindEntry(1)->logged_in.load());

        QProcess tool;
        tool.start("pkcs11-tool", {"--module", module, "--login", "--pin", "24681357", "-O"});
        if (!tool.waitForStarted(10000)) QSKIP("pkcs11-tool is not installed");
        QVERIFY(tool.waitForFinished(60000));
        QVERIFY2(tool.readAllStandardOutput().contains("Private Key Object"),
                 "the new PIN does not list the private keys");
    }
};

}  // namespace tarnel

QTEST_MAIN(tarnel::MainWindowPinTest)
#include "main_window_pin_test.moc"
