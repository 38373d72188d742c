// The binding and the slot monitor against SoftHSM2, a standard module without the vendor table:
// enumeration, login with a PIN through the wrapper, and insertion and removal made by
// softhsm2-util from another process reaching the sink through the polling fallback.
#include <gtest/gtest.h>

#include <QProcess>
#include <QStringList>
#include <QTemporaryDir>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "tests/token/token_test_support.h"
#include "token/pkcs11_module.h"
#include "token/product_profile.h"
#include "token/slot_monitor.h"
#include "token/vendor_calls.h"

namespace tarnel {
namespace {

using namespace std::chrono_literals;
using test::RecordingSink;

class SoftHsm : public ::testing::Test {
protected:
    void SetUp() override {
        if (::access(SOFTHSM_MODULE, R_OK) != 0) GTEST_SKIP() << "SoftHSM2 is not installed";
        ASSERT_TRUE(dir_.isValid());
        const QString tokens = dir_.filePath("tokens");
        ASSERT_TRUE(QDir().mkpath(tokens));
        const QString conf = dir_.filePath("softhsm2.conf");
        std::ofstream(conf.toStdString()) << "directories.tokendir = " << tokens.toStdString()
                                          << "\nobjectstore.backend = file\nlog.level = ERROR\n";
        // Each test runs in a process of its own, so the variable is this test's alone.
        ::setenv("SOFTHSM2_CONF", conf.toLocal8Bit().constData(), 1);
    }

    static bool Util(const QStringList& args) {
        QProcess p;
        p.start("softhsm2-util", args);
        if (!p.waitForFinished(20000)) return false;
        if (p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0) {
            ADD_FAILURE() << "softhsm2-util " << args.join(' ').toStdString() << ": "
                          << p.readAllStandardError().toStdString();
            return false;
        }
        return true;
    }
    static bool InitToken(const char* label) {
        return Util(
            {"--init-token", "--free", "--label", label, "--so-pin", "1234", "--pin", "1234"});
    }

    // The slot holding the token with this label, or 0.
    CK_SLOT_ID SlotOf(const char* label) {
        CK_SLOT_ID ids[64];
        CK_ULONG n = 64;
        if (module_.functions->C_GetSlotList(CK_TRUE, ids, &n) != CKR_OK) return 0;
        for (CK_ULONG i = 0; i < n; ++i) {
            CK_TOKEN_INFO info{};
            if (module_.functions->C_GetTokenInfo(ids[i], &info) != CKR_OK) continue;
            const std::string text(reinterpret_cast<const char*>(info.label), sizeof info.label);
            if (text.substr(0, text.find_last_not_of(' ') + 1) == label) return ids[i];
        }
        return 0;
    }

    QTemporaryDir dir_;
    Pkcs11Module module_;
    RecordingSink sink_;
};

TEST_F(SoftHsm, BindsWithoutVendorTableEnumeratesAndLogsIn) {
    ASSERT_TRUE(InitToken("Alpha"));
    ASSERT_TRUE(LoadPkcs11Module(module_, ProductProfile::Instance(), SOFTHSM_MODULE))
        << module_.FailureText().toStdString();
    EXPECT_EQ(module_.extensions, nullptr);
    EXPECT_EQ(module_.initialize_result(), CKR_OK);

    SlotMonitor monitor(module_, &sink_);
    ASSERT_EQ(monitor.Enumerate(), CKR_OK);
    const CK_SLOT_ID alpha = SlotOf("Alpha");
    ASSERT_NE(alpha, 0u);
    const SlotEntry* entry = monitor.FindEntry(alpha);
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->present, 1u);
    EXPECT_EQ(entry->idle_timeout, 0u);
    EXPECT_EQ(entry->card_version, 0u);

    CK_SESSION_HANDLE session = 0;
    ASSERT_EQ(module_.functions->C_OpenSession(alpha, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr,
                                               nullptr, &session),
              CKR_OK);
    EXPECT_EQ(LoginWithPin(module_.functions, session, CKU_USER, "9999"), CKR_PIN_INCORRECT);
    EXPECT_EQ(LoginWithPin(module_.functions, session, CKU_USER, "1234"), CKR_OK);
    EXPECT_EQ(LoginWithPin(module_.functions, session, CKU_USER, "1234"), CKR_OK);  // already
    monitor.SetSession(monitor.FindEntry(alpha), session, 2);
    module_.Finalize();
}

long long MsBetween(std::chrono::steady_clock::time_point a,
                    std::chrono::steady_clock::time_point b) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(b - a).count();
}

