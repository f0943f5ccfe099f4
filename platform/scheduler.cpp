/*
 * Keeps queued callbacks in a map ordered by time, then id, and a second map from id to time for
 * finding an event by id. Both hold the same ids.
 */
#include "platform/scheduler.h"

#include <algorithm>

namespace pc {

Scheduler::EventId Scheduler::at(Ticks when, std::function<void()> fn, Ticks slack) {
    EventId id = next_id_++;
    queue_.emplace(std::make_pair(when, id), Event{std::move(fn), slack > 0 ? slack : 0});
    times_.emplace(id, when);
    return id;
}

void Scheduler::cancel(EventId id) {
    auto it = times_.find(id);
    if (it == times_.end()) return;
    queue_.erase(std::make_pair(it->second, id));
    times_.erase(it);
}

bool Scheduler::pending(EventId id) const {
    return times_.count(id) != 0;
}

Ticks Scheduler::wake_time(Ticks limit, Ticks extra) const {
    // The latest time that keeps every event within its slack.
    Ticks wake = limit;
    for (const auto& [key, event] : queue_) {
        // Keys ascend, so no later event can lower wake. With limit 100, time 10 slack 5 gives 15,
        // then time 12 slack 1 gives 13.
        if (key.first >= wake) break;
        wake = std::min(wake, key.first + std::max(event.slack, extra));
    }
    return wake;
}

void Scheduler::run_due() {
    while (!queue_.empty()) {
        auto it = queue_.begin();
        if (it->first.first > now_) break;
        auto fn = std::move(it->second.fn);
        // Removed before the call, so the callback may itself queue or cancel events.
        times_.erase(it->first.second);
        queue_.erase(it);
        fn();
    }
}

}  // namespace pc
