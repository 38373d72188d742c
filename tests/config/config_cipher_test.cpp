// The configuration cipher: DES known answers, chunk rules, file layout, rejections and round
// trips of the encrypted configuration file.
#include "config/config_cipher.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QDir>
#include <QRandomGenerator>
#include <algorithm>
#include <cstdlib>
#include <vector>

#include "config/code_page.h"
#include "tests/config/test_util.h"

namespace tarnel {
namespace {

QByteArray Encrypt(const QByteArray& plain, std::string_view key = ConfigCipher::kKey) {
    QByteArray out((plain.size() + 7) / 8 * 8, '\0');
    const std::size_t n = ConfigCipher::EncryptChunk(
        reinterpret_cast<std::uint8_t*>(out.data()),
        reinterpret_cast<const std::uint8_t*>(plain.data()), plain.size(), key);
    out.truncate(static_cast<qsizetype>(n));
    return out;
}

QByteArray Decrypt(const QByteArray& cipher) {
    QByteArray out((cipher.size() + 7) / 8 * 8, '\0');
    const std::size_t n = ConfigCipher::DecryptChunk(
        reinterpret_cast<std::uint8_t*>(out.data()),
        reinterpret_cast<const std::uint8_t*>(cipher.data()), cipher.size());
    out.truncate(static_cast<qsizetype>(n));
    return out;
}

TEST(ConfigCipher, KnownAnswers) {
    // With K1 = K2 the EDE form reduces to single DES: the classic FIPS 46 worked example.
    const std::string same_keys("\x13\x34\x57\x79\x9B\xBC\xDF\xF1\x13\x34\x57\x79\x9B\xBC\xDF\xF1",
                                16);
    EXPECT_EQ(Encrypt(QByteArray::fromHex("0123456789ABCDEF"), same_keys).toHex(),
              "85e813540f0ab405");
    // The built-in key: K1 = "KelvosDu", K2 = "rantium@".
    EXPECT_EQ(Encrypt("abcdefgh").toHex(), "2a651678a1603121");
    EXPECT_EQ(Decrypt(QByteArray::fromHex("2a651678a1603121")), "abcdefgh");
}

TEST(ConfigCipher, ChunkRules) {
    std::uint8_t buf[264] = {};
    EXPECT_EQ(ConfigCipher::EncryptChunk(buf, buf, 257), 0u);
    EXPECT_EQ(ConfigCipher::EncryptChunk(buf, buf, 8, "short"), 0u);
    EXPECT_EQ(ConfigCipher::EncryptChunk(buf, buf, 256), 256u);
    // A partial block is completed with 0x80 and zeros.
    EXPECT_EQ(Decrypt(Encrypt("abcde")), QByteArray("abcde\x80\0\0", 8));
    // ECB: equal blocks encrypt alike wherever they stand.
    const QByteArray twice = Encrypt("12345678abcdefgh12345678");
    EXPECT_EQ(twice.mid(0, 8), twice.mid(16, 8));
    EXPECT_EQ(Decrypt(twice), "12345678abcdefgh12345678");
}

class ConfigFile : public ::testing::Test {
protected:
    QString Path(const QString& name) const { return dir_.filePath(name); }
    QTemporaryDir dir_;
};

TEST_F(ConfigFile, LayoutBySize) {
    struct Case {
        qsizetype chars, file_size;
    } cases[] = {{0, 8}, {7, 8}, {8, 16}, {300, 304}};
    for (const Case& c : cases) {
        const QString text(c.chars, u'x');
        ASSERT_TRUE(WriteConfigFile(Path("f"), text));
        const QByteArray file = test::ReadBytes(Path("f"));
        ASSERT_EQ(file.size(), c.file_size) << c.chars;
        const QByteArray plain = Decrypt(file.left(256)) + Decrypt(file.mid(256));
        const int pad = static_cast<int>(c.file_size - c.chars);
        EXPECT_EQ(plain, text.toLatin1() + QByteArray(pad, static_cast<char>(pad))) << c.chars;
        QString back;
        EXPECT_TRUE(ReadConfigFile(Path("f"), &back));
        EXPECT_EQ(back, text);
    }
}

TEST_F(ConfigFile, RoundTripsTextAndStopsAtNul) {
    const QString text =
        QString::fromUtf16(u"[PIN]\r\nlang_id=1065\r\nname=Zo\u00EB \u4E2D\U0001F600\r\n");
    ASSERT_TRUE(WriteConfigFile(Path("f"), text + QChar(0) + "ignored"));
    QString back;
    ASSERT_TRUE(ReadConfigFile(Path("f"), &back));
    EXPECT_EQ(back, text);
    // Replacing an existing file works and leaves no temporary file behind.
    ASSERT_TRUE(WriteConfigFile(Path("f"), QStringLiteral("[a]")));
    ASSERT_TRUE(ReadConfigFile(Path("f"), &back));
    EXPECT_EQ(back, "[a]");
    EXPECT_EQ(QDir(dir_.path()).entryList(QDir::Files).size(), 1);
    EXPECT_FALSE(WriteConfigFile(Path("no/such/folder/f"), text));
}

TEST_F(ConfigFile, RejectsWhatIsNotAConfiguration) {
    QByteArray random(4096, '\0');
    QRandomGenerator rng(7);
    for (char& b : random) b = static_cast<char>(rng.bounded(256));
    const QByteArray valid = EncryptConfigText(QString(20478, u'k'));
    ASSERT_EQ(valid.size(), 20480);
    const QByteArray too_long = EncryptConfigText(QString(20480, u'k'));
    struct Case {
        const char* name;
        QByteArray bytes;
        ConfigReadStatus status;
    } cases[] = {
        {"empty", QByteArray(), ConfigReadStatus::kBadSize},
        {"twelve", QByteArray(12, 'a'), ConfigReadStatus::kBadSize},
        {"plain", "[PIN]\r\nlang_id=9\r\n[Others]\r\nab\r\n", ConfigReadStatus::kBadPadding},
        {"random", random, ConfigReadStatus::kBadPadding},
        {"last_00", Encrypt(QByteArray("abcdefg\0", 8)), ConfigReadStatus::kBadPadding},
        {"last_09", Encrypt("abcdefg\x09"), ConfigReadStatus::kBadPadding},
        {"inner_pad_wrong", Encrypt("abcdef\x01\x02"), ConfigReadStatus::kBadPadding},
        {"limit", valid, ConfigReadStatus::kOk},
        {"over_limit", too_long, ConfigReadStatus::kTooLarge},
    };
    for (const Case& c : cases) {
        ASSERT_TRUE(test::WriteBytes(Path(c.name), c.bytes));
        QString text = "untouched";
        EXPECT_EQ(ReadConfigFileStatus(Path(c.name), &text), c.status) << c.name;
        if (c.status != ConfigReadStatus::kOk) {
            EXPECT_EQ(text, "untouched") << c.name;
        }
    }
    EXPECT_EQ(ReadConfigFileStatus(Path("missing"), nullptr), ConfigReadStatus::kCannotOpen);
    // The text and its terminator must fit the caller's capacity.
    ASSERT_TRUE(WriteConfigFile(Path("ten"), QString(10, u't')));
    QString text;
    EXPECT_EQ(ReadConfigFileStatus(Path("ten"), &text, 10), ConfigReadStatus::kTextTooLong);
    EXPECT_EQ(ReadConfigFileStatus(Path("ten"), &text, 11), ConfigReadStatus::kOk);
}

// A file that decrypts to text with bad padding leaves no plain text in memory it gives back.
// The block the decryption used is asked for again right away; the allocator hands back the
// block just freed (under a sanitizer it never does, and the check passes trivially).
TEST(ConfigCipherWipe, FailedPaddingLeavesNoPlainText) {
    const QByteArray marker = "ADMIN-SECRET-7d1c";
    // Built in one allocation, so that no freed copy of the marker lies around beforehand.
    QByteArray plain(480, ' ');
    for (qsizetype i = 0; i + marker.size() < plain.size(); i += marker.size()) {
        std::copy(marker.begin(), marker.end(), plain.begin() + i);
    }
    plain[479] = '\x09';  // not a padding length
    const QByteArray cipher = test::EncryptRawConfig(plain).left(480);
    ASSERT_EQ(cipher.size(), 480);
    QString text;
    ASSERT_EQ(DecryptConfigData(cipher, &text), ConfigReadStatus::kBadPadding);
    std::vector<char*> blocks;
    bool found = false;
    for (std::size_t size = 480; size <= 560; size += 8) {
        char* block = static_cast<char*>(std::malloc(size));
        ASSERT_NE(block, nullptr);
        blocks.push_back(block);
        found |= QByteArrayView(block, static_cast<qsizetype>(size)).contains(marker);
    }
    for (char* block : blocks) std::free(block);
    EXPECT_FALSE(found);
}

// The file is replaced whole where the folder allows it, and written in place where only the file
// is writable; a file this user may not write is not replaced through its folder.
TEST_F(ConfigFile, WritesWhereThePermissionsAllow) {
    ASSERT_TRUE(test::Own(dir_.path(), 0755));
    ASSERT_TRUE(QDir(dir_.path()).mkdir("closed") && QDir(dir_.path()).mkdir("open"));
    const QString in_place = Path("closed/f");
    const QString foreign = Path("open/f");
    ASSERT_TRUE(WriteConfigFile(in_place, QStringLiteral("[a]")));
    ASSERT_TRUE(WriteConfigFile(foreign, QStringLiteral("[a]")));
    ASSERT_TRUE(test::Own(in_place, 0600));
    ASSERT_TRUE(test::Own(Path("open"), 0755));
    ASSERT_EQ(::chmod(QFile::encodeName(foreign).constData(), 0444), 0);
    ASSERT_EQ(::chmod(QFile::encodeName(Path("closed")).constData(), 0555), 0);
    const QByteArray old_bytes = test::ReadBytes(foreign);

    EXPECT_EQ(test::RunAsTestUser([&] {
                  QString back;
                  return WriteConfigFile(in_place, QStringLiteral("[in place]")) &&
                         ReadConfigFile(in_place, &back) && back == "[in place]";
              }),
              true);
    EXPECT_EQ(test::RunAsTestUser([&] { return WriteConfigFile(foreign, QStringLiteral("[b]")); }),
              false);
    EXPECT_EQ(test::ReadBytes(foreign), old_bytes);
    EXPECT_EQ(QDir(Path("closed")).entryList(QDir::Files).size(), 1);
    ::chmod(QFile::encodeName(Path("closed")).constData(), 0755);
}

TEST(CodePage, Conversions) {
    const QString text = QString::fromUtf16(u"Zo\u00EB \u4E2D");
    EXPECT_EQ(WideToMultiByte(text, kCodePageUtf8), text.toUtf8());
    EXPECT_EQ(WideToMultiByte(text + QChar(0) + "x", kCodePageAnsi), text.toUtf8());
    EXPECT_EQ(MultiByteToWide(QByteArray("ab\0cd", 5), kCodePageUtf8), "ab");
    EXPECT_EQ(ConvertCodePage(QByteArray("ab\0cd", 5), kCodePageUtf8, kCodePageUtf8), "ab");
    // Latin-1 cannot hold the CJK character: it comes back as the replacement character.
    const QByteArray latin = WideToMultiByte(text, 28591);
    EXPECT_EQ(latin.left(4), QByteArray("Zo\xEB ", 4));
    EXPECT_EQ(ConvertCodePage("Zo\xC3\xAB", kCodePageUtf8, 28591), QByteArray("Zo\xEB", 3));
    EXPECT_TRUE(WideToMultiByte(text, 4242424).isEmpty());
    EXPECT_TRUE(MultiByteToWide("abc", 4242424).isEmpty());
}

}  // namespace
}  // namespace tarnel
