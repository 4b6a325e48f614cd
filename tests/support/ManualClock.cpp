/*
 * Gives tests time and scheduling that move only on command. Readings go through one shared State,
 * where scripted values are used up before the set time shows, and the closures share that State
 * with the clock. The scheduler keeps its items, so a test can run one by index even after its
 * cancellation, which is only counted.
 */
#include "tests/support/ManualClock.h"

namespace duskway::testing {

double ManualClock::State::read() {
    ++reads;
    if (next.empty()) return now;
    const double reading = next.front();
    next.pop_front();
    return reading;
}

ManualClock::ManualClock(double start) : state_(std::make_shared<State>()) { state_->now = start; }

void ManualClock::set(double seconds) { state_->now = seconds; }
void ManualClock::advance(double seconds) { state_->now += seconds; }
void ManualClock::script(std::initializer_list<double> readings) {
    state_->next.insert(state_->next.end(), readings.begin(), readings.end());
}
double ManualClock::read() { return state_->read(); }
double ManualClock::value() const { return state_->now; }
int ManualClock::reads() const { return state_->reads; }

std::function<double()> ManualClock::function() const {
    return [state = state_] { return state->read(); };
}

ManualScheduler::Scheduler ManualScheduler::scheduler() {
    return [this](double delay, Work work) -> Cancellation {
        auto item = std::make_shared<Item>(Item{delay, std::move(work)});
        items_.push_back(item);
        // The hook is moved out and cleared before it is called, so scheduling from inside it does
        // not run it again, and a new hook it sets waits for the next call.
        if (auto hook = std::move(duringSchedule)) {
            duringSchedule = nullptr;
            hook();
        }
        if (runInline) item->work();
        return [item] { ++item->cancelCalls; };
    };
}

void ManualScheduler::run(std::size_t index) {
    auto item = items_.at(index);  // the work may schedule more
    item->work();
}

ManualScheduler::Item& ManualScheduler::item(std::size_t index) { return *items_.at(index); }

}  // namespace duskway::testing
