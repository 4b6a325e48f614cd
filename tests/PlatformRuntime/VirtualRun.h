#pragma once
// Tasks run on a run time's virtual time, with the instant they end at checked exactly.

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <utility>

#include "Platform/Runtime/Runtime.h"
#include "Platform/Runtime/TaskSet.h"
#include "Platform/Runtime/VirtualTime.h"

namespace platform::rt::test {

// Advances `time` by `after` and joins the next task of `set` that ended: none ended
// 1 ns before then, and one has ended by then. None (the failure recorded) otherwise.
template <typename T>
std::optional<Joined<T>> joinedAfter(VirtualTime& time, TaskSet<T>& set, Clock::duration after) {
    if (after > Clock::duration::zero()) {
        time.advance(after - Clock::duration(1));
        if (set.tryJoinNext()) {
            ADD_FAILURE() << "a task ended before its instant";
            return std::nullopt;
        }
        time.advance(Clock::duration(1));
    } else {
        time.advance(Clock::duration::zero());
    }
    auto joined = set.tryJoinNext();
    if (!joined) ADD_FAILURE() << "no task had ended at its instant";
    return joined;
}

// Runs `task` on `runtime`, made on virtual time, and expects it to end exactly `after`
// from now; gives the value it returned.
template <typename T>
std::optional<RaceValue<T>> endsAfter(Runtime& runtime, Clock::duration after, Task<T> task) {
    TaskSet<T> set(runtime.executor());
    set.spawn(std::move(task));
    auto joined = joinedAfter(*runtime.virtualTime(), set, after);
    if (!joined) return std::nullopt;
    auto* value = std::get_if<0>(&joined->outcome);
    if (!value) {
        ADD_FAILURE() << "the task ended without a value";
        return std::nullopt;
    }
    return std::move(*value);
}

}  // namespace platform::rt::test
