// The manager as a program: one instance per session, the close request, --list and
// --screenshot on the software token, a start on SoftHSM2 through --module, and modules that
// must not hold up the start or the exit (a FIFO named as the module, a wait ignoring C_Finalize).
#include <sys/stat.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <optional>

#include "app/instance_names.h"
#include "token/product_profile.h"

namespace tarnel {

// Runs the built manager as a child process. The temporary folder holds the software token's
// store, the runtime folder, the configuration and data folders, and every file the tests write,
// and it lasts for the whole run. Each test copies env_ before it adds or removes variables, so
// its changes never reach the other tests.
class ManagerProcessTest : public QObject {
    Q_OBJECT

private:
    QTemporaryDir dir_;
    QString bin_;
    QProcessEnvironment env_;

    // bin_ is the test program's own folder, so the manager is expected to be built beside it.
    QString Manager() const { return bin_ + "/tarnel-pki-manager"; }

    // Runs a program to its end; its standard output, or none when it did not end normally.
    std::optional<QString> Run(const QString& program, const QStringList& args,
                               const QProcessEnvironment& env, int* exit_code = nullptr) {
        // A local QProcess is used so that nothing is left over from an earlier call; only
        // standard output is read, and standard error is dropped.
        QProcess p;
        p.setProcessEnvironment(env);
        p.start(program, args);
        // After 60 s the child is killed, and the second wait collects it so that the QProcess is
        // not destroyed while the child still runs.
        if (!p.waitForFinished(60000)) {
            p.kill();
            p.waitForFinished();
            return std::nullopt;
        }
        // The exit code is stored before the exit status is checked, so after a crash the caller
        // still gets a code but no output; after a timeout the caller's variable keeps its old
        // value.
        if (exit_code) *exit_code = p.exitCode();
        if (p.exitStatus() != QProcess::NormalExit) return std::nullopt;
        return QString::fromUtf8(p.readAllStandardOutput());
    }