// SoftHSM2 reads its token folder only in C_Initialize: a token another process creates later
// stays invisible to a running module, one it deletes turns unreadable. So insertion is made by
// initializing the free slot through the module, removal by softhsm2-util from another process.
TEST_F(SoftHsm, InitializedAndDeletedTokensReachTheSink) {
    ASSERT_TRUE(InitToken("Alpha"));
    ASSERT_TRUE(LoadPkcs11Module(module_, ProductProfile::Instance(), SOFTHSM_MODULE));
    auto monitor = std::make_unique<SlotMonitor>(module_, &sink_);
    ASSERT_EQ(monitor->Enumerate(), CKR_OK);
    const CK_SLOT_ID alpha = SlotOf("Alpha");
    ASSERT_NE(alpha, 0u);
    ASSERT_EQ(monitor->count(), 2u);  // Alpha and the free slot
    const CK_SLOT_ID free_slot = monitor->EntryAt(0)->slot_id == alpha
                                     ? monitor->EntryAt(1)->slot_id
                                     : monitor->EntryAt(0)->slot_id;
    ASSERT_TRUE(monitor->Start());
    // Polling learns each token's identity at its first look; a change made before that look is
    // indistinguishable from the state at start.
    std::this_thread::sleep_for(std::chrono::milliseconds(SlotMonitor::kPollIntervalMs + 200));

    // The free slot's token becomes a different, initialized token: removal then insertion; the
    // module then offers a new free slot, which arrives as an insertion of its own.
    const char so_pin[] = "1234";
    CK_UTF8CHAR label[32];
    std::memset(label, ' ', sizeof label);
    std::memcpy(label, "Beta", 4);
    const auto initialized = std::chrono::steady_clock::now();
    ASSERT_EQ(module_.functions->C_InitToken(free_slot, (CK_UTF8CHAR*)so_pin, 4, label), CKR_OK);
    const auto inserted = sink_.WaitFor(free_slot, kEventTokenInserted, 0, 3s);
    ASSERT_TRUE(inserted) << "no insertion event for the initialized token";
    EXPECT_EQ(monitor->wait_mode(), SlotMonitor::WaitMode::kPolling);
    EXPECT_EQ(monitor->FindEntry(free_slot)->present, 1u);
    std::printf("insertion latency after C_InitToken: %lld ms\n",
                MsBetween(initialized, *inserted));
    EXPECT_LT(MsBetween(initialized, *inserted), 1000);
    for (int i = 0; i < 30 && monitor->count() < 3; ++i) std::this_thread::sleep_for(100ms);
    ASSERT_EQ(monitor->count(), 3u);
    EXPECT_TRUE(sink_.WaitFor(monitor->EntryAt(2)->slot_id, kEventTokenInserted, 0, 1s));

    const std::size_t before = sink_.size();
    ASSERT_TRUE(Util({"--delete-token", "--token", "Alpha"}));
    const auto deleted = std::chrono::steady_clock::now();
    const auto removed = sink_.WaitFor(alpha, kEventTokenRemoved, before, 3s);
    ASSERT_TRUE(removed) << "no removal event for the deleted token";
    std::printf("removal latency after softhsm2-util returned: %lld ms\n",
                MsBetween(deleted, *removed));
    EXPECT_LT(MsBetween(deleted, *removed), 1000);
    EXPECT_EQ(monitor->FindEntry(alpha)->present, 0u);

    monitor->Stop();
    module_.Finalize();
    monitor.reset();
}

// With an empty store SoftHSM2 numbers its free slot 0; the binding shifts it to 1.
TEST_F(SoftHsm, FreeSlotZeroIsMappedAndUsable) {
    ASSERT_TRUE(LoadPkcs11Module(module_, ProductProfile::Instance(), SOFTHSM_MODULE));
    ASSERT_TRUE(module_.slot_ids_shifted());
    SlotMonitor monitor(module_, &sink_);
    ASSERT_EQ(monitor.Enumerate(), CKR_OK);
    ASSERT_EQ(monitor.count(), 1u);
    EXPECT_EQ(monitor.EntryAt(0)->slot_id, 1u);
    EXPECT_EQ(monitor.EntryAt(0)->present, 1u);

    CK_UTF8CHAR label[32];
    std::memset(label, ' ', sizeof label);
    std::memcpy(label, "Zero", 4);
    ASSERT_EQ(module_.functions->C_InitToken(1, (CK_UTF8CHAR*)"1234", 4, label), CKR_OK);
    EXPECT_EQ(SlotOf("Zero"), 1u);
    CK_SESSION_HANDLE session = 0;
    ASSERT_EQ(module_.functions->C_OpenSession(1, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr,
                                               nullptr, &session),
              CKR_OK);
    CK_SESSION_INFO info{};
    ASSERT_EQ(module_.functions->C_GetSessionInfo(session, &info), CKR_OK);
    EXPECT_EQ(info.slotID, 1u);
    EXPECT_EQ(LoginWithPin(module_.functions, session, CKU_SO, "1234"), CKR_OK);
    EXPECT_EQ(InitPin(module_.functions, session, "4321"), CKR_OK);
    module_.Finalize();
}

}  // namespace
}  // namespace tarnel
