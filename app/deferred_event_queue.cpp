// Coalescing of minor slot events.
#include "app/deferred_event_queue.h"

#include <algorithm>

namespace tarnel {

// With capacity 5 and threshold 4, the fourth event returns true, and count_ never exceeds 5. When
// the queue is full, an event for the same slot as the last entry is dropped, and one for another
// slot overwrites that entry. The count stays 5, so the result stays true.
bool DeferredEventQueue::Append(CK_SLOT_ID slot, std::uint32_t code) {
    std::lock_guard lock(mutex_);
    if (count_ < kCapacity) {
        entries_[static_cast<std::size_t>(count_)] = {slot, code};
        ++count_;
    } else if (entries_[kCapacity - 1].slot != slot) {
        // Full: keep the newest slot in the last place so that it is refreshed as well.
        entries_[kCapacity - 1] = {slot, code};
    }
    return count_ >= kProcessAt;
}

// Four or more entries are processed at once. Below that, the count must hold still across one
// tick: ticks seeing 2 and then 2 return 0 and then 2. While busy the result is 0 but
// previous_count_ is kept, so the first quiet tick processes the queue.
int DeferredEventQueue::OnTimerTick(bool busy) {
    std::lock_guard lock(mutex_);
    const int n = count_;
    if (n >= kProcessAt) return n;
    if (previous_count_ != n) {
        previous_count_ = n;
        return 0;
    }
    if (previous_count_ != 0 && !busy) return previous_count_;
    return 0;
}

std::vector<CK_SLOT_ID> DeferredEventQueue::Take(int count) {
    std::vector<CK_SLOT_ID> slots;
    std::lock_guard lock(mutex_);
    if (count > 0) {
        const int n = std::min(count, kCapacity);
        for (int i = 0; i < n; ++i) {
            const auto& e = entries_[static_cast<std::size_t>(i)];
            // Only neighbouring duplicates are skipped: slots 3, 3, 5, 3 give 3, 5, 3.
            if (i > 0 && e.slot == entries_[static_cast<std::size_t>(i - 1)].slot) continue;
            slots.push_back(e.slot);
        }
        entries_.fill(Entry{});
    }
    // A count of zero or less returns nothing and leaves the entries in place, but still resets
    // both counts, so later appends overwrite them from the start.
    count_ = 0;
    previous_count_ = 0;
    return slots;
}

int DeferredEventQueue::count() const {
    std::lock_guard lock(mutex_);
    return count_;
}

int DeferredEventQueue::previous_count() const {
    std::lock_guard lock(mutex_);
    return previous_count_;
}

}  // namespace tarnel
