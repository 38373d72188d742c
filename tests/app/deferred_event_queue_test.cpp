// Coalescing of minor slot events: when the queue is processed and which slots get refreshed.
#include "app/deferred_event_queue.h"

#include <gtest/gtest.h>

#include <vector>

namespace tarnel {
namespace {

constexpr std::uint32_t kMinor = 0x804;

// Feeds the coalescing timer until it asks for processing; returns the ticks needed (0 = never
// within max_ticks) and the slots refreshed.
std::pair<int, std::vector<CK_SLOT_ID>> TickUntilProcessed(DeferredEventQueue& q, bool busy,
                                                           int max_ticks = 5) {
    for (int tick = 1; tick <= max_ticks; ++tick) {
        if (const int n = q.OnTimerTick(busy); n > 0) return {tick, q.Take(n)};
    }
    return {0, {}};
}

TEST(DeferredEventQueueTest, BurstOfThreeForOneSlotGivesOneRefreshOneQuietPeriodLater) {
    DeferredEventQueue q;
    EXPECT_FALSE(q.Append(7, kMinor));
    EXPECT_FALSE(q.Append(7, kMinor));
    EXPECT_FALSE(q.Append(7, kMinor));
    // First tick notes the count, the second (nothing new arrived) processes.
    auto [ticks, slots] = TickUntilProcessed(q, false);
    EXPECT_EQ(ticks, 2);
    EXPECT_EQ(slots, std::vector<CK_SLOT_ID>{7});
    EXPECT_EQ(q.count(), 0);
    EXPECT_EQ(q.previous_count(), 0);
}

TEST(DeferredEventQueueTest, FourthEventAsksForImmediateProcessing) {
    DeferredEventQueue q;
    for (int i = 0; i < 3; ++i) EXPECT_FALSE(q.Append(3, kMinor));
    EXPECT_TRUE(q.Append(3, kMinor));
    EXPECT_EQ(q.Take(q.count()), std::vector<CK_SLOT_ID>{3});
    EXPECT_EQ(q.count(), 0);
}

TEST(DeferredEventQueueTest, EventsArrivingBetweenTicksPostponeProcessing) {
    DeferredEventQueue q;
    q.Append(1, kMinor);
    EXPECT_EQ(q.OnTimerTick(false), 0);  // previous := 1
    q.Append(2, kMinor);
    EXPECT_EQ(q.OnTimerTick(false), 0);  // previous := 2
    EXPECT_EQ(q.OnTimerTick(false), 2);
}

TEST(DeferredEventQueueTest, BusyWindowHoldsEventsUntilItEndsUnlessFourGather) {
    DeferredEventQueue q;
    q.Append(1, kMinor);
    q.Append(1, kMinor);
    EXPECT_EQ(TickUntilProcessed(q, true).first, 0);
    EXPECT_EQ(q.count(), 2);
    EXPECT_EQ(TickUntilProcessed(q, false).second, std::vector<CK_SLOT_ID>{1});

    q.Append(1, kMinor);
    q.Append(2, kMinor);
    q.Append(3, kMinor);
    q.Append(4, kMinor);
    EXPECT_EQ(q.OnTimerTick(true), 4);
}

TEST(DeferredEventQueueTest, OnlyRepeatsOfTheSameSlotInARowAreMerged) {
    DeferredEventQueue q;
    q.Append(1, kMinor);
    q.Append(2, kMinor);
    q.Append(2, kMinor);
    q.Append(1, kMinor);
    EXPECT_EQ(q.Take(4), (std::vector<CK_SLOT_ID>{1, 2, 1}));
}

TEST(DeferredEventQueueTest, OverfullQueueNeverWritesPastItsEntriesAndKeepsTheNewestSlot) {
    DeferredEventQueue q;
    for (CK_SLOT_ID s = 1; s <= 8; ++s) q.Append(s, kMinor);
    EXPECT_EQ(q.count(), DeferredEventQueue::kCapacity);
    EXPECT_EQ(q.Take(100), (std::vector<CK_SLOT_ID>{1, 2, 3, 4, 8}));
}

TEST(DeferredEventQueueTest, SlotIdsKeepAllTheirBits) {
    // CK_SLOT_ID is 64 bits wide here: slots that differ only above bit 31 stay apart, and none
    // is cut down to another slot's number.
    const CK_SLOT_ID high = (CK_SLOT_ID{1} << 32) | 5;
    const CK_SLOT_ID top = ~CK_SLOT_ID{0};
    DeferredEventQueue q;
    q.Append(5, kMinor);
    q.Append(high, kMinor);
    q.Append(top, kMinor);
    q.Append(top, kMinor);
    EXPECT_EQ(q.Take(4), (std::vector<CK_SLOT_ID>{5, high, top}));
}

TEST(DeferredEventQueueTest, TakeWithNoCountChangesNothingButTheCounts) {
    DeferredEventQueue q;
    EXPECT_TRUE(q.Take(0).empty());
    EXPECT_EQ(q.OnTimerTick(false), 0);
}

}  // namespace
}  // namespace tarnel
