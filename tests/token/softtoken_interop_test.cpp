// The binding and the slot monitor against the software token, loaded by the profile's bare file
// name: enumeration, the reader limit, insertion and removal made by tarnel-softtoken from another
// process, entries for readers added later, the end of the thread through C_Finalize, the
// shutdown clean-up, PINs outside ASCII, and readers numbered from 0.
#include <gtest/gtest.h>
#include <unistd.h>

#include <QProcess>
#include <QStringList>
#include <QTemporaryDir>
#include <cstdlib>
#include <thread>

#include "tests/token/token_test_support.h"
#include "token/pkcs11_module.h"
#include "token/product_profile.h"
#include "token/slot_monitor.h"
#include "token/vendor_calls.h"

namespace tarnel {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test::RecordingSink;

long long MsBetween(Clock::time_point a, Clock::time_point b) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(b - a).count();
}

// A user PIN with characters outside ASCII, in the locale's 8-bit encoding (UTF-8 here).
const char kUserPin[] = "p\xC3\xAFn-\xE2\x82\xAC-42";

class SoftToken : public ::testing::Test {
protected:
    void SetUp() override {
#ifndef SOFTTOKEN_MODULE
        GTEST_SKIP() << "the software token is not part of this build";
#else
        if (::access(SOFTTOKEN_MODULE, R_OK) != 0 || ::access(SOFTTOKEN_CONTROL, X_OK) != 0) {
            GTEST_SKIP() << "the software token has not been built";
        }
        ASSERT_TRUE(dir_.isValid());
        // Each test runs in a process of its own, so the store is this test's alone.
        ::setenv("TARNEL_SOFTTOKEN_DIR", dir_.path().toLocal8Bit().constData(), 1);
#endif
    }
    void TearDown() override {
        if (monitor_) {
            monitor_->Stop();
            module_.Finalize();
            monitor_.reset();
        }
    }

    // Runs the control command; its standard output, trimmed.
    static QString Control(const QStringList& args) {
#ifdef SOFTTOKEN_CONTROL
        QProcess p;
        p.start(SOFTTOKEN_CONTROL, args);
        if (!p.waitForFinished(30000) || p.exitStatus() != QProcess::NormalExit ||
            p.exitCode() != 0) {
            ADD_FAILURE() << "tarnel-softtoken " << args.join(' ').toStdString() << ": "
                          << p.readAllStandardError().toStdString();
        }
        return QString::fromLocal8Bit(p.readAllStandardOutput()).trimmed();
#else
        (void)args;
        return {};
#endif
    }
    // Creates a token, optionally in a reader; returns its serial number.
    static QString Create(const QString& label, QStringList extra = {}) {
        return Control(QStringList{"create", "--label", label, "--so-pin", "12345678", "--user-pin",
                                   QString::fromUtf8(kUserPin)} +
                       extra);
    }

    void LoadAndEnumerate() {
        ASSERT_TRUE(LoadPkcs11Module(module_, ProductProfile::Instance()))
            << module_.FailureText().toStdString();
        ASSERT_NE(module_.extensions, nullptr);
        monitor_ = std::make_unique<SlotMonitor>(module_, &sink_);
        ASSERT_EQ(monitor_->Enumerate(), CKR_OK);
    }

    // Opens a session on the slot, logs the user in and records both in the slot's entry.
    CK_SESSION_HANDLE LogIn(CK_SLOT_ID slot) {
        CK_SESSION_HANDLE session = 0;
        EXPECT_EQ(module_.functions->C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION,
                                                   nullptr, nullptr, &session),
                  CKR_OK);
        EXPECT_EQ(LoginWithPin(module_.functions, session, CKU_USER, kUserPin), CKR_OK);
        SlotEntry* entry = monitor_->FindEntry(slot);
        monitor_->SetSession(entry, session, 2);
        monitor_->MarkLoggedIn(entry, 0);
        return session;
    }

    QTemporaryDir dir_;
    Pkcs11Module module_;
    RecordingSink sink_;
    std::unique_ptr<SlotMonitor> monitor_;
};

