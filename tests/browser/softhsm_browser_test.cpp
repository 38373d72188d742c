// The tree and the detail list on SoftHSM2, a standard module without the vendor table and
// without the vendor container attribute: objects listed in both layouts (the container layout
// gathers them in the placeholder container), and the detail rows of a key and a certificate.
#include <gtest/gtest.h>
#include <unistd.h>

#include <QDir>
#include <QProcess>
#include <QTemporaryDir>
#include <cstdlib>
#include <fstream>

#include "tests/browser/browser_fixture.h"
#include "token/product_profile.h"
#include "token/vendor_calls.h"

namespace tarnel::testing {
namespace {

// The only location checked for SoftHSM2. A module installed anywhere else makes every test in
// this file skip in SetUp.
constexpr char kSoftHsmModule[] = "/usr/lib/softhsm/libsofthsm2.so";

class SoftHsmBrowser : public ::testing::Test {
protected:
    // The config file and SOFTHSM2_CONF come first because both softhsm2-util and the loaded
    // module take the token directory from that variable. The token must exist before the module
    // loads and the slots are enumerated, and the tree and detail list are built last on the
    // enumerated monitor.
    void SetUp() override {
        if (::access(kSoftHsmModule, R_OK) != 0) GTEST_SKIP() << "SoftHSM2 is not installed";
        ASSERT_TRUE(dir_.isValid());
        const QString tokens = dir_.filePath("tokens");
        ASSERT_TRUE(QDir().mkpath(tokens));
        const QString conf = dir_.filePath("softhsm2.conf");
        // The stream is a temporary, so it is flushed and closed at the end of this statement,
        // before the variable is set and the utility reads the file.
        std::ofstream(conf.toStdString()) << "directories.tokendir = " << tokens.toStdString()
                                          << "\nobjectstore.backend = file\nlog.level = ERROR\n";
        ::setenv("SOFTHSM2_CONF", conf.toLocal8Bit().constData(), 1);
        QProcess util;
        // --free puts the token in the first free slot. Slot() looks for the label "HSM", and
        // LogIn passes the user PIN "123456" given here.
        util.start("softhsm2-util", {"--init-token", "--free", "--label", "HSM", "--so-pin",
                                     "12345678", "--pin", "123456"});
        ASSERT_TRUE(util.waitForFinished(20000));
        ASSERT_EQ(util.exitCode(), 0) << util.readAllStandardError().toStdString();
        ASSERT_TRUE(LoadPkcs11Module(module_, ProductProfile::Instance(), kSoftHsmModule))
            << module_.FailureText().toStdString();
        // An EXPECT rather than an ASSERT, so the tests still run if the module ever offers a
        // vendor table.
        EXPECT_EQ(module_.extensions, nullptr);
        // Simple display gives the container layout once logged in. Listing before login lets
        // objects appear without a login.
        policy_.displaySimple = true;
        policy_.enumerateBeforeLogin = true;
        // The monitor enumerates before the tree is built on it. The view gets the tree's model
        // before the detail list is made, so items selected through view_ belong to the model it
        // shows.
        monitor_ = std::make_unique<SlotMonitor>(module_, nullptr);
        ASSERT_EQ(monitor_->Enumerate(), CKR_OK);
        tree_ = std::make_unique<TokenTree>(module_, *monitor_, policy_, owner_, view_);
        view_.model = tree_->model();
        details_ = std::make_unique<DetailList>(module_, *monitor_, policy_, *tree_, view_);
    }
    // Teardown runs in reverse order. monitor_ is set only after the module loaded, so a skipped
    // or failed SetUp finalizes nothing.
    void TearDown() override {
        details_.reset();
        tree_.reset();
        if (monitor_) {
            module_.Finalize();
            monitor_.reset();
        }
    }

    // The lines from the one equal to first on, with the keys (the last two lines, in the module's
    // search order) sorted.
    QStringList Block(const QStringList& lines, const QString& first, qsizetype size) {
        const qsizetype at = lines.indexOf(first);
        if (at < 0) return {};
        QStringList block = lines.mid(at, size);
        if (block.size() == size) {
            QStringList keys = block.mid(size - 2);
            keys.sort();
            block = block.mid(0, size - 2) + keys;
        }
        return block;
    }

    // The slot of the token labelled "HSM".
    CK_SLOT_ID Slot() {
        // Each slot's token info is read straight from the module. The label is blank-padded, so
        // comparing four bytes with "HSM " matches HSM followed by padding. The function returns 0
        // when nothing matches, and callers assert against that.
        for (std::uint32_t i = 0; i < monitor_->count(); ++i) {
            CK_TOKEN_INFO info{};
            const CK_SLOT_ID id = monitor_->EntryAt(i)->slot_id.load();
            if (module_.functions->C_GetTokenInfo(id, &info) == CKR_OK &&
                std::memcmp(info.label, "HSM ", 4) == 0)
                return id;
        }
        return 0;
    }

