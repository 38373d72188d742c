// The manager's read-only commands (--list, --screenshot) leave the administrator's configuration
// file exactly as it was: same bytes, same inode, same modification time.
#include <sys/stat.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include "config/config_cipher.h"

namespace tarnel {

// Runs the built manager binary as a child process against a configuration tree inside a temporary
// folder, then compares the policy file after each read-only command with its state before any
// command ran.
class ReadOnlyCommandsTest : public QObject {
    Q_OBJECT

private:
    // Snapshot of one file. Equality needs the inode, the modification time to the nanosecond and
    // the content to match, so a command that rewrites identical bytes, or replaces the file by a
    // new one, still fails the comparison.
    struct Stamp {
        ino_t inode = 0;
        timespec mtime{};
        QByteArray bytes;
        bool operator==(const Stamp& o) const {
            return inode == o.inode && mtime.tv_sec == o.mtime.tv_sec &&
                   mtime.tv_nsec == o.mtime.tv_nsec && bytes == o.bytes;
        }
    };
    // If stat fails, inode and mtime stay zero, and if open fails, bytes stay empty. A file that
    // is missing both before and after therefore compares equal.
    static Stamp StampOf(const QString& path) {
        Stamp s;
        struct stat st {};
        if (::stat(QFile::encodeName(path).constData(), &st) == 0) {
            s.inode = st.st_ino;
            s.mtime = st.st_mtim;
        }
        QFile f(path);
        if (f.open(QIODevice::ReadOnly)) s.bytes = f.readAll();
        return s;
    }

private slots:
    void read_only_commands_never_write_the_policy() {
        const QString manager = QCoreApplication::applicationDirPath() + "/tarnel-pki-manager";
        // Skipped rather than failed when no manager binary sits next to the test executable.
        if (!QFile::exists(manager)) QSKIP("the manager is not built");
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        QVERIFY(QDir().mkpath(dir.filePath("xdg/HDL")) && QDir().mkpath(dir.filePath("install")) &&
                QDir().mkpath(dir.filePath("run")));
        // Owner-only permissions on the folder that the child receives as XDG_RUNTIME_DIR.
        QFile::setPermissions(dir.filePath("run"),
                              QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        // Found through the XDG_CONFIG_DIRS value given to the child. Its Path entry names the
        // install folder, which holds the policy file written below.
        QFile conf(dir.filePath("xdg/HDL/Tarnel Meridian.conf"));
        QVERIFY(conf.open(QIODevice::WriteOnly));
        conf.write("[General]\nPath=" + dir.filePath("install").toUtf8() + "\n");
        conf.close();
        // Text a rewrite could not keep byte for byte: comments, blank lines, order, escapes.
        const QString policy = dir.filePath("install/nCard4101.ini");
        QVERIFY(WriteConfigFile(
            policy,
            QStringLiteral("; site policy\r\n[PIN]\r\nsoft_keyboard_mgr=1\r\n\r\n"
                           "[Others]\r\nfolder=C:\\\\new\r\n[Fucntions]\r\nadm_view=1\r\n")));
        // Taken once, before any child runs, so both commands are compared against the same
        // baseline. If the first command had written the file, the second comparison would fail as
        // well.
        const Stamp before = StampOf(policy);

        // Offscreen rendering lets --screenshot run without a display. Every XDG and store path is
        // redirected into the temporary folder.
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("QT_QPA_PLATFORM", "offscreen");
        env.insert("XDG_CONFIG_DIRS", dir.filePath("xdg"));
        env.insert("XDG_RUNTIME_DIR", dir.filePath("run"));
        env.insert("XDG_DATA_HOME", dir.filePath("data"));
        env.insert("TARNEL_SOFTTOKEN_DIR", dir.filePath("store"));
        for (const QStringList& args :
             {QStringList{"--list"}, QStringList{"--screenshot", dir.filePath("shot.png")}}) {
            QProcess p;
            p.setProcessEnvironment(env);
            p.start(manager, args);
            // Waits at most 60 seconds, so a hanging command fails the test instead of blocking
            // it.
            QVERIFY(p.waitForFinished(60000));
            QCOMPARE(p.exitStatus(), QProcess::NormalExit);
            // On a nonzero exit code, the child's standard error becomes the failure message.
            QVERIFY2(p.exitCode() == 0, p.readAllStandardError().constData());
            QVERIFY2(StampOf(policy) == before, qPrintable(args.first() + " wrote the policy"));
        }
    }
};

}  // namespace tarnel

QTEST_GUILESS_MAIN(tarnel::ReadOnlyCommandsTest)
#include "read_only_commands_test.moc"
