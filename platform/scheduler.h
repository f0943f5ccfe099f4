// One virtual clock and the events that devices queue on it.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

#include "platform/types.h"

namespace pc {

class Scheduler {
  public:
    using EventId = uint64_t;

    Ticks now() const { return now_; }
    // Queues `fn` to run when the clock reaches `when` (at once, at the next
    // platform call, if `when` has passed). Events at the same time run in
    // the order they were queued. `slack`: how much later on the host's
    // clock an idle machine may serve the event, to wake once for it and the
    // next event (it still runs at `when` on the PC's clock, and before
    // what comes after it there).
    EventId at(Ticks when, std::function<void()> fn, Ticks slack = 0);
    EventId after(Ticks delay, std::function<void()> fn) { return at(now_ + delay, std::move(fn)); }
    // Removing an event that has run or was never queued does nothing.
    void cancel(EventId id);
    bool pending(EventId id) const;
    // Inline: every platform call asks (returned through memory, the
    // optional costs a stalled load).
    std::optional<Ticks> next_event_time() const {
        if (queue_.empty()) return std::nullopt;
        return queue_.back().when;
    }
    // When an idle host need wake next, at the latest, for what is queued
    // (and for `limit`): the earliest of the events' times plus their
    // slack. `extra`: slack that every event has at least.
    Ticks wake_time(Ticks limit, Ticks extra = 0) const;
    // Moves the clock to `t` (never backwards) without running events.
    void set_now(Ticks t) {
        if (t > now_) now_ = t;
    }
    // Runs every event whose time has come, in time order; an event may
    // queue further events, which run too if they are due.
    void run_due();

  private:
    struct Event {
        Ticks when;
        EventId id;
        Ticks slack;
        std::function<void()> fn;
        // Later first: the next event is at the back.
        bool after(Ticks t, EventId i) const { return when != t ? when > t : id > i; }
    };
    // A handful of events at a time: a vector, latest first, so that the
    // next is taken from the back and no node is allocated per event.
    std::vector<Event> queue_;
    EventId next_id_ = 1;
    Ticks now_ = 0;
};

}  // namespace pc
