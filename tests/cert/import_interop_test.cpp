// Imports into real modules through the import workflow, checked with independent tools: the
// software token (RSA and EC PFX), SoftHSM2 (RSA PFX, a module without the vendor attribute and
// without provider entry points). Each imported key signs with pkcs11-tool and openssl verifies
// the signature with the certificate.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>

#include "cert/import_workflow.h"
#include "tests/cert/cert_test_host.h"
#include "tests/cert/fixture_files.h"
#include "tests/cert/tool_runner.h"

namespace tarnel::test {
namespace {

// Imports PFX fixtures into real PKCS#11 modules through ImportCertificate, then checks the stored
// key using only external tools. pkcs11-tool signs a fixed text with the key found by its
// identifier, and openssl takes the public key from the fixture certificate and verifies the
// signature. The base fixture gives each test a temporary directory, points XDG_DATA_HOME into it
// and skips when pkcs11-tool is absent. The software-token subclass also creates a fresh token in
// that directory before each test. Several tests end the host's scope before running the tools, so
// its destructor has run by then. kPin is the user PIN every token here is created with and the
// tool logs in with.
const char kPin[] = "123456";

// Joins the fixture directory from the TARNEL_CERT_FIXTURES macro and the file name with a slash;
// whether the file exists is not checked here.
QString Fixture(const char* name) {
    return QString::fromLatin1(TARNEL_CERT_FIXTURES) + QLatin1Char('/') + QString::fromLatin1(name);
}

class ImportInteropTest : public ::testing::Test {
protected:
    // A GTEST_SKIP in this SetUp only marks the test skipped and returns, so subclasses test
    // IsSkipped before doing their own setup.
    void SetUp() override {
        ASSERT_TRUE(dir_.isValid());
        // Keeps anything written under the XDG data location during the test inside the temporary
        // directory.
        qputenv("XDG_DATA_HOME", dir_.filePath("data").toUtf8());
        if (QStandardPaths::findExecutable(QStringLiteral("pkcs11-tool")).isEmpty())
            GTEST_SKIP() << "pkcs11-tool is not installed";
    }

    // Imports a PFX into a new container through the workflow; false on any failure.
    void Import(CertTestHost& host, const char* fixture, const char* container, bool all) {
        // Fills the scripted dialog: the fixture path, the pfx extension, the fixtures' password
        // "secret", and container mode 0 so a new container with the given name is created.
        host.dialog.path = Fixture(fixture);
        host.dialog.extension = QStringLiteral("pfx");
        host.dialog.password = SecureBuffer(std::string_view("secret"));
        host.dialog.container_mode = 0;
        host.dialog.new_name = QString::fromLatin1(container);
        // With all set, the chain's CA certificates are imported too; with it cleared, only the
        // user certificate is imported, as OnlyUserCertificateLeavesTheChainOut shows.
        host.dialog.import_all_choice = all;
        // Return value 1 means the workflow reached its write phase; on failure every recorded
        // message text is printed to help diagnosis.
        ASSERT_EQ(ImportCertificate(host), 1) << host.script.texts().join(' ').toStdString();
        ASSERT_EQ(host.script.waits.last(), QStringLiteral("ImportingSuccess!"));
    }