TEST_F(SoftToken, EnumerationReadsPresenceTimeoutAndCardVersion) {
    Control({"readers", "3"});
    Create("First", {"--reader", "1", "--timeout-ms", "60000", "--card-version", "0x30001"});
    Create("Third", {"--reader", "3"});
    ASSERT_NO_FATAL_FAILURE(LoadAndEnumerate());
    EXPECT_FALSE(module_.slot_ids_shifted());
    ASSERT_EQ(monitor_->count(), 3u);
    const SlotEntry* first = monitor_->FindEntry(1);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->present, 1u);
    EXPECT_EQ(first->idle_timeout, 60000u);
    EXPECT_EQ(first->card_version, 0x30001u);
    EXPECT_EQ(monitor_->FindEntry(2)->present, 0u);
    EXPECT_EQ(monitor_->FindEntry(3)->present, 1u);
    EXPECT_EQ(monitor_->FindEntry(3)->idle_timeout, 0u);
}

TEST_F(SoftToken, SixtyFiveReadersLeaveTheTableEmpty) {
    Control({"readers", "65"});
    ASSERT_TRUE(LoadPkcs11Module(module_, ProductProfile::Instance()));
    monitor_ = std::make_unique<SlotMonitor>(module_, &sink_);
    EXPECT_EQ(monitor_->Enumerate(), CKR_BUFFER_TOO_SMALL);
    EXPECT_EQ(monitor_->count(), 0u);
}

TEST_F(SoftToken, InsertionAndRemovalByAnotherProcessArriveWithinASecond) {
    const QString serial = Create("Traveller", {"--reader", "1"});
    ASSERT_NO_FATAL_FAILURE(LoadAndEnumerate());
    ASSERT_TRUE(monitor_->Start());
    SlotEntry* entry = monitor_->FindEntry(1);
    ASSERT_NE(entry, nullptr);
    LogIn(1);

    // Removal, then re-insertion into the same reader: the entry is reused, and login and
    // session are cleared both times.
    std::size_t from = sink_.size();
    Control({"remove", "1"});
    auto done = Clock::now();
    auto removed = sink_.WaitFor(1, kEventTokenRemoved, from);
    ASSERT_TRUE(removed);
    std::printf("removal latency: %lld ms\n", MsBetween(done, *removed));
    EXPECT_LT(MsBetween(done, *removed), 1000);
    EXPECT_EQ(entry->present, 0u);
    EXPECT_EQ(entry->logged_in, 0u);
    EXPECT_EQ(entry->session, 0u);

    entry->logged_in = 1;  // as if a stale login had been recorded meanwhile
    entry->session = 99;
    from = sink_.size();
    Control({"insert", serial, "1"});
    done = Clock::now();
    auto inserted = sink_.WaitFor(1, kEventTokenInserted, from);
    ASSERT_TRUE(inserted);
    std::printf("insertion latency: %lld ms\n", MsBetween(done, *inserted));
    EXPECT_LT(MsBetween(done, *inserted), 1000);
    EXPECT_EQ(monitor_->FindEntry(1), entry);
    EXPECT_EQ(monitor_->count(), 2u);
    EXPECT_EQ(entry->present, 1u);
    EXPECT_EQ(entry->logged_in, 0u);
    EXPECT_EQ(entry->session, 0u);
    EXPECT_EQ(entry->session_flags, 0u);
}

TEST_F(SoftToken, AReaderAddedLaterGetsAnEntry) {
    ASSERT_NO_FATAL_FAILURE(LoadAndEnumerate());
    ASSERT_EQ(monitor_->count(), 2u);
    ASSERT_TRUE(monitor_->Start());
    const QString serial = Create("Late");
    Control({"readers", "3"});
    Control({"insert", serial, "3"});
    ASSERT_TRUE(sink_.WaitFor(3, kEventTokenInserted));
    EXPECT_EQ(monitor_->count(), 3u);
    ASSERT_NE(monitor_->FindEntry(3), nullptr);
    EXPECT_EQ(monitor_->FindEntry(3)->present, 1u);
}