    // Starting code at -1 means that a run that timed out or crashed never counts as success; only
    // a normal end with code 0 does.
    bool Succeeds(const QString& program, const QStringList& args, const QProcessEnvironment& env) {
        int code = -1;
        return Run(program, args, env, &code).has_value() && code == 0;
    }

private slots:
    // Skips the whole suite when the software token binary is missing, because every other test
    // needs the two demo tokens created here.
    void initTestCase() {
        QVERIFY(dir_.isValid());
        bin_ = QCoreApplication::applicationDirPath();
        if (!QFile::exists(bin_ + "/tarnel-softtoken")) QSKIP("the software token is not built");
        // A session's runtime folder is private to its user.
        QDir().mkpath(dir_.filePath("run"));
        // Owner read, write and execute only, which is mode 0700.
        QFile::setPermissions(dir_.filePath("run"),
                              QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        env_ = QProcessEnvironment::systemEnvironment();
        // The offscreen platform lets the manager create its window with no display.
        env_.insert("QT_QPA_PLATFORM", "offscreen");
        env_.insert("TARNEL_SOFTTOKEN_DIR", dir_.filePath("store"));
        // Pointing the XDG folders and the token store into the temporary folder keeps the tests
        // away from the user's session lock, configuration and tokens.
        env_.insert("XDG_RUNTIME_DIR", dir_.filePath("run"));
        env_.insert("XDG_CONFIG_DIRS", dir_.filePath("xdg"));
        env_.insert("XDG_DATA_HOME", dir_.filePath("data"));
        // The two demo readers give the two "TARNEL MERIDIAN" lines that list_prints_the_tree
        // counts.
        for (const char* reader : {"1", "2"}) {
            QVERIFY(Succeeds(bin_ + "/tarnel-softtoken", {"demo", "--reader", reader}, env_));
        }
    }

    void list_prints_the_tree() {
        int code = -1;
        // A run that did not end normally gives an empty string here, so the line checks below
        // fail and do not throw.
        const QString out = Run(Manager(), {"--list"}, env_, &code).value_or(QString());
        QCOMPARE(code, 0);
        const QStringList lines = out.split('\n', Qt::SkipEmptyParts);
        QVERIFY(lines.size() > 4);
        // Lines are compared with their leading spaces, so a change in the tree's indentation or
        // numbering fails these checks.
        QCOMPARE(lines.first(), QString("0 Token List"));
        QCOMPARE(lines.count("  2 TARNEL MERIDIAN"), 2);
        QVERIFY(lines.contains("      7 Certificate"));
        QVERIFY(Run(Manager(), {"--help"}, env_).value_or(QString()).contains("--screenshot"));
    }

    void screenshot_writes_a_png_of_the_window() {
        const QString file = dir_.filePath("shot.png");
        int code = -1;
        // has_value means a normal exit. The size check then rules out an empty or collapsed
        // window grab.
        QVERIFY(Run(Manager(), {"--screenshot", file}, env_, &code).has_value());
        QCOMPARE(code, 0);
        QImage image(file);
        QVERIFY(!image.isNull());
        QVERIFY(image.width() > 300 && image.height() > 200);
    }

    void failed_start_without_a_display_reports_and_ends() {
        // A FIFO named as the module would block dlopen until someone writes to it.
        const QString fifo = dir_.filePath("module.fifo");
        // 0600 lets only the owner open the FIFO; mkfifo fails when the path already exists.
        QVERIFY(::mkfifo(QFile::encodeName(fifo).constData(), 0600) == 0);
        // Non-interactive modes never wait for an answer: the message goes to standard error.
        for (const QString& module : {dir_.filePath("missing.so"), fifo}) {
            for (const QString& mode : {QString("--list"), QString("--screenshot")}) {
                QProcess p;
                p.setProcessEnvironment(env_);
                QStringList args{mode};
                // --screenshot needs its target file; never.png is checked afterwards to show that
                // a failed start writes no image.
                if (mode == "--screenshot") args << dir_.filePath("never.png");
                args << "--module" << module;
                p.start(Manager(), args);
                const bool ended = p.waitForFinished(30000);
                // The child is killed before QVERIFY2 can return from the test, so a blocked
                // manager does not outlive the check.
                if (!ended) p.kill();
                QVERIFY2(ended, qPrintable(module));
                QCOMPARE(p.exitCode(), 1);
                QVERIFY(p.readAllStandardError().contains(
                    "Please install Tarnel Meridian correctly before using the manager"));
            }
        }
        QVERIFY(!QFile::exists(dir_.filePath("never.png")));
    }

    void exit_completes_when_the_modules_wait_ignores_finalize() {
        // The monitor thread stays blocked in the module after C_Finalize: the program still
        // ends, after the bounded wait for that thread.
        QProcessEnvironment env = env_;
        env.insert("FAKE_PKCS11_WAIT", "ignore-finalize");
        QProcess p;
        p.setProcessEnvironment(env);
        // FAKE_MODULE is a macro that names the module path.
        p.start(Manager(), {"--list", "--module", FAKE_MODULE});
        // The 30 s limit must cover the manager's own bounded wait for the blocked thread.
        const bool ended = p.waitForFinished(30000);
        if (!ended) p.kill();
        QVERIFY(ended);
        // NormalExit separates an ordinary return from a crash or from the kill above.
        QCOMPARE(p.exitStatus(), QProcess::NormalExit);
        QCOMPARE(p.exitCode(), 0);
        QVERIFY(p.readAllStandardOutput().startsWith("0 Token List"));
    }

    void no_display_at_all() {
        // Without any display or platform setting, --help and --list still work (offscreen) and
        // a normal start ends with a clear line instead of Qt's abort.
        QProcessEnvironment env = env_;
        // With all three variables removed, the manager itself has to choose the offscreen
        // platform for --help and --list.
        for (const char* name : {"QT_QPA_PLATFORM", "DISPLAY", "WAYLAND_DISPLAY"}) env.remove(name);
        int code = -1;
        QVERIFY(Run(Manager(), {"--help"}, env, &code).value_or(QString()).contains("--list"));
        QCOMPARE(code, 0);
        const QString tree = Run(Manager(), {"--list"}, env, &code).value_or(QString());
        QCOMPARE(code, 0);
        QVERIFY(tree.startsWith("0 Token List"));
        QProcess p;
        p.setProcessEnvironment(env);
        // No arguments means the interactive start, which needs a display and so has to fail with
        // code 1.
        p.start(Manager(), QStringList{});
        QVERIFY(p.waitForFinished(30000));
        QCOMPARE(p.exitStatus(), QProcess::NormalExit);
        QCOMPARE(p.exitCode(), 1);
        QVERIFY(p.readAllStandardError().contains("no display found"));
    }

    void second_instance_ends_silently_and_t_closes_the_first() {
        QProcessEnvironment env = env_;
        // The suffix and runtime folder are set both in the children's environment and in this
        // process, so MakeInstanceNames here yields the same server_name the children use.
        // XDG_RUNTIME_DIR stays set after the test.
        env.insert("TARNEL_INSTANCE_SUFFIX", "-process-test");
        qputenv("XDG_RUNTIME_DIR", dir_.filePath("run").toUtf8());
        qputenv("TARNEL_INSTANCE_SUFFIX", "-process-test");
        const InstanceNames names = MakeInstanceNames(ProductProfile::Instance().InstanceGuid());

        QProcess first;
        first.setProcessEnvironment(env);
        first.start(Manager());
        QVERIFY(first.waitForStarted());
        // The socket file appears once the first manager holds the instance. Waiting for it keeps
        // the second start from racing the first for the lock.
        QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(names.server_name), 20000);

        int code = -1;
        QProcess second;
        second.setProcessEnvironment(env);
        second.start(Manager());
        QVERIFY(second.waitForFinished(20000));
        QCOMPARE(second.exitCode(), 0);
        // "Silently" is checked as empty standard error, and the first manager must keep running.
        QCOMPARE(second.readAllStandardError(), QByteArray());
        QCOMPARE(first.state(), QProcess::Running);

        // "-T" is not the switch: that start is a second instance again and ends silently.
        QVERIFY(Run(Manager(), {"-T"}, env, &code).has_value());
        QCOMPARE(first.state(), QProcess::Running);

        // "-t" sends the close request to the running manager. The first must then end normally
        // with code 0.
        QVERIFY(Run(Manager(), {"-t"}, env, &code).has_value());
        QCOMPARE(code, 0);
        QVERIFY(first.waitForFinished(20000));
        QCOMPARE(first.exitStatus(), QProcess::NormalExit);
        QCOMPARE(first.exitCode(), 0);

        // Without a running manager "-t" starts nothing and ends.
        QVERIFY(Run(Manager(), {"-t"}, env, &code).has_value());
        QCOMPARE(code, 0);
        qunsetenv("TARNEL_INSTANCE_SUFFIX");
    }

