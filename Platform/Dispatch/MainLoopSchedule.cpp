#include "Platform/Dispatch/MainLoopSchedule.h"

#include <cmath>
#include <deque>

namespace platform {

namespace {

using TimerKey = std::pair<double, std::uint64_t>;  // deadline, order armed

struct TimerEntry {
    std::shared_ptr<MainLoopTimerToken> token;
    std::optional<double> interval;
    MainLoopTask callback;
};

}  // namespace

struct MainLoopSchedule::Book {
    mutable std::mutex mutex;
    std::deque<MainLoopTask> tasks;
    std::map<TimerKey, TimerEntry> timers;
    std::uint64_t nextOrder = 0;

    // Drops a cancelled timer's entry; the closure is handed back to die outside the lock.
    MainLoopTask eraseTimer(const MainLoopTimerToken* token) {
        std::lock_guard lock(mutex);
        for (auto it = timers.begin(); it != timers.end(); ++it) {
            if (it->second.token.get() == token) {
                MainLoopTask released = std::move(it->second.callback);
                timers.erase(it);
                return released;
            }
        }
        return {};
    }
};

namespace {

class ScheduleToken final : public MainLoopTimerToken {
public:
    explicit ScheduleToken(std::weak_ptr<MainLoopSchedule::Book> book) : book_(std::move(book)) {}

private:
    void onCancel() override {
        if (auto book = book_.lock()) {
            MainLoopTask released = book->eraseTimer(this);
        }
    }
    std::weak_ptr<MainLoopSchedule::Book> book_;
};

}  // namespace

MainLoopSchedule::MainLoopSchedule(std::function<void()> wake)
    : book_(std::make_shared<Book>()), wake_(std::move(wake)) {}

MainLoopSchedule::~MainLoopSchedule() {
    std::deque<MainLoopTask> tasks;
    std::map<TimerKey, TimerEntry> timers;
    {
        std::lock_guard lock(book_->mutex);
        tasks.swap(book_->tasks);
        timers.swap(book_->timers);
    }
}

void MainLoopSchedule::post(MainLoopTask task) {
    {
        std::lock_guard lock(book_->mutex);
        book_->tasks.push_back(std::move(task));
    }
    if (wake_) wake_();
}

MainLoopTimer MainLoopSchedule::addTimer(double deadline, std::optional<double> interval, MainLoopTask callback) {
    if (interval && !(*interval > 0.0 && std::isfinite(*interval))) interval.reset();
    auto token = std::make_shared<ScheduleToken>(book_);
    {
        std::lock_guard lock(book_->mutex);
        book_->timers.emplace(TimerKey{deadline, book_->nextOrder++}, TimerEntry{token, interval, std::move(callback)});
    }
    if (wake_) wake_();
    return MainLoopTimer(token);
}

std::optional<MainLoopTask> MainLoopSchedule::takeTask() {
    std::lock_guard lock(book_->mutex);
    if (book_->tasks.empty()) return std::nullopt;
    MainLoopTask task = std::move(book_->tasks.front());
    book_->tasks.pop_front();
    return task;
}

bool MainLoopSchedule::runTask() {
    auto task = takeTask();
    if (!task) return false;
    if (*task) (*task)();
    return true;
}

bool MainLoopSchedule::runDueTimer(double now) {
    const auto book = book_;  // the callback may destroy the loop that owns this schedule
    TimerKey key;
    TimerEntry entry;
    {
        std::lock_guard lock(book->mutex);
        auto first = book->timers.begin();
        if (first == book->timers.end() || !(first->first.first <= now)) return false;
        key = first->first;
        entry = std::move(first->second);
        book->timers.erase(first);
    }
    if (entry.token->isCancelled()) return true;
    if (entry.callback) entry.callback();
    if (!entry.interval) return true;
    // Not made up when late: the next tick is one interval after the one that ran,
    // or one interval from now when that has passed already.
    double next = key.first + *entry.interval;
    if (!(next > now)) next = now + *entry.interval;
    std::lock_guard lock(book->mutex);
    // Checked under the lock: a cancel on another thread either sees the entry
    // back in the book and erases it, or has set the flag before this check.
    if (entry.token->isCancelled()) return true;
    book->timers.emplace(TimerKey{next, book->nextOrder++}, std::move(entry));
    return true;
}

std::optional<double> MainLoopSchedule::nextDeadline() const {
    std::lock_guard lock(book_->mutex);
    if (book_->timers.empty()) return std::nullopt;
    return book_->timers.begin()->first.first;
}

bool MainLoopSchedule::hasTasks() const {
    std::lock_guard lock(book_->mutex);
    return !book_->tasks.empty();
}

}  // namespace platform
