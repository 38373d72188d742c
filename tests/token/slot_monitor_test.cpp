// The slot monitor against the recording test module: enumeration into the table, the event code
// mapping and its effect on the entry fields, the event thread (vendor wait, standard wait and
// polling), its end through C_Finalize, the shutdown clean-up of recorded sessions, and broken
// modules: a wait that ignores C_Finalize, a wait that never blocks.
#include "token/slot_monitor.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "tests/token/token_test_support.h"
#include "token/pkcs11_module.h"
#include "token/product_profile.h"
#include "token/slot_event_pacer.h"

namespace tarnel {
namespace {

using namespace std::chrono_literals;
using test::FakeModule;
using test::RecordingSink;

class SlotMonitorTest : public ::testing::Test {
protected:
    explicit SlotMonitorTest(const char* path = FAKE_MODULE) : path_(path), fake_(path) {}

    void Load() {
        ASSERT_TRUE(LoadPkcs11Module(module_, ProductProfile::Instance(), path_))
            << module_.FailureText().toStdString();
        monitor_ = std::make_unique<SlotMonitor>(module_, &sink_);
        ASSERT_EQ(monitor_->Enumerate(), CKR_OK);
    }
    void TearDown() override {
        if (!monitor_) return;
        monitor_->Stop();
        module_.Finalize();
        monitor_.reset();
    }

