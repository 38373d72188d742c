// A limit on how often a blocking wait for slot events may return an event: a burst of events,
// then a steady rate (a token bucket). A module whose "blocking" wait answers at once, again and
// again, exhausts it within moments; the slot monitor then stops calling that wait and polls.
#pragma once

#include <chrono>

namespace tarnel {

class SlotEventPacer {
public:
    using Clock = std::chrono::steady_clock;

    // Allows `burst` events at once and `per_second` more every second after that.
    SlotEventPacer(int burst, int per_second);

    // Counts one event that arrived at `now`. False when the allowance was already used up: the
    // events come faster than the limit.
    bool Allow(Clock::time_point now);

private:
    double capacity_;
    double per_second_;
    double available_;
    Clock::time_point last_{};
    bool started_ = false;
};

}  // namespace tarnel
