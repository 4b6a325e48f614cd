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

}  // namespace duskway::testing
