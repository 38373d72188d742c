// Token bucket for slot events.
#include "token/slot_event_pacer.h"

#include <algorithm>

namespace tarnel {

// A burst below 1 becomes 1 and a negative rate becomes 0; the bucket starts full.
SlotEventPacer::SlotEventPacer(int burst, int per_second)
    : capacity_(std::max(1, burst)), per_second_(std::max(0, per_second)), available_(capacity_) {}

bool SlotEventPacer::Allow(Clock::time_point now) {
    if (started_ && now > last_) {
        const double seconds = std::chrono::duration<double>(now - last_).count();
        available_ = std::min(capacity_, available_ + seconds * per_second_);
    }
    // An earlier clock reading neither refills the bucket nor moves last_ back, so elapsed time is
    // never counted twice.
    if (!started_ || now > last_) last_ = now;
    started_ = true;
    if (available_ < 1.0) return false;
    available_ -= 1.0;
    return true;
}

}  // namespace tarnel