    const char* path_;
    FakeModule fake_;
    Pkcs11Module module_;
    RecordingSink sink_;
    std::unique_ptr<SlotMonitor> monitor_;
};

TEST_F(SlotMonitorTest, EnumerationFillsPresenceTimeoutAndCardVersion) {
    fake_.SetSlots({{1, true}, {2, false}, {5, true}});
    const auto set_values = fake_.Fn<FakeSetSlotValuesFn>("fake_set_slot_values");
    set_values(1, 30000, 0x30001);
    set_values(2, 15000, 0x20000);
    set_values(5, 0, 0x10002);
    ASSERT_NO_FATAL_FAILURE(Load());

    ASSERT_EQ(monitor_->count(), 3u);
    struct Expected {
        CK_SLOT_ID slot;
        std::uint32_t present, timeout, version;
    };
    // The card-system version is read only for a present token; the time-out always.
    const Expected expected[] = {{1, 1, 30000, 0x30001}, {2, 0, 15000, 0}, {5, 1, 0, 0x10002}};
    for (std::uint32_t i = 0; i < 3; ++i) {
        const SlotEntry* e = monitor_->EntryAt(i);
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(e->slot_id, expected[i].slot);
        EXPECT_EQ(e->present, expected[i].present);
        EXPECT_EQ(e->idle_timeout, expected[i].timeout);
        EXPECT_EQ(e->card_version, expected[i].version);
        EXPECT_EQ(e->session, 0u);
        EXPECT_EQ(e->logged_in, 0u);
    }
    EXPECT_EQ(monitor_->EntryAt(3), nullptr);
    EXPECT_EQ(monitor_->FindEntry(5), monitor_->EntryAt(2));
    EXPECT_EQ(monitor_->FindEntry(3), nullptr);

    EXPECT_EQ(monitor_->current(), nullptr);
    EXPECT_EQ(monitor_->SelectSlot(2), 0);
    EXPECT_EQ(monitor_->current(), monitor_->EntryAt(1));
    EXPECT_EQ(monitor_->SelectSlot(9), -1);
    EXPECT_EQ(monitor_->current(), monitor_->EntryAt(1));
}

TEST_F(SlotMonitorTest, SixtyFiveSlotsLeaveTheTableEmptySixtyFourFillIt) {
    for (const CK_ULONG n : {65ul, 64ul}) {
        std::vector<std::pair<CK_SLOT_ID, bool>> slot_ids;
        for (CK_ULONG i = 1; i <= n; ++i) slot_ids.push_back({i, true});
        fake_.SetSlots(slot_ids);
        ASSERT_TRUE(LoadPkcs11Module(module_, ProductProfile::Instance(), path_));
        SlotMonitor monitor(module_, &sink_);
        const CK_RV rv = monitor.Enumerate();
        if (n == 65) {
            EXPECT_EQ(rv, CKR_BUFFER_TOO_SMALL);
            EXPECT_EQ(monitor.count(), 0u);
            EXPECT_EQ(monitor.last_result(), CKR_BUFFER_TOO_SMALL);
        } else {
            EXPECT_EQ(rv, CKR_OK);
            EXPECT_EQ(monitor.count(), 64u);
            // A full table drops events for slots it does not know.
            EXPECT_EQ(monitor.HandleEvent(65, TARNEL_EVENT_TOKEN_INSERTED), 0u);
            EXPECT_EQ(monitor.count(), 64u);
        }
        module_.Unload();
    }
}

TEST_F(SlotMonitorTest, EventCodesMapToPostedCodes) {
    ASSERT_NO_FATAL_FAILURE(Load());
    struct Case {
        CK_ULONG event;
        std::uint32_t code;
    };
    const Case cases[] = {
        {1, kEventTokenInserted},
        {2, kEventTokenRemoved},
        {3, kEventContentsChanged},
        {4, kEventContentsChanged},
        {5, kEventContentsChanged},
        {8, kEventContentsChanged},
        {6, kEventUserPinChanged},
        {9, kEventUserPinChanged},
        {7, kEventUserPinLocked},
        {10, kEventIdleTimeout},
        {0x10A, kEventSessionInvalidated},
        {0x10D, kEventSessionInvalidated},
        {0, 0},
        {11, 0},
        {0x10B, 0},
        {0x802, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.event);
        const std::size_t before = sink_.size();
        EXPECT_EQ(monitor_->HandleEvent(1, c.event), c.code);
        const auto events = sink_.events();
        if (c.code) {
            ASSERT_EQ(events.size(), before + 1);
            EXPECT_EQ(events.back().slot, 1u);
            EXPECT_EQ(events.back().code, c.code);
        } else {
            EXPECT_EQ(events.size(), before);
        }
    }
    // Slot 0 means "no slot": never tracked.
    EXPECT_EQ(monitor_->HandleEvent(0, TARNEL_EVENT_TOKEN_INSERTED), 0u);
    EXPECT_EQ(monitor_->count(), 2u);
}

TEST_F(SlotMonitorTest, EventsResetTheFieldsTheyOwn) {
    fake_.Fn<FakeSetSlotValuesFn>("fake_set_slot_values")(1, 20000, 0x30001);
    ASSERT_NO_FATAL_FAILURE(Load());
    SlotEntry* e = monitor_->FindEntry(1);
    ASSERT_NE(e, nullptr);
    auto log_in = [&] {
        monitor_->SetSession(e, 77, 2);
        monitor_->MarkLoggedIn(e, 5);
        e->idle_timeout = 1;
    };

    log_in();
    monitor_->HandleEvent(1, 0x10A);  // session invalidated: the handle stays for the window
    EXPECT_EQ(e->logged_in, 0u);
    EXPECT_EQ(e->owner_tag, 0u);
    EXPECT_EQ(e->session, 77u);
    EXPECT_EQ(e->session_flags, 0u);
    EXPECT_EQ(e->present, 1u);
    EXPECT_EQ(e->idle_timeout, 20000u);

    log_in();
    monitor_->HandleEvent(1, TARNEL_EVENT_TOKEN_REMOVED);
    EXPECT_EQ(e->present, 0u);
    EXPECT_EQ(e->logged_in, 0u);
    EXPECT_EQ(e->owner_tag, 0u);
    EXPECT_EQ(e->session, 0u);
    EXPECT_EQ(e->session_flags, 0u);
    EXPECT_EQ(e->idle_timeout, 0u);

    log_in();
    e->card_version = 9;
    monitor_->HandleEvent(1, TARNEL_EVENT_TOKEN_INSERTED);
    EXPECT_EQ(e->present, 1u);
    EXPECT_EQ(e->logged_in, 0u);
    EXPECT_EQ(e->session, 0u);
    EXPECT_EQ(e->session_flags, 0u);
    EXPECT_EQ(e->idle_timeout, 20000u);
    EXPECT_EQ(e->card_version, 0x30001u);
    // The dropped session handles are the module's business: none was closed.
    EXPECT_TRUE(fake_.SessionsPassed("C_CloseSession").empty());
}

TEST_F(SlotMonitorTest, SessionAndLoginBookkeeping) {
    fake_.Fn<FakeSetSlotValuesFn>("fake_set_slot_values")(1, 12000, 0);
    ASSERT_NO_FATAL_FAILURE(Load());
    SlotEntry* e = monitor_->FindEntry(1);
    monitor_->SetSession(e, 40, 6);
    e->idle_timeout = 3;
    monitor_->SetSession(e, 41, 2);  // replaces and closes the old session, re-reads the time-out
    EXPECT_EQ(fake_.SessionsPassed("C_CloseSession"), std::vector<CK_SESSION_HANDLE>{40});
    EXPECT_EQ(e->session, 41u);
    EXPECT_EQ(e->session_flags, 2u);
    EXPECT_EQ(e->idle_timeout, 12000u);
    monitor_->SetSession(e, 41, 6);  // the same session is not closed
    EXPECT_EQ(fake_.SessionsPassed("C_CloseSession").size(), 1u);

    monitor_->MarkLoggedIn(e, 3);
    EXPECT_EQ(e->logged_in, 1u);
    EXPECT_EQ(e->owner_tag, 3u);
    monitor_->MarkLoggedOut(e, 4);  // another tag leaves the owner
    EXPECT_EQ(e->logged_in, 0u);
    EXPECT_EQ(e->owner_tag, 3u);
    monitor_->MarkLoggedOut(e, 3);
    EXPECT_EQ(e->owner_tag, 0u);
    monitor_->ClearSession(e);
    EXPECT_EQ(e->session, 0u);
    EXPECT_EQ(e->session_flags, 0u);
    monitor_->SetSession(nullptr, 1, 2);  // no entry: nothing happens
}

TEST_F(SlotMonitorTest, ThreadDeliversEventsAppendsSlotsAndReusesEntries) {
    ASSERT_NO_FATAL_FAILURE(Load());
    ASSERT_TRUE(monitor_->Start());
    SlotEntry* e = monitor_->FindEntry(1);
    monitor_->SetSession(e, 50, 2);
    monitor_->MarkLoggedIn(e, 0);

    fake_.PushEvent(1, TARNEL_EVENT_USER_PIN_LOCKED);
    EXPECT_TRUE(sink_.WaitFor(1, kEventUserPinLocked));
    EXPECT_EQ(monitor_->wait_mode(), SlotMonitor::WaitMode::kVendorWait);

    // Removal then re-insertion: the same entry, login and session cleared both times.
    fake_.SetPresent(1, false);
    fake_.PushEvent(1, TARNEL_EVENT_TOKEN_REMOVED);
    ASSERT_TRUE(sink_.WaitFor(1, kEventTokenRemoved));
    EXPECT_EQ(e->logged_in, 0u);
    EXPECT_EQ(e->session, 0u);
    monitor_->SetSession(e, 51, 2);
    monitor_->MarkLoggedIn(e, 0);
    fake_.SetPresent(1, true);
    fake_.PushEvent(1, TARNEL_EVENT_TOKEN_INSERTED);
    ASSERT_TRUE(sink_.WaitFor(1, kEventTokenInserted));
    EXPECT_EQ(monitor_->count(), 2u);
    EXPECT_EQ(monitor_->FindEntry(1), e);
    EXPECT_EQ(e->present, 1u);
    EXPECT_EQ(e->logged_in, 0u);
    EXPECT_EQ(e->session, 0u);

    // A slot not listed at start gets an entry of its own.
    fake_.SetPresent(9, true);
    fake_.PushEvent(9, TARNEL_EVENT_TOKEN_INSERTED);
    ASSERT_TRUE(sink_.WaitFor(9, kEventTokenInserted));
    EXPECT_EQ(monitor_->count(), 3u);
    ASSERT_NE(monitor_->FindEntry(9), nullptr);
    EXPECT_EQ(monitor_->FindEntry(9)->present, 1u);
}

TEST_F(SlotMonitorTest, FailedWaitIsRetriedAfterAPause) {
    ASSERT_NO_FATAL_FAILURE(Load());
    ASSERT_TRUE(monitor_->Start());
    const auto start = std::chrono::steady_clock::now();
    fake_.Fn<FakePushWaitFailureFn>("fake_push_wait_failure")(CKR_DEVICE_ERROR);
    fake_.PushEvent(1, TARNEL_EVENT_OBJECTS_CHANGED);
    const auto at = sink_.WaitFor(1, kEventContentsChanged);
    ASSERT_TRUE(at);
    EXPECT_GE(*at - start, std::chrono::milliseconds(SlotMonitor::kRetryDelayMs - 50));
    EXPECT_TRUE(monitor_->running());
}

TEST_F(SlotMonitorTest, FinalizeEndsTheThreadWhileRunningIsStillSet) {
    ASSERT_NO_FATAL_FAILURE(Load());
    ASSERT_TRUE(monitor_->Start());
    module_.Finalize();
    EXPECT_TRUE(monitor_->JoinFor(2s));
    EXPECT_TRUE(monitor_->running());
    EXPECT_EQ(monitor_->last_result(), CKR_CRYPTOKI_NOT_INITIALIZED);
}

TEST_F(SlotMonitorTest, DestructorLogsOutAndClosesRecordedSessions) {
    fake_.SetSlots({{1, true}, {2, true}, {3, true}});
    ASSERT_NO_FATAL_FAILURE(Load());
    ASSERT_TRUE(monitor_->Start());
    monitor_->SetSession(monitor_->FindEntry(1), 61, 2);
    monitor_->SetSession(monitor_->FindEntry(3), 63, 6);

    // Shutdown in the manager's order: stop, finalize, destroy. The thread ends at C_Finalize,
    // so destruction waits for nothing else (no fixed pause before the sessions are closed).
    monitor_->Stop();
    module_.Finalize();
    const auto start = std::chrono::steady_clock::now();
    monitor_.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 500ms);
    const std::vector<CK_SESSION_HANDLE> expected{61, 63};
    EXPECT_EQ(fake_.SessionsPassed("C_Logout"), expected);
    EXPECT_EQ(fake_.SessionsPassed("C_CloseSession"), expected);
}

TEST_F(SlotMonitorTest, WaitThatIgnoresFinalizeIsLeftBehindAndShutdownEnds) {
    fake_.Fn<FakeSetWaitBehaviourFn>("fake_set_wait_behaviour")(0, 1);
    ASSERT_NO_FATAL_FAILURE(Load());
    ASSERT_TRUE(monitor_->Start());
    ASSERT_EQ(fake_.Fn<FakeWaitForWaitersFn>("fake_wait_for_waiters")(1, 2000), 1);
    monitor_->SetSession(monitor_->FindEntry(1), 71, 2);
    monitor_->Stop();
    module_.Finalize();
    EXPECT_FALSE(monitor_->JoinFor(100ms));

    // Destroyed on a helper thread: a destructor that hangs fails the test, and the module is
    // then released so that the test still ends.
    std::mutex mutex;
    std::condition_variable cv;
    bool destroyed = false;
    const auto start = std::chrono::steady_clock::now();
    std::thread destroyer([&] {
        monitor_.reset();
        std::lock_guard lock(mutex);
        destroyed = true;
        cv.notify_all();
    });
    bool in_time = false;
    {
        std::unique_lock lock(mutex);
        in_time = cv.wait_for(lock, std::chrono::milliseconds(SlotMonitor::kShutdownTimeoutMs) + 2s,
                              [&] { return destroyed; });
    }
    if (!in_time) fake_.Fn<FakeReleaseWaitersFn>("fake_release_waiters")();
    destroyer.join();
    EXPECT_TRUE(in_time);
    EXPECT_GE(std::chrono::steady_clock::now() - start,
              std::chrono::milliseconds(SlotMonitor::kShutdownTimeoutMs - 100));
    // A module that still holds a thread may hold its own lock too: it is not called again.
    EXPECT_TRUE(fake_.SessionsPassed("C_Logout").empty());
    EXPECT_TRUE(fake_.SessionsPassed("C_CloseSession").empty());
    module_.Unload();

    // The thread left behind returns with an event after all: nothing reaches the sink, and it
    // ends (under AddressSanitizer: without touching freed memory).
    const std::size_t before = sink_.size();
    fake_.PushEvent(1, TARNEL_EVENT_USER_PIN_LOCKED);
    EXPECT_EQ(fake_.Fn<FakeWaitForWaitersFn>("fake_wait_for_waiters")(0, 2000), 1);
    EXPECT_FALSE(sink_.WaitFor(1, kEventUserPinLocked, before, 300ms));
    EXPECT_EQ(sink_.size(), before);
}

TEST(SlotEventPacer, AllowsABurstThenTheSteadyRate) {
    using Clock = SlotEventPacer::Clock;
    const Clock::time_point t0{};
    SlotEventPacer pacer(3, 2);
    struct Step {
        std::chrono::milliseconds at;
        bool allowed;
    };
    const Step steps[] = {
        {0ms, true},   {0ms, true},    {1ms, true}, {2ms, false},  // the burst, then refused
        {501ms, true}, {502ms, false},                             // two per second after it
        {10s, true},   {10s, true},    {10s, true}, {10s, false},  // refilled to the burst
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.at.count());
        EXPECT_EQ(pacer.Allow(t0 + step.at), step.allowed);
    }
}