    // Logs in on a session recorded in the slot's entry and stores a certificate with its key
    // pair (private key: signing only).
    void LogInAndStore(CK_SLOT_ID slot, const TestCertificate& cert) {
        CK_SESSION_HANDLE s = 0;
        // ASSERT inside a void helper only returns from that helper. ASSERT_NO_FATAL_FAILURE turns
        // a failure there into a return from this one as well, so Store never runs without a
        // logged-in session.
        ASSERT_NO_FATAL_FAILURE(LogIn(slot, &s));
        ASSERT_NO_FATAL_FAILURE(Store(s, cert, "K1", /*decrypt=*/false));
    }

    void LogIn(CK_SLOT_ID slot, CK_SESSION_HANDLE* s) {
        CK_FUNCTION_LIST* f = module_.functions;
        // Creating token objects needs a read-write session, and PKCS#11 requires
        // CKF_SERIAL_SESSION for every session.
        ASSERT_EQ(f->C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, s),
                  CKR_OK);
        ASSERT_EQ(LoginWithPin(f, *s, CKU_USER, "123456"), CKR_OK);
        // The session is handed to the slot's entry, and the entry is marked logged in, so the
        // tree and detail list see the token as logged in.
        monitor_->SetSession(monitor_->FindEntry(slot), *s, 2);
        monitor_->MarkLoggedIn(monitor_->FindEntry(slot), 0);
    }

    // A certificate and its key pair with the given CKA_ID; the private key signs, or decrypts.
    void Store(CK_SESSION_HANDLE s, const TestCertificate& cert, std::string id, bool decrypt) {
        CK_FUNCTION_LIST* f = module_.functions;
        // Every attribute points at locals of this function, including the by-value id, so all
        // values stay valid through the C_CreateObject calls below. The label is passed as 5 bytes
        // without its NUL.
        CK_BBOOL yes = CK_TRUE, no = CK_FALSE;
        CK_OBJECT_CLASS cert_class = CKO_CERTIFICATE, pub = CKO_PUBLIC_KEY, priv = CKO_PRIVATE_KEY;
        CK_CERTIFICATE_TYPE x509 = CKC_X_509;
        CK_KEY_TYPE rsa = CKK_RSA;
        char label[] = "alice";
        // Filler of the modulus's length. The tests here only read attributes.
        std::vector<CK_BYTE> private_exponent(cert.modulus.size(), 0x5A);
        auto data = [](const std::vector<CK_BYTE>& v) { return const_cast<CK_BYTE*>(v.data()); };
        // With decrypt false, the public key only verifies and the private key only signs, which
        // the tree shows as Signature. With decrypt true, the keys encrypt and decrypt, which the
        // tree shows as Key Exchange.
        std::vector<std::vector<CK_ATTRIBUTE>> objects = {
            {{CKA_CLASS, &cert_class, sizeof cert_class},
             {CKA_CERTIFICATE_TYPE, &x509, sizeof x509},
             {CKA_TOKEN, &yes, sizeof yes},
             {CKA_LABEL, label, 5},
             {CKA_ID, id.data(), id.size()},
             {CKA_SUBJECT, data(cert.subject), cert.subject.size()},
             {CKA_VALUE, data(cert.der), cert.der.size()}},
            {{CKA_CLASS, &pub, sizeof pub},
             {CKA_KEY_TYPE, &rsa, sizeof rsa},
             {CKA_TOKEN, &yes, sizeof yes},
             {CKA_ID, id.data(), id.size()},
             {CKA_MODULUS, data(cert.modulus), cert.modulus.size()},
             {CKA_PUBLIC_EXPONENT, data(cert.exponent), cert.exponent.size()},
             {CKA_VERIFY, &yes, sizeof yes},
             {CKA_ENCRYPT, decrypt ? &yes : &no, sizeof no}},
            {{CKA_CLASS, &priv, sizeof priv},
             {CKA_KEY_TYPE, &rsa, sizeof rsa},
             {CKA_TOKEN, &yes, sizeof yes},
             {CKA_PRIVATE, &yes, sizeof yes},
             {CKA_ID, id.data(), id.size()},
             {CKA_MODULUS, data(cert.modulus), cert.modulus.size()},
             {CKA_PUBLIC_EXPONENT, data(cert.exponent), cert.exponent.size()},
             {CKA_PRIVATE_EXPONENT, private_exponent.data(), private_exponent.size()},
             {CKA_SIGN, decrypt ? &no : &yes, sizeof yes},
             {CKA_DECRYPT, decrypt ? &yes : &no, sizeof no}},
        };
        for (auto& templ : objects) {
            CK_OBJECT_HANDLE h = 0;
            ASSERT_EQ(f->C_CreateObject(s, templ.data(), templ.size(), &h), CKR_OK);
        }
    }