    void softhsm_through_module_option() {
        // The SoftHSM2 module is looked for at this fixed path only; the tools are looked up on
        // PATH.
        const QString module = "/usr/lib/softhsm/libsofthsm2.so";
        const QString util = QStandardPaths::findExecutable("softhsm2-util");
        const QString tool = QStandardPaths::findExecutable("pkcs11-tool");
        const QString openssl = QStandardPaths::findExecutable("openssl");
        if (!QFile::exists(module) || util.isEmpty() || tool.isEmpty() || openssl.isEmpty()) {
            QSKIP("SoftHSM2, pkcs11-tool or openssl is not installed");
        }
        QDir().mkpath(dir_.filePath("hsm/tokens"));
        QFile conf(dir_.filePath("hsm/softhsm2.conf"));
        QVERIFY(conf.open(QIODevice::WriteOnly));
        // The configuration keeps SoftHSM2's tokens in the temporary folder, stores objects as
        // files, and logs errors only.
        conf.write("directories.tokendir = " + dir_.filePath("hsm/tokens").toUtf8() +
                   "\nobjectstore.backend = file\nlog.level = ERROR\n");
        conf.close();
        QProcessEnvironment env = env_;
        // SOFTHSM2_CONF makes the tools and the module loaded by the manager read this
        // configuration.
        env.insert("SOFTHSM2_CONF", conf.fileName());
        // --free puts the token in the first free slot, labelled "HSM TEST" with user PIN 123456
        // and SO PIN 12345678.
        QVERIFY(Succeeds(util,
                         {"--init-token", "--free", "--label", "HSM TEST", "--pin", "123456",
                          "--so-pin", "12345678"},
                         env));
        const QString key = dir_.filePath("hsm/key.pem");
        const QString cert = dir_.filePath("hsm/cert.der");
        // Makes a self-signed RSA-2048 certificate in DER with an unencrypted key (-nodes), valid
        // 30 days; only the certificate is stored on the token.
        QVERIFY(Succeeds(openssl,
                         {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key,
                          "-outform", "DER", "-out", cert, "-subj", "/CN=Hsm User", "-days", "30"},
                         env));
        // Logs in to the token and writes the certificate as a certificate object with ID 01 and
        // label "hsm".
        QVERIFY(Succeeds(tool,
                         {"--module", module, "--token-label", "HSM TEST", "--login", "--pin",
                          "123456", "-w", cert, "-y", "cert", "--id", "01", "--label", "hsm"},
                         env));

        int code = -1;
        const QString out =
            Run(Manager(), {"--list", "--module", module}, env, &code).value_or(QString());
        QCOMPARE(code, 0);
        // The listing is shown in the failure message so that a mismatch can be seen.
        QVERIFY2(out.contains("  2 HSM TEST\n"), qPrintable(out));
        QVERIFY2(out.contains("7 Certificate"), qPrintable(out));

        // A full start (window painted) on a module without the vendor table.
        const QString file = dir_.filePath("hsm.png");
        QVERIFY(Run(Manager(), {"--module", module, "--screenshot", file}, env, &code).has_value());
        QCOMPARE(code, 0);
        QVERIFY(!QImage(file).isNull());
    }
};

}  // namespace tarnel

// The test process itself needs no GUI; only the manager children create windows.
QTEST_GUILESS_MAIN(tarnel::ManagerProcessTest)
#include "manager_process_test.moc"