// A "blocking" wait that answers CKR_OK at once, forever: the monitor stops after a burst of
// events and watches the slots by polling, with the vendor wait and with the standard one.
TEST(SlotMonitorBrokenWait, WaitThatNeverBlocksGivesWayToPolling) {
    struct Case {
        const char* path;
        const char* wait_function;
        std::size_t max_events;
        std::size_t max_waits;
    };
    const Case cases[] = {
        // Each vendor event is one removal or insertion.
        {FAKE_MODULE, "E_WaitForSlotEvent", SlotMonitor::kVendorWaitBurst,
         SlotMonitor::kVendorWaitBurst + 1},
        // Each standard event of a present token is a removal and an insertion; one wait more
        // is the non-blocking probe.
        {FAKE_MODULE_NOAUX, "C_WaitForSlotEvent", 2 * SlotMonitor::kStandardWaitBurst,
         SlotMonitor::kStandardWaitBurst + 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.wait_function);
        FakeModule fake(c.path);
        fake.Fn<FakeSetWaitBehaviourFn>("fake_set_wait_behaviour")(1, 0);
        Pkcs11Module module;
        RecordingSink sink;
        ASSERT_TRUE(LoadPkcs11Module(module, ProductProfile::Instance(), c.path));
        auto monitor = std::make_unique<SlotMonitor>(module, &sink);
        ASSERT_EQ(monitor->Enumerate(), CKR_OK);
        ASSERT_TRUE(monitor->Start());
        const auto deadline = std::chrono::steady_clock::now() + 2s;
        while (monitor->wait_mode() != SlotMonitor::WaitMode::kPolling &&
               std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(5ms);
        }
        EXPECT_EQ(monitor->wait_mode(), SlotMonitor::WaitMode::kPolling);
        // Polling sees the token still in its slot: no further event.
        std::this_thread::sleep_for(std::chrono::milliseconds(SlotMonitor::kPollIntervalMs + 100));
        EXPECT_LE(sink.size(), c.max_events);
        EXPECT_LE(fake.Calls(c.wait_function), c.max_waits);
        EXPECT_GT(fake.Calls("C_GetSlotList"), 1u);
        monitor->Stop();
        module.Finalize();
        EXPECT_TRUE(monitor->JoinFor(2s));
    }
}

