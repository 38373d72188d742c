// The tree and the detail list on the software token's demo contents, loaded as the manager
// loads its library: both layouts, the key-usage classification, the renewal mark and the token
// rows with the subject names of its first certificate.
#include <gtest/gtest.h>
#include <unistd.h>

#include <QProcess>
#include <QTemporaryDir>
#include <cstdlib>

#include "tests/browser/browser_fixture.h"
#include "token/product_profile.h"
#include "token/vendor_calls.h"

namespace tarnel::testing {
namespace {

class SoftTokenBrowser : public ::testing::Test {
protected:
    void SetUp() override {
#ifndef SOFTTOKEN_MODULE
        // Builds without SOFTTOKEN_MODULE skip every test here.
        GTEST_SKIP() << "the software token is not part of this build";
#else
        // The tests skip rather than fail unless the module is readable and the control tool is
        // executable.
        if (::access(SOFTTOKEN_MODULE, R_OK) != 0 || ::access(SOFTTOKEN_CONTROL, X_OK) != 0)
            GTEST_SKIP() << "the software token has not been built";
        ASSERT_TRUE(dir_.isValid());
        ::setenv("TARNEL_SOFTTOKEN_DIR", dir_.path().toLocal8Bit().constData(), 1);
        // TARNEL_SOFTTOKEN_DIR is set to the temporary directory just above, before the control
        // tool starts and before the module loads, so both inherit the same directory.
        QProcess control;
        // The demo contents go into reader 1, which is why the test uses slot 1. The wait allows
        // up to a minute.
        control.start(SOFTTOKEN_CONTROL, {"demo", "--reader", "1"});
        ASSERT_TRUE(control.waitForFinished(60000));
        ASSERT_EQ(control.exitCode(), 0) << control.readAllStandardError().toStdString();
        ASSERT_TRUE(LoadPkcs11Module(module_, ProductProfile::Instance(), SOFTTOKEN_MODULE))
            << module_.FailureText().toStdString();
        policy_.displaySimple = true;
        policy_.enumerateBeforeLogin = true;
        // A 30-day notice period is what marks Bob's soon-expiring certificate with [Update
        // Needed].
        policy_.certUpdateNoticeDays = 30;
        monitor_ = std::make_unique<SlotMonitor>(module_, nullptr);
        ASSERT_EQ(monitor_->Enumerate(), CKR_OK);
        tree_ = std::make_unique<TokenTree>(module_, *monitor_, policy_, owner_, view_);
        view_.model = tree_->model();
        details_ = std::make_unique<DetailList>(module_, *monitor_, policy_, *tree_, view_);
#endif
    }
    // When SetUp skips, monitor_ stays null, so Finalize runs only for a module that was loaded.
    void TearDown() override {
        details_.reset();
        tree_.reset();
        if (monitor_) {
            module_.Finalize();
            monitor_.reset();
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

// Index of the first line of the described tree that equals text, or -1.
qsizetype LineOf(const QStringList& lines, const QString& text) {
    // The match is exact, leading blanks included, so a hit also checks the item's depth.
    return lines.indexOf(text);
}

TEST_F(SoftTokenBrowser, DemoTokenInBothLayoutsAndItsDetails) {
    tree_->RefreshTokenTree(kRefreshRebuild, 0);
    QStandardItem* token = tree_->FindTokenItem(1);
    ASSERT_NE(token, nullptr);
    EXPECT_EQ(token->text(), "TARNEL MERIDIAN");
    // The rebuild selects the token item, and the detail list below is filled for that selection.
    EXPECT_EQ(view_.SelectedItem(), token);

    // Before login: the certificate layout with the public objects.
    QStringList lines = tree_->Describe();
    // Lines after a hit are read with value(), which yields an empty string past the end. A short
    // tree then fails the comparison instead of indexing out of range.
    const qsizetype alice = LineOf(lines, "    5 Alice Example's Tarnel Demo Root CA ID");
    ASSERT_GE(alice, 0) << lines.join('\n').toStdString();
    EXPECT_EQ(lines.value(alice + 1), "      7 Certificate");
    EXPECT_EQ(lines.value(alice + 2), "      3 Public Key");
    const qsizetype bob = LineOf(lines, "    5 Bob Expiring Soon's Tarnel Demo Root CA ID");
    ASSERT_GE(bob, 0);
    EXPECT_EQ(lines.value(bob + 1), "      7 [Update Needed]Certificate");
    EXPECT_GE(LineOf(lines, "    9 Data"), 0);

    // The token's rows: its name, the CN of its first certificate, the information rows.
    const DetailFillResult r = details_->ShowSelectedItemDetails(false);
    EXPECT_EQ(r.result, 1);
    const auto rows = details_->Rows();
    // Only the first two rows and the titles of the third and last are checked. The rows between
    // are the token's information rows.
    ASSERT_EQ(rows.size(), 11);
    EXPECT_EQ(rows[0], (QPair<QString, QString>{"Token Name", "TARNEL MERIDIAN"}));
    EXPECT_EQ(rows[1], (QPair<QString, QString>{"CN", "Alice Example"}));
    EXPECT_EQ(rows[2].first, "Manufacuerer");
    EXPECT_EQ(rows[10].first, "Firmware Version");

    // Logged in: the container layout, key pairs classified by their keys' usage.
    CK_SESSION_HANDLE session = 0;
    // The login happens outside the manager: the session is opened and logged in directly, then
    // handed to the monitor, and the entry is marked logged in before the refresh.
    ASSERT_EQ(module_.functions->C_OpenSession(1, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr,
                                               nullptr, &session),
              CKR_OK);
    ASSERT_EQ(LoginWithPin(module_.functions, session, CKU_USER, "123456"), CKR_OK);
    monitor_->SetSession(monitor_->FindEntry(1), session, 2);
    monitor_->MarkLoggedIn(monitor_->FindEntry(1), 0);
    // The root is selected first, so the refresh of token 1 has to move the selection back to the
    // token, as the next line expects.
    view_.SelectItem(tree_->root());
    tree_->RefreshTokenTree(kRefreshToken, 1);
    EXPECT_EQ(view_.SelectedItem(), token);
    lines = tree_->Describe();
    const QStringList exchange = {"    9 Alice Key Exchange",
                                  "      5 Key Exchange(Encryption/Decryption etc.)",
                                  "        7 Alice Example's Tarnel Demo Root CA ID",
                                  "        6 Private Key", "        3 Public Key"};
    const QStringList signature = {"    9 Alice Signature",
                                   "      5 Signature(Signature/Validation only)",
                                   "        7 Alice Example (signing)'s Tarnel Demo Root CA ID",
                                   "        6 Private Key", "        3 Public Key"};
    // Unlike the SoftHSM2 test, blocks are compared in a fixed order, private key before public
    // key, so this relies on the module listing them that way.
    for (const QStringList& pair : {exchange, signature}) {
        const qsizetype at = LineOf(lines, pair[0]);
        ASSERT_GE(at, 0) << lines.join('\n').toStdString();
        EXPECT_EQ(lines.mid(at, pair.size()), pair) << lines.join('\n').toStdString();
    }
    // Bob's certificate keeps its renewal mark in the container layout too.
    EXPECT_GE(LineOf(lines, "        8 [Update Needed]Bob Expiring Soon's Tarnel Demo Root CA ID"),
              0);
}

}  // namespace
}  // namespace tarnel::testing
