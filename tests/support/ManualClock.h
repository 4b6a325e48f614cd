#pragma once
// A clock for state-machine tests: it shows what the test sets and never moves
// by itself. It can show NaN, +infinity or a value that goes back, and it can
// be given a script of the next readings (after which it shows the set value).

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <vector>

namespace duskway::testing {

class ManualClock {
public:
    explicit ManualClock(double start = 0.0);

    void set(double seconds);
    void advance(double seconds);
    // The next readings, in order; each is used once.
    void script(std::initializer_list<double> readings);

    double read();
    double value() const;
    int reads() const;

    // A closure reading this clock; it stays valid after the clock object is gone.
    std::function<double()> function() const;

private:
    struct State {
        double now = 0.0;
        std::deque<double> next;
        int reads = 0;
        double read();
    };
    std::shared_ptr<State> state_;
};

// A scheduler of the (delay, work) -> cancellation shape that runs nothing by
// itself: it records every item, and the test runs items when it chooses (also
// items that were cancelled, to show that stale work is harmless).
class ManualScheduler {
public:
    using Work = std::function<void()>;
    using Cancellation = std::function<void()>;
    using Scheduler = std::function<Cancellation(double delay, Work work)>;

    struct Item {
        double delay;
        Work work;
        int cancelCalls = 0;
    };

    // Run each work item inside the scheduling call, before it returns.
    bool runInline = false;
    // Runs once, inside the next scheduling call (to re-arm or cancel from there).
    std::function<void()> duringSchedule;

    // The scheduler refers to this object, which must outlive it.
    Scheduler scheduler();
    void run(std::size_t index);
    Item& item(std::size_t index);
    std::size_t size() const { return items_.size(); }

private:
    std::vector<std::shared_ptr<Item>> items_;
};

}  // namespace duskway::testing
