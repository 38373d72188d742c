// Cross-check of the configuration cipher against the openssl command line: what we write,
// "openssl enc -d -des-ede-ecb -nopad" decrypts to the text plus its padding, and what
// "openssl enc -des-ede-ecb -nopad" encrypts, we read.
#include <gtest/gtest.h>

#include <QProcess>
#include <QStandardPaths>

#include "config/config_cipher.h"
#include "tests/config/test_util.h"

namespace tarnel {
namespace {

const QString kKeyHex = QString::fromLatin1(QByteArray(ConfigCipher::kKey.data(), 16).toHex());

// Runs openssl enc; OpenSSL 3 keeps two-key triple DES in its default provider.
QByteArray OpenSsl(const QStringList& extra, const QString& in) {
    QProcess p;
    p.start("openssl",
            QStringList{"enc", "-des-ede-ecb", "-nopad", "-K", kKeyHex, "-in", in} + extra);
    EXPECT_TRUE(p.waitForFinished(30000));
    EXPECT_EQ(p.exitCode(), 0) << p.readAllStandardError().toStdString();
    return p.readAllStandardOutput();
}

TEST(ConfigCipherOpenSsl, BothDirections) {
    if (QStandardPaths::findExecutable("openssl").isEmpty()) GTEST_SKIP() << "no openssl";
    EXPECT_EQ(kKeyHex, "4b656c766f73447572616e7469756d40");
    QTemporaryDir dir;
    for (const qsizetype n : {0, 5, 8, 300}) {
        QString text = QStringLiteral("[PIN]\r\nsoft_keyboard_mgr=1\r\n");
        text = text.repeated(20).left(n);
        ASSERT_TRUE(WriteConfigFile(dir.filePath("ours"), text));
        const int pad = 8 - static_cast<int>(n % 8);
        EXPECT_EQ(OpenSsl({"-d"}, dir.filePath("ours")),
                  text.toUtf8() + QByteArray(pad, static_cast<char>(pad)))
            << n;

        ASSERT_TRUE(test::WriteBytes(dir.filePath("plain"),
                                     text.toUtf8() + QByteArray(pad, static_cast<char>(pad))));
        ASSERT_TRUE(test::WriteBytes(dir.filePath("theirs"), OpenSsl({}, dir.filePath("plain"))));
        QString back;
        EXPECT_TRUE(ReadConfigFile(dir.filePath("theirs"), &back));
        EXPECT_EQ(back, text);
    }
}

}  // namespace
}  // namespace tarnel
