#include "platform/scheduler.h"

#include <gtest/gtest.h>

#include <vector>

namespace pc {
namespace {

// When an idle host wakes for what is queued: every event within its
// slack, as late as that allows, never past the limit.
TEST(SchedulerWakeTime, TheLatestWakeThatKeepsEveryEventWithinItsSlack) {
    struct Queued {
        Ticks when, slack;
    };
    struct Case {
        const char* what;
        std::vector<Queued> events;
        Ticks limit, extra, wake;
    };
    const Case cases[] = {
        {"nothing queued: the limit", {}, 100, 0, 100},
        {"an event without slack: its time", {{30, 0}, {60, 0}}, 100, 0, 30},
        {"an event past the limit: the limit", {{130, 0}}, 100, 0, 100},
        {"a lazy event served with the next", {{20, 55}, {40, 0}}, 100, 0, 40},
        {"a lazy event whose slack ends first", {{20, 10}, {40, 0}}, 100, 0, 30},
        {"the tighter of two lazy events", {{20, 55}, {30, 5}, {60, 0}}, 100, 0, 35},
        {"an event without slack at the same time", {{20, 0}, {20, 55}}, 100, 0, 20},
        {"lazy events up to the limit", {{20, 200}, {50, 200}}, 100, 0, 100},
        {"extra slack for every event", {{20, 0}, {40, 0}, {90, 0}}, 100, 50, 70},
        {"an event's own slack beyond the extra", {{20, 60}, {95, 0}}, 100, 10, 80},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Scheduler s;
        for (const Queued& e : c.events)
            s.at(
                e.when, [] {}, e.slack);
        EXPECT_EQ(s.wake_time(c.limit, c.extra), c.wake);
    }
}

// Slack changes when the host wakes, never what runs when on the PC's clock.
TEST(SchedulerWakeTime, EventsWithSlackRunInTimeOrderAmongTheOthers) {
    Scheduler s;
    std::vector<int> ran;
    s.at(30, [&] { ran.push_back(3); });
    s.at(
        10, [&] { ran.push_back(1); }, 50);
    s.at(20, [&] { ran.push_back(2); });
    s.at(
        10, [&] { ran.push_back(0); }, 0);
    s.set_now(25);
    s.run_due();
    EXPECT_EQ(ran, (std::vector<int>{1, 0, 2}));
}

}  // namespace
}  // namespace pc
