// A normal (interactive) start of the manager whose PKCS#11 library cannot be loaded: the message
// is shown, and the program ends with a non-zero exit code.
#include <QApplication>
#include <QDir>
#include <QFile>
#include <QPlainTextEdit>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include "app/message_dlg.h"
#include "app/token_manager_app.h"

namespace tarnel {

class ManagerStartTest : public QObject {
    Q_OBJECT

private slots:
    void failed_library_load_ends_with_a_non_zero_exit_code() {
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        // A private runtime folder for the single-instance lock, no installation registry.
        QVERIFY(QDir().mkpath(dir.filePath("run")));
        QFile::setPermissions(dir.filePath("run"),
                              QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        qputenv("XDG_RUNTIME_DIR", QFile::encodeName(dir.filePath("run")));
        qputenv("XDG_CONFIG_DIRS", QFile::encodeName(dir.filePath("xdg")));
        qputenv("TARNEL_INSTANCE_SUFFIX", "-start-test");

        // The message box is answered as soon as it shows (and every wait is bounded: a window
        // that opens instead is closed as well).
        QString message;
        int answered = 0;
        QTimer answer;
        connect(&answer, &QTimer::timeout, this, [&] {
            QWidget* modal = QApplication::activeModalWidget();
            if (!modal) return;
            if (auto* box = qobject_cast<CMessageDlg*>(modal)) {
                if (auto* text = box->findChild<QPlainTextEdit*>()) message = text->toPlainText();
            }
            ++answered;
            modal->close();
        });
        answer.start(20);
        const int code = CTokenManagerApp().Run(
            {"tarnel-pki-manager", "--module", dir.filePath("missing/libnothing.so")});
        answer.stop();

        QCOMPARE(answered, 1);
        QVERIFY2(message.contains("correctly before using the manager"), qPrintable(message));
        QVERIFY(code != 0);
    }
};

}  // namespace tarnel

QTEST_MAIN(tarnel::ManagerStartTest)
#include "manager_start_test.moc"