    QTemporaryDir dir_;
    Pkcs11Module module_;
    PolicySettings policy_{nullptr};
    RecordingOwner owner_;
    FakeView view_;
    std::unique_ptr<SlotMonitor> monitor_;
    std::unique_ptr<TokenTree> tree_;
    std::unique_ptr<DetailList> details_;
};

TEST_F(SoftHsmBrowser, ObjectsListedInBothLayoutsWithTheirDetails) {
    const CK_SLOT_ID slot = Slot();
    ASSERT_NE(slot, 0u);
    // Key index 0 is a 1024-bit RSA key, which gives the Key Length row of 1024. The certificate's
    // item reads "Alice's Test CA ID", built from the subject CN and the issuer CN "Test CA".
    const auto cert = MakeTestCertificate({{"CN", "Alice"}}, kNow + 400 * kDay);
    LogInAndStore(slot, cert);

    // Logged in, simple display: the container layout; without container names everything
    // sits in the placeholder container, the key pair found across it.
    tree_->RefreshTokenTree(kRefreshRebuild, 0);
    const QStringList container = {
        "  2 HSM",
        "    9 " + TokenTree::PlaceholderContainerText(),
        "      5 Signature(Signature/Validation only)",
        "        7 Alice's Test CA ID",
        "        3 Public Key",
        "        6 Private Key",
    };
    QStringList lines = tree_->Describe();
    EXPECT_EQ(Block(lines, container[0], container.size()), container)
        << lines.join('\n').toStdString();

    // The key's rows although the module rejects the vendor container attribute.
    QStandardItem* pair = tree_->FindTokenItem(slot)->child(0)->child(0);
    QStandardItem* private_key =
        pair->child(1)->text() == "Private Key" ? pair->child(1) : pair->child(2);
    view_.SelectItem(private_key);
    DetailFillResult r = details_->ShowSelectedItemDetails(false);
    EXPECT_EQ(r.result, 1);
    // The ID row shows CKA_ID "K1" as its bytes 4B 31 and as text. No container name can be read,
    // hence "-".
    const QList<QPair<QString, QString>> rows = {{"Container Name", "-"},
                                                 {"ID", "4B 31   |  K1"},
                                                 {"Key Length", "1024"},
                                                 {"available for Signature", "Yes"},
                                                 {"available for Decryption", "No"}};
    EXPECT_EQ(details_->Rows(), rows);
    view_.SelectItem(pair->child(0));
    EXPECT_EQ(details_->ShowSelectedItemDetails(true).result, 1);
    EXPECT_EQ(details_->Rows().size(), 12);

    // Detailed display: the certificate layout even when logged in.
    policy_.displaySimple = false;
    // With detailed display the keys sit under their certificate's item rather than in a
    // container, while still logged in.
    tree_->RefreshTokenTree(kRefreshRebuild, 0);
    const QStringList certificate = {"  2 HSM", "    5 Alice's Test CA ID", "      7 Certificate",
                                     "      3 Public Key", "      6 Private Key"};
    lines = tree_->Describe();
    EXPECT_EQ(Block(lines, certificate[0], certificate.size()), certificate)
        << lines.join('\n').toStdString();
}

// Two key pairs that share a CKA_ID (pkcs11-tool and other clients often reuse one) stay two
// key pairs, each labelled by its own keys.
TEST_F(SoftHsmBrowser, KeyPairsSharingAnIdStayApart) {
    const CK_SLOT_ID slot = Slot();
    ASSERT_NE(slot, 0u);
    CK_SESSION_HANDLE s = 0;
    ASSERT_NO_FATAL_FAILURE(LogIn(slot, &s));
    // Key indices 0 and 1 are different RSA keys, so the pairs differ only by public value while
    // both carry CKA_ID "01".
    ASSERT_NO_FATAL_FAILURE(Store(s, MakeTestCertificate({{"CN", "Signer"}}, kNow + 400 * kDay, 0),
                                  "01", /*decrypt=*/false));
    ASSERT_NO_FATAL_FAILURE(Store(s, MakeTestCertificate({{"CN", "Crypt"}}, kNow + 400 * kDay, 1),
                                  "01", /*decrypt=*/true));
    tree_->RefreshTokenTree(kRefreshRebuild, 0);
    QStandardItem* placeholder = tree_->FindTokenItem(slot)->child(0);
    ASSERT_TRUE(TokenTree::IsPlaceholderContainer(placeholder));
    QStringList pairs;
    // Each pair becomes its text plus its children's sorted texts, and the pairs are then sorted.
    // Neither the search order nor the order under the placeholder affects the result.
    for (int p = 0; p < placeholder->rowCount(); ++p) {
        QStandardItem* pair = placeholder->child(p);
        QStringList children;
        for (int k = 0; k < pair->rowCount(); ++k) children << pair->child(k)->text();
        children.sort();
        pairs << pair->text() + ": " + children.join(", ");
    }
    pairs.sort();
    EXPECT_EQ(pairs, (QStringList{"Key Exchange(Encryption/Decryption etc.): Crypt's Test CA ID, "
                                  "Private Key, Public Key",
                                  "Signature(Signature/Validation only): Private Key, Public Key, "
                                  "Signer's Test CA ID"}))
        << pairs.join('\n').toStdString();
}

}  // namespace
}  // namespace tarnel::testing
