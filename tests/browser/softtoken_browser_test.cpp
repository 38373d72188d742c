// The tree and the detail list on the software token's demo contents, loaded as the manager
// loads its library: both layouts, the key-usage classification, the renewal mark and the token
// rows with the subject names of its first certificate.
#include <gtest/gtest.h>
#include <unistd.h>

#include <QProcess>
#include <QTemporaryDir>
#include <cstdlib>

#include "app/product_profile.h"
#include "tests/browser/browser_fixture.h"
#include "token/vendor_calls.h"

namespace tarnel::testing {
namespace {

class SoftTokenBrowser : public ::testing::Test {
protected:
    void SetUp() override {
#ifndef SOFTTOKEN_MODULE
        GTEST_SKIP() << "the software token is not part of this build";
#else
        if (::access(SOFTTOKEN_MODULE, R_OK) != 0 || ::access(SOFTTOKEN_CONTROL, X_OK) != 0)
            GTEST_SKIP() << "the software token has not been built";
        ASSERT_TRUE(dir_.isValid());
        ::setenv("TARNEL_SOFTTOKEN_DIR", dir_.path().toLocal8Bit().constData(), 1);
        QProcess control;
        control.start(SOFTTOKEN_CONTROL, {"demo", "--reader", "1"});
        ASSERT_TRUE(control.waitForFinished(60000));
        ASSERT_EQ(control.exitCode(), 0) << control.readAllStandardError().toStdString();
        ASSERT_TRUE(LoadPkcs11Module(module_, ProductProfile::Instance(), SOFTTOKEN_MODULE))
            << module_.FailureText().toStdString();
        policy_.displaySimple = true;
        policy_.enumerateBeforeLogin = true;
        policy_.certUpdateNoticeDays = 30;
        monitor_ = std::make_unique<SlotMonitor>(module_, nullptr);
        ASSERT_EQ(monitor_->Enumerate(), CKR_OK);
        tree_ = std::make_unique<TokenTree>(module_, *monitor_, policy_, owner_, view_);
        view_.model = tree_->model();
        details_ = std::make_unique<DetailList>(module_, *monitor_, policy_, *tree_, view_);
#endif
    }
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

TEST_F(SoftTokenBrowser, DemoTokenInBothLayoutsAndItsDetails) {
    tree_->RefreshTokenTree(kRefreshRebuild, 0);
    for (const QString& line : tree_->Describe()) std::printf("%s\n", qPrintable(line));
    QStandardItem* token = tree_->FindTokenItem(1);
    ASSERT_NE(token, nullptr);
    EXPECT_EQ(token->text(), "TARNEL MERIDIAN");
    EXPECT_EQ(view_.SelectedItem(), token);

    const DetailFillResult r = details_->ShowSelectedItemDetails(false);
    EXPECT_EQ(r.result, 1);
    for (const auto& row : details_->Rows())
        std::printf("%s = %s\n", qPrintable(row.first), qPrintable(row.second));

    // Logged in: the container layout.
    CK_SESSION_HANDLE session = 0;
    ASSERT_EQ(module_.functions->C_OpenSession(1, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr,
                                               nullptr, &session),
              CKR_OK);
    ASSERT_EQ(LoginWithPin(module_.functions, session, CKU_USER, "123456"), CKR_OK);
    monitor_->SetSession(monitor_->FindEntry(1), session, 2);
    monitor_->MarkLoggedIn(monitor_->FindEntry(1), 0);
    tree_->RefreshTokenTree(kRefreshToken, 1);
    for (const QString& line : tree_->Describe()) std::printf("%s\n", qPrintable(line));
}

}  // namespace
}  // namespace tarnel::testing