TEST_F(SlotMonitorTest, MappedSlotZeroWorksLikeAnyOtherSlot) {
    fake_.SetSlots({{0, true}, {1, false}});
    ASSERT_NO_FATAL_FAILURE(Load());
    ASSERT_TRUE(module_.slot_ids_shifted());
    ASSERT_EQ(monitor_->count(), 2u);
    EXPECT_EQ(monitor_->EntryAt(0)->slot_id, 1u);
    EXPECT_EQ(monitor_->EntryAt(0)->present, 1u);
    ASSERT_TRUE(monitor_->Start());
    fake_.SetPresent(0, false);
    fake_.PushEvent(0, TARNEL_EVENT_TOKEN_REMOVED);
    EXPECT_TRUE(sink_.WaitFor(1, kEventTokenRemoved));
    EXPECT_EQ(monitor_->count(), 2u);
    EXPECT_EQ(monitor_->EntryAt(0)->present, 0u);
}

// Modules without the vendor table: the standard blocking wait where the module has one, polling
// of the slot list otherwise.
class SlotMonitorWithoutTable : public SlotMonitorTest {
protected:
    SlotMonitorWithoutTable() : SlotMonitorTest(FAKE_MODULE_NOAUX) {}

    // Inserts a token into slot 2, takes the one out of slot 1 and brings a new slot 4 with a
    // token; each must reach the sink.
    void ExpectInsertionAndRemovalArrive(bool announce) {
        const std::size_t from = sink_.size();
        fake_.SetPresent(2, true);
        if (announce) fake_.PushEvent(2, 0);
        EXPECT_TRUE(sink_.WaitFor(2, kEventTokenInserted, from, 2s));
        fake_.SetPresent(1, false);
        if (announce) fake_.PushEvent(1, 0);
        EXPECT_TRUE(sink_.WaitFor(1, kEventTokenRemoved, from, 2s));
        fake_.SetPresent(4, true);
        if (announce) fake_.PushEvent(4, 0);
        EXPECT_TRUE(sink_.WaitFor(4, kEventTokenInserted, from, 2s));
        EXPECT_EQ(monitor_->count(), 3u);
        EXPECT_EQ(monitor_->FindEntry(2)->present, 1u);
        EXPECT_EQ(monitor_->FindEntry(1)->present, 0u);
    }
};

