#pragma once
// A clock for state-machine tests: it shows what the test sets and never moves
// by itself. It can show NaN, +infinity or a value that goes back, and it can
// be given a script of the next readings (after which it shows the set value).

#include <deque>
#include <functional>
#include <memory>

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

}  // namespace duskway::testing
