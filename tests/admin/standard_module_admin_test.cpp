// Renaming, deletion and initialization on a standard PKCS#11 module (SoftHSM2): deletion with
// C_DestroyObject, initialization with C_InitToken and C_InitPIN, renaming refused with a reason.
#include <gtest/gtest.h>
#include <unistd.h>

#include <QProcess>
#include <QTemporaryDir>

#include "admin/token_admin_operations.h"
#include "tests/admin/token_admin_fixture.h"
#include "token/vendor_calls.h"

namespace tarnel::testing {
namespace {

// Library path that SetUp checks first; when it cannot be read, every test in this file is skipped
// rather than failed.
constexpr char kSoftHsm[] = "/usr/lib/softhsm/libsofthsm2.so";

// Each test gets a fresh SoftHSM2 token store in its own temporary directory: one token labelled
// STD with two data objects, a loaded module, an enumerated slot monitor and an admin host with
// that token selected.
class StandardModule : public ::testing::Test {
protected:
    void SetUp() override {
        if (::access(kSoftHsm, R_OK) != 0) GTEST_SKIP() << "SoftHSM2 is not installed";
        ASSERT_TRUE(dir_.isValid());
        QFile conf(dir_.filePath("softhsm2.conf"));
        // The tokens directory is created before the config names it, so softhsm2-util has
        // somewhere to keep the token.
        ASSERT_TRUE(dir_.path().size() > 0 && QDir(dir_.path()).mkpath("tokens"));
        ASSERT_TRUE(conf.open(QIODevice::WriteOnly));
        conf.write(
            ("directories.tokendir = " + dir_.filePath("tokens") + "\nobjectstore.backend = file\n")
                .toUtf8());
        conf.close();
        ::setenv("SOFTHSM2_CONF", conf.fileName().toLocal8Bit().constData(), 1);
        // --free takes the first free slot and initializes it with the fixture's SO and user PINs.
        Run("softhsm2-util",
            {"--init-token", "--free", "--label", "STD", "--so-pin", kSoPin, "--pin", kUserPin});
        QFile data(dir_.filePath("data.bin"));
        ASSERT_TRUE(data.open(QIODevice::WriteOnly));
        data.write("payload");
        data.close();
        // d1 and d2 are written as the user; DeletesOneDataObject removes d1 and checks that d2 is
        // still listed.
        for (const char* label : {"d1", "d2"}) {
            Run("pkcs11-tool",
                {"--module", kSoftHsm, "--token-label", "STD", "--login", "--pin", kUserPin,
                 "--write-object", data.fileName(), "--type", "data", "--label", label});
        }
        ASSERT_TRUE(LoadPkcs11Module(module_, ProductProfile::Instance(), kSoftHsm))
            << module_.FailureText().toStdString();
        monitor_ = std::make_unique<SlotMonitor>(module_, nullptr);
        ASSERT_EQ(monitor_->Enumerate(), CKR_OK);
        host_ = std::make_unique<AdminHost>(module_, *monitor_, ui_);
        host_->settings.displaySimple = false;
        // The token is picked by its tree line text, and its slot is kept in slot_ for LogIn and
        // CheckPin.
        ASSERT_NE(host_->Select("2 STD"), nullptr);
        slot_ = host_->Selection().slot;
    }
    // host_ goes first because it was built on module_ and monitor_; Finalize runs only when SetUp
    // got far enough to create the monitor, and Unload always runs.
    void TearDown() override {
        host_.reset();
        if (monitor_) {
            module_.Finalize();
            monitor_.reset();
        }
        module_.Unload();
    }
    // Runs an external tool, failing the assertion on a 60-second timeout or a nonzero exit code,
    // with the tool's stderr in the message.
    void Run(const QString& program, const QStringList& args) {
        QProcess p;
        p.start(program, args);
        ASSERT_TRUE(p.waitForFinished(60000)) << program.toStdString();
        ASSERT_EQ(p.exitCode(), 0)
            << program.toStdString() << ": " << p.readAllStandardError().toStdString();
    }
    // Reuses the slot entry's session when there is one; otherwise opens a read-write session and
    // registers it with the monitor. It then logs in as user and marks the entry as logged in.
    void LogIn() {
        SlotEntry* entry = monitor_->FindEntry(slot_);
        ASSERT_NE(entry, nullptr);
        CK_SESSION_HANDLE s = entry->session.load();
        if (!s) {
            ASSERT_EQ(module_.functions->C_OpenSession(slot_, CKF_SERIAL_SESSION | CKF_RW_SESSION,
                                                       nullptr, nullptr, &s),
                      CKR_OK);
            monitor_->SetSession(entry, s, 2);
        }
        ASSERT_EQ(LoginWithPin(module_.functions, s, CKU_USER, kUserPin), CKR_OK);
        monitor_->MarkLoggedIn(entry, 0);
    }
    // Probes a PIN on a separate session, logging out and closing whatever the result, so the
    // fixture's own session is left untouched; it returns the open error or the login result.
    CK_RV CheckPin(CK_SLOT_ID slot, CK_USER_TYPE user, const std::string& pin) {
        CK_FUNCTION_LIST* f = module_.functions;
        CK_SESSION_HANDLE s = 0;
        CK_RV rv =
            f->C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &s);
        if (rv != CKR_OK) return rv;
        rv = LoginWithPin(f, s, user, pin);
        (void)f->C_Logout(s);
        (void)f->C_CloseSession(s);
        return rv;
    }

