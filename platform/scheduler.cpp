/*
 * Keeps callbacks sorted latest first, so running and wake-up planning both start from the back.
 * Moving the clock runs nothing: set_now comes first, then run_due.
 */
#include "platform/scheduler.h"

#include <algorithm>

namespace pc {

Scheduler::EventId Scheduler::at(Ticks when, std::function<void()> fn, Ticks slack) {
    EventId id = next_id_++;
    // Ids only grow, so a new event lands in front of those with an equal time and runs after
    // them.
    auto place = std::partition_point(queue_.begin(), queue_.end(),
                                      [&](const Event& e) { return e.after(when, id); });
    queue_.insert(place, Event{when, id, slack > 0 ? slack : 0, std::move(fn)});
    return id;
}

void Scheduler::cancel(EventId id) {
    auto it =
        std::find_if(queue_.begin(), queue_.end(), [&](const Event& e) { return e.id == id; });
    // Ids start at 1, so cancelling 0 matches nothing.
    if (it != queue_.end()) queue_.erase(it);
}

bool Scheduler::pending(EventId id) const {
    return std::any_of(queue_.begin(), queue_.end(), [&](const Event& e) { return e.id == id; });
}

Ticks Scheduler::wake_time(Ticks limit, Ticks extra) const {
    // The latest time that keeps every event within its slack.
    Ticks wake = limit;
    for (auto it = queue_.rbegin(); it != queue_.rend(); ++it) {
        // With limit 100, events at 10 (slack 30) and 20 (slack 5) give 40, then 25; one at 30
        // ends the search.
        if (it->when >= wake) break;
        wake = std::min(wake, it->when + std::max(it->slack, extra));
    }
    return wake;
}

void Scheduler::run_due() {
    while (!queue_.empty() && queue_.back().when <= now_) {
        // Moved out and popped before the call, since the callback may itself change the queue.
        auto fn = std::move(queue_.back().fn);
        queue_.pop_back();
        fn();
    }
}

}  // namespace pc
