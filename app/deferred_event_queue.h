// The main window's queue of minor slot events (contents changed elsewhere). Bursts are coalesced:
// the queue is processed at once when four events have gathered, or by the 2-second timer one
// quiet period after the burst stopped, and not while a long token operation runs.
#pragma once

#include <p11-kit/pkcs11.h>

#include <array>
#include <cstdint>
#include <mutex>
#include <vector>

namespace tarnel {

class DeferredEventQueue {
public:
    static constexpr int kCapacity = 5;
    static constexpr int kProcessAt = 4;

    struct Entry {
        CK_SLOT_ID slot = 0;
        std::uint32_t code = 0;
    };

    // Appends an event. True when the count reached four: the caller processes the queue now.
    // An event arriving while the queue is full is merged into the last entry's refresh (it
    // would refresh a slot already queued or be lost otherwise), so nothing is written past the
    // end.
    bool Append(CK_SLOT_ID slot, std::uint32_t code);

    // Decision of the coalescing timer: the number of entries to process now, or 0.
    int OnTimerTick(bool busy);

    // Takes the first min(count, 5) entries and returns the slots to refresh, skipping an entry
    // whose slot equals the one before it; clears all entries and both counts. Done under the
    // lock, and the refreshes run after it is released, so a refresh that re-enters the event
    // loop cannot deadlock on the queue.
    std::vector<CK_SLOT_ID> Take(int count);

    int count() const;
    int previous_count() const;

private:
    mutable std::mutex mutex_;
    std::array<Entry, kCapacity> entries_{};
    int count_ = 0;
    int previous_count_ = 0;
};

}  // namespace tarnel