TEST_F(SoftToken, FinalizeEndsTheThreadWhileRunningIsStillSet) {
    ASSERT_NO_FATAL_FAILURE(LoadAndEnumerate());
    ASSERT_TRUE(monitor_->Start());
    std::this_thread::sleep_for(200ms);  // let the thread enter the wait
    module_.Finalize();
    EXPECT_TRUE(monitor_->JoinFor(2s));
    EXPECT_TRUE(monitor_->running());
    EXPECT_EQ(monitor_->last_result(), CKR_CRYPTOKI_NOT_INITIALIZED);
}

TEST_F(SoftToken, DestructorLogsOutAndClosesRecordedSessions) {
    Create("Kept", {"--reader", "1"});
    ASSERT_NO_FATAL_FAILURE(LoadAndEnumerate());
    ASSERT_TRUE(monitor_->Start());
    const CK_SESSION_HANDLE session = LogIn(1);
    CK_SESSION_INFO info{};
    ASSERT_EQ(module_.functions->C_GetSessionInfo(session, &info), CKR_OK);
    EXPECT_EQ(info.state, CKS_RW_USER_FUNCTIONS);

    // The library stays initialized here so the clean-up is visible. The destructor waits for
    // the thread, which ends at the next event once running is cleared (a token inserted into
    // the other reader), and then closes the session.
    monitor_->Stop();
    std::thread destroyer([&] { monitor_.reset(); });
    Create("Wake", {"--reader", "2"});
    destroyer.join();  // at most the destructor's bounded wait
    EXPECT_EQ(module_.functions->C_GetSessionInfo(session, &info), CKR_SESSION_HANDLE_INVALID);
}

TEST_F(SoftToken, ReadersNumberedFromZeroAreShiftedByOne) {
    Control({"readers", "2", "--first-id", "0"});
    const QString serial = Create("Zero", {"--reader", "0", "--timeout-ms", "30000"});
    ASSERT_NO_FATAL_FAILURE(LoadAndEnumerate());
    ASSERT_TRUE(module_.slot_ids_shifted());
    ASSERT_EQ(monitor_->count(), 2u);
    EXPECT_EQ(monitor_->EntryAt(0)->slot_id, 1u);
    EXPECT_EQ(monitor_->EntryAt(0)->present, 1u);
    EXPECT_EQ(monitor_->EntryAt(0)->idle_timeout, 30000u);
    EXPECT_EQ(monitor_->EntryAt(1)->slot_id, 2u);

    ASSERT_TRUE(monitor_->Start());
    const CK_SESSION_HANDLE session = LogIn(1);
    CK_SESSION_INFO info{};
    ASSERT_EQ(module_.functions->C_GetSessionInfo(session, &info), CKR_OK);
    EXPECT_EQ(info.slotID, 1u);
    std::uint8_t retry[TARNEL_PIN_RETRY_INFO_SIZE] = {};
    EXPECT_EQ(GetPinRetryInfo(module_, 1, retry), CKR_OK);
    EXPECT_GT(retry[3], 0);

    std::size_t from = sink_.size();
    Control({"remove", "0"});
    EXPECT_TRUE(sink_.WaitFor(1, kEventTokenRemoved, from));
    from = sink_.size();
    Control({"insert", serial, "0"});
    EXPECT_TRUE(sink_.WaitFor(1, kEventTokenInserted, from));
    EXPECT_EQ(monitor_->count(), 2u);
    EXPECT_EQ(monitor_->EntryAt(0)->present, 1u);
}

}  // namespace
}  // namespace tarnel