    // Signs with the key of the identifier through pkcs11-tool and verifies with openssl and
    // the certificate of the fixture.
    void SignAndVerify(const QStringList& module_args, const std::string& id, const char* mechanism,
                       const char* certificate) {
        // All three files are fixed names in the temporary directory, so a second call in the same
        // test overwrites them.
        const QString data = dir_.filePath("data.txt");
        const QString sig = dir_.filePath("sig.bin");
        const QString pub = dir_.filePath("pub.pem");
        QFile f(data);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("what the token signs");
        f.close();
        QStringList sign = module_args;
        sign << "--login"
             << "--pin" << kPin << "--sign"
             << "--id" << HexId(id) << "-m" << mechanism << "-i" << data << "-o" << sig;
        // pkcs11-tool otherwise writes ECDSA signatures as the raw concatenation of r and s, which
        // openssl dgst cannot verify; the openssl format is DER.
        if (QString::fromLatin1(mechanism).startsWith("ECDSA"))
            sign << "--signature-format"
                 << "openssl";
        const ToolResult s = RunTool(QStringLiteral("pkcs11-tool"), sign);
        // A software token built without its signing operations cannot show this part.
        if (!s.ok &&
            s.err.contains(QStringLiteral("C_SignInit failed: rv = CKR_FUNCTION_NOT_SUPPORTED")))
            GTEST_SKIP() << "the module cannot sign";
        ASSERT_TRUE(s.ok) << s.err.toStdString() << s.out.toStdString();
        // Extracts only the public key from the DER fixture certificate into pub.pem; -noout
        // suppresses writing the certificate itself.
        const ToolResult k = RunTool(QStringLiteral("openssl"),
                                     {"x509", "-inform", "DER", "-in", Fixture(certificate),
                                      "-pubkey", "-noout", "-out", pub});
        ASSERT_TRUE(k.ok) << k.err.toStdString();
        // openssl hashes the data with SHA-256 itself, matching the SHA256-RSA-PKCS and
        // ECDSA-SHA256 mechanisms, which hash on the token. Both the exit status and the "Verified
        // OK" output are checked.
        const ToolResult v = RunTool(QStringLiteral("openssl"),
                                     {"dgst", "-sha256", "-verify", pub, "-signature", sig, data});
        EXPECT_TRUE(v.ok) << v.out.toStdString() << v.err.toStdString();
        EXPECT_TRUE(v.out.contains("Verified OK"));
    }