TEST_F(SlotMonitorWithoutTable, PollingSynthesizesInsertionRemovalAndSwap) {
    // 0: no wait at all; 2: only the non-blocking form (as SoftHSM2 answers).
    for (const int wait_support : {0, 2}) {
        SCOPED_TRACE(wait_support);
        fake_.Fn<FakeResetFn>("fake_reset")();
        fake_.Fn<FakeSetStandardWaitFn>("fake_set_standard_wait")(wait_support);
        ASSERT_NO_FATAL_FAILURE(Load());
        ASSERT_TRUE(monitor_->Start());
        ExpectInsertionAndRemovalArrive(false);
        EXPECT_EQ(monitor_->wait_mode(), SlotMonitor::WaitMode::kPolling);

        // Another token in the same slot between two looks: removal, then insertion.
        const std::size_t before = sink_.size();
        fake_.Fn<FakeSwapTokenFn>("fake_swap_token")(2);
        EXPECT_TRUE(sink_.WaitFor(2, kEventTokenInserted, before, 2s));
        const auto events = sink_.events();
        ASSERT_GE(events.size(), before + 2);
        EXPECT_EQ(events[before].code, kEventTokenRemoved);

        // Stop ends the polling thread within one sleep slice, without C_Finalize.
        monitor_->Stop();
        const auto start = std::chrono::steady_clock::now();
        EXPECT_TRUE(monitor_->JoinFor(2s));
        EXPECT_LT(std::chrono::steady_clock::now() - start, 300ms);
        monitor_.reset();
        module_.Unload();
    }
}

TEST_F(SlotMonitorWithoutTable, PollingEndsWhenTheLibraryIsFinalized) {
    fake_.Fn<FakeSetStandardWaitFn>("fake_set_standard_wait")(0);
    ASSERT_NO_FATAL_FAILURE(Load());
    ASSERT_TRUE(monitor_->Start());
    module_.Finalize();
    EXPECT_TRUE(monitor_->JoinFor(2s));
    EXPECT_TRUE(monitor_->running());
}

TEST_F(SlotMonitorWithoutTable, StandardWaitTurnsSlotEventsIntoInsertionAndRemoval) {
    ASSERT_NO_FATAL_FAILURE(Load());
    ASSERT_TRUE(monitor_->Start());
    ExpectInsertionAndRemovalArrive(true);
    EXPECT_EQ(monitor_->wait_mode(), SlotMonitor::WaitMode::kStandardWait);
    EXPECT_GE(fake_.Calls("C_WaitForSlotEvent"), 3u);
    module_.Finalize();
    EXPECT_TRUE(monitor_->JoinFor(2s));
}

}  // namespace
}  // namespace tarnel