    QTemporaryDir dir_;
    Pkcs11Module module_;
    std::unique_ptr<SlotMonitor> monitor_;
    ActingUserInterface ui_;
    std::unique_ptr<AdminHost> host_;
    CK_SLOT_ID slot_ = 0;
};

// Renaming gives 0, exactly one error-styled message with the reason, and records no rename
// request.
TEST_F(StandardModule, RenameIsRefusedWithItsReason) {
    host_->new_name = "Other";
    EXPECT_EQ(RenameToken(*host_), 0);
    ASSERT_EQ(ui_.messages.size(), 1);
    EXPECT_EQ(ui_.messages[0].text,
              "Changind token name Failed\r\nThis token does not support renaming: its module can "
              "only set a name when the token is initialized");
    EXPECT_EQ(ui_.messages[0].style, kStyleError);
    EXPECT_TRUE(host_->rename_requests.empty());
}

TEST_F(StandardModule, DeletesOneDataObject) {
    LogIn();
    ASSERT_NE(host_->Select("6 d1"), nullptr);
    // The one scripted Yes answers the delete confirmation.
    ui_.answers = {kIdYes};
    EXPECT_EQ(DeleteSelection(*host_), 1);
    EXPECT_EQ(ui_.waits.back(), "Deleting Complete!");
    // Clearing the selection makes Lines list the whole tree, so both object rows can be searched.
    host_->Select("");
    const QStringList lines = host_->Lines();
    EXPECT_FALSE(lines.contains("      6 d1"));
    EXPECT_TRUE(lines.contains("      6 d2")) << lines.join('\n').toStdString();
}

// The user is logged in first, and the only PIN queued is the current SO PIN that C_InitToken
// needs.
TEST_F(StandardModule, InitializesWithTheCurrentSoPinAndSetsNewPins) {
    LogIn();
    ui_.pins.push_back({kSoPin});  // the current SO PIN, asked for C_InitToken
    host_->init_name = "Renewed";
    EXPECT_EQ(InitializeToken(*host_), 1);
    ASSERT_EQ(host_->init_requests.size(), 1u);
    EXPECT_TRUE(host_->init_requests.front().standard_module);
    EXPECT_EQ(ui_.texts(), QStringList{"Initializing Success!\r\nTo continue,Please login again"});
    // The token answers where the tree shows it, with the new label and PINs; its objects are
    // gone.
    QStandardItem* token = nullptr;
    QStandardItem* root = host_->tree().root();
    for (int r = 0; root && r < root->rowCount(); ++r)
        if (root->child(r)->text() == "Renewed") token = root->child(r);
    ASSERT_NE(token, nullptr) << host_->Lines().join('\n').toStdString();
    const CK_SLOT_ID slot = ReadTokenTreeItem(token)->parameter;
    // The old user PIN is now refused, while the new user and SO PINs both log in.
    EXPECT_EQ(CheckPin(slot, CKU_USER, kUserPin), CKR_PIN_INCORRECT);
    EXPECT_EQ(CheckPin(slot, CKU_USER, "654321"), CKR_OK);
    EXPECT_EQ(CheckPin(slot, CKU_SO, "87654321"), CKR_OK);
}

// InitializeToken still returns 1 with a wrong SO PIN; only the message tells of the failure, and
// the old user PIN still working shows nothing was reset.
TEST_F(StandardModule, WrongCurrentSoPinLeavesTheTokenAsItWas) {
    ui_.pins.push_back({"00000000"});
    EXPECT_EQ(InitializeToken(*host_), 1);
    EXPECT_EQ(ui_.texts(), QStringList{"Initializing Failed!"});
    EXPECT_EQ(CheckPin(slot_, CKU_USER, kUserPin), CKR_OK);
}

}  // namespace
}  // namespace tarnel::testing