    QTemporaryDir dir_;
};

// ---- the software token ----

class SoftTokenImportTest : public ImportInteropTest {
protected:
    void SetUp() override {
        ImportInteropTest::SetUp();
        // Stops here when the base setup skipped, so no token is created without pkcs11-tool.
        if (IsSkipped()) return;
        // Moves the software token's store into the temporary directory, so each test starts with
        // a token that holds nothing.
        qputenv("TARNEL_SOFTTOKEN_DIR", dir_.filePath("store").toUtf8());
        const ToolResult r = RunTool(QStringLiteral(SOFTTOKEN_CONTROL),
                                     {"create", "--label", "IMPORT TEST", "--so-pin", "12345678",
                                      "--user-pin", kPin, "--reader", "1"});
        ASSERT_TRUE(r.ok) << r.err.toStdString();
        // Slot 1 matches the reader the token was created on and the slot each CertTestHost below
        // opens.
        module_args_ = {"--module", QStringLiteral(SOFTTOKEN_MODULE), "--slot", "1"};
    }
    QStringList module_args_;
};

TEST_F(SoftTokenImportTest, RsaPfxWithChainListsSignsAndVerifies) {
    {
        CertTestHost host(SOFTTOKEN_MODULE, 1, kPin);
        ASSERT_TRUE(host.ok());
        Import(host, "user-chain.pfx", "Alice", /*all=*/true);
    }
    // -O lists the objects; logging in makes private objects such as the private key visible.
    QStringList list = module_args_;
    list << "-O"
         << "--login"
         << "--pin" << kPin;
    const ToolResult r = RunTool(QStringLiteral("pkcs11-tool"), list);
    ASSERT_TRUE(r.ok) << r.err.toStdString();
    // Private key, public key and certificate share one identifier; the CA certificates follow.
    EXPECT_EQ(r.out.count(QStringLiteral("Private Key Object")), 1) << r.out.toStdString();
    EXPECT_EQ(r.out.count(QStringLiteral("Public Key Object")), 1) << r.out.toStdString();
    // Three certificates: the user certificate plus the two CA certificates of the chain, since
    // all was true.
    EXPECT_EQ(r.out.count(QStringLiteral("Certificate Object")), 3) << r.out.toStdString();
    // The lazy match across lines captures the first ID printed after the private key's heading,
    // which is the private key's identifier in hex.
    const QRegularExpression key_id(QStringLiteral("Private Key Object.*?ID:\\s*([0-9a-f]+)"),
                                    QRegularExpression::DotMatchesEverythingOption);
    const auto m = key_id.match(r.out);
    ASSERT_TRUE(m.hasMatch()) << r.out.toStdString();
    const QString id = m.captured(1);
    // The trailing newline keeps a longer ID with the same prefix from matching. Exactly three
    // objects carry the ID: the private key, the public key and the user certificate; the CA
    // certificates carry others.
    EXPECT_EQ(r.out.count(QRegularExpression(QStringLiteral("ID:\\s*%1\\n").arg(id))), 3)
        << r.out.toStdString();
    // The hex capture is turned back into raw bytes because SignAndVerify takes the identifier as
    // raw bytes.
    SignAndVerify(module_args_, QByteArray::fromHex(id.toLatin1()).toStdString(), "SHA256-RSA-PKCS",
                  "user.der");
}

// This host stays open while the tool runs. Without login only public objects are listed, and the
// certificate filter counts certificates alone: 1 when all is false.
TEST_F(SoftTokenImportTest, OnlyUserCertificateLeavesTheChainOut) {
    CertTestHost host(SOFTTOKEN_MODULE, 1, kPin);
    ASSERT_TRUE(host.ok());
    Import(host, "user-chain.pfx", "Alice", /*all=*/false);
    QStringList list = module_args_;
    list << "-O"
         << "--type"
         << "cert";
    const ToolResult r = RunTool(QStringLiteral("pkcs11-tool"), list);
    EXPECT_EQ(r.out.count(QStringLiteral("Certificate Object")), 1) << r.out.toStdString();
}

TEST_F(SoftTokenImportTest, EcPfxSignsAndVerifies) {
    {
        CertTestHost host(SOFTTOKEN_MODULE, 1, kPin);
        ASSERT_TRUE(host.ok());
        Import(host, "ec.pfx", "Bob", false);
    }
    // The identifier is the container name, then the key spec 1, then a zero byte: 5 bytes. The
    // length argument keeps the zero byte that a plain literal would drop.
    SignAndVerify(module_args_, std::string("Bob1\0", 5), "ECDSA-SHA256", "ec.der");
}

// ---- SoftHSM2 ----

TEST_F(ImportInteropTest, RsaPfxIntoSoftHsm) {
    const QString softhsm = QStringLiteral("/usr/lib/softhsm/libsofthsm2.so");
    if (!QFile::exists(softhsm)) GTEST_SKIP() << "SoftHSM2 is not installed";
    // The configuration file, found through SOFTHSM2_CONF, makes both softhsm2-util and the module
    // keep tokens in the temporary directory.
    QDir().mkpath(dir_.filePath("tokens"));
    const QString conf = dir_.filePath("softhsm2.conf");
    QFile c(conf);
    ASSERT_TRUE(c.open(QIODevice::WriteOnly));
    c.write(("directories.tokendir = " + dir_.filePath("tokens") + "\nobjectstore.backend = file\n")
                .toUtf8());
    c.close();
    qputenv("SOFTHSM2_CONF", conf.toUtf8());
    // --free initialises the first free slot; the tool reports which slot the token was reassigned
    // to.
    const ToolResult init = RunTool(
        QStringLiteral("softhsm2-util"),
        {"--init-token", "--free", "--label", "IMPORT", "--so-pin", "12345678", "--pin", kPin});
    ASSERT_TRUE(init.ok) << init.err.toStdString();
    // The first "slot N" in the tool's output gives the slot ID that the host must open.
    const auto m = QRegularExpression(QStringLiteral("slot (\\d+)")).match(init.out);
    ASSERT_TRUE(m.hasMatch()) << init.out.toStdString();
    const CK_SLOT_ID slot = m.captured(1).toULong();
    {
        CertTestHost host(softhsm.toStdString(), slot, kPin);
        ASSERT_TRUE(host.ok());
        Import(host, "user-chain.pfx", "Alice", true);
    }
    // pkcs11-tool finds the token by its label instead of by the reassigned slot number.
    const QStringList module_args = {"--module", softhsm, "--token-label", "IMPORT"};
    // The identifier is "Alice", the key spec 1 and a zero byte: 7 bytes.
    SignAndVerify(module_args, std::string("Alice1\0", 7), "SHA256-RSA-PKCS", "user.der");
}

}  // namespace
}  // namespace tarnel::test
