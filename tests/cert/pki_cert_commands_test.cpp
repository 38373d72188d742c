// tarnel-pki import, export and show as a program, on the software token: the PFX password from
// the environment and from a file, the messages and exit codes of the workflow, export byte for
// byte, show's fields.
#include <gtest/gtest.h>

#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>

namespace {

const QString kFixtures = QStringLiteral(TARNEL_CERT_FIXTURES);

class PkiCertCommands : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(dir_.isValid());
        env_ = QProcessEnvironment::systemEnvironment();
        env_.insert("TARNEL_SOFTTOKEN_DIR", dir_.filePath("store"));
        env_.insert("XDG_DATA_HOME", dir_.filePath("data"));
        env_.insert("XDG_CONFIG_DIRS", dir_.filePath("xdg"));
        env_.insert("TARNEL_PIN", "123456");
        env_.remove("TARNEL_PFX_PASSWORD");
        ASSERT_EQ(Run(SOFTTOKEN_CONTROL, {"create", "--label", "CLI", "--so-pin", "12345678",
                                          "--user-pin", "123456", "--reader", "1"}),
                  0);
    }
    int Run(const QString& program, const QStringList& args) {
        QProcess p;
        p.setProcessEnvironment(env_);
        p.setStandardInputFile(QProcess::nullDevice());
        p.start(program, args);
        if (!p.waitForFinished(60000)) {
            p.kill();
            return -1;
        }
        out_ = QString::fromUtf8(p.readAllStandardOutput());
        err_ = QString::fromUtf8(p.readAllStandardError());
        return p.exitCode();
    }
    int Pki(const QStringList& args) { return Run(TARNEL_PKI, args); }

    QTemporaryDir dir_;
    QProcessEnvironment env_;
    QString out_, err_;
};

TEST_F(PkiCertCommands, ImportExportShow) {
    env_.insert("TARNEL_PFX_PASSWORD", "wrong");
    EXPECT_EQ(Pki({"import", kFixtures + "/user-chain.pfx", "--new-container", "Alice"}), 1);
    EXPECT_TRUE(out_.contains("invalid password")) << out_.toStdString();

    // The password from a file (its first line) wins over the environment.
    QFile pw(dir_.filePath("pw"));
    ASSERT_TRUE(pw.open(QIODevice::WriteOnly));
    pw.write("secret\nignored\n");
    pw.close();
    EXPECT_EQ(Pki({"import", kFixtures + "/user-chain.pfx", "--new-container", "Alice",
                   "--all-certificates", "--password-file", dir_.filePath("pw")}),
              0)
        << err_.toStdString();
    EXPECT_EQ(out_.trimmed(), "ImportingSuccess!");

    env_.insert("TARNEL_PFX_PASSWORD", "secret");
    EXPECT_EQ(Pki({"import", kFixtures + "/user-chain.pfx", "--new-container", "Other"}), 1);
    EXPECT_TRUE(out_.contains("There exists same certificate in the token"));
    EXPECT_EQ(Pki({"import", kFixtures + "/user.pfx", "--container", "Nowhere"}), 1);
    EXPECT_EQ(Pki({"import", kFixtures + "/user.pfx", "--new-container", QString(37, 'n')}), 2);

    // Export by identifier (hex of "Alice1" and its zero byte): the certificate's bytes.
    const QString out = dir_.filePath("alice.cer");
    EXPECT_EQ(Pki({"export", "--object", "416c6963653100", out}), 0) << err_.toStdString();
    QFile a(out), b(kFixtures + "/user.der");
    ASSERT_TRUE(a.open(QIODevice::ReadOnly) && b.open(QIODevice::ReadOnly));
    EXPECT_EQ(a.readAll(), b.readAll());
    // An existing file is replaced only with --yes.
    EXPECT_EQ(Pki({"export", "--object", "416c6963653100", out}), 1);
    EXPECT_EQ(Pki({"--yes", "export", "--object", "416c6963653100", out}), 0);
    EXPECT_EQ(Pki({"export", "--object", "nothing", out}), 1);

    EXPECT_EQ(Pki({"show", kFixtures + "/user.pem"}), 0);
    EXPECT_TRUE(out_.contains("Issued to:    Alice"));
    EXPECT_TRUE(out_.contains("Issued by:    Issuing CA 2"));
    EXPECT_TRUE(out_.contains("X509v3 Key Usage (critical): Digital Signature, Key Encipherment"));
    EXPECT_EQ(Pki({"show", kFixtures + "/chain.p7b"}), 1);
}

}  // namespace
