/*
 * Holds each observer through a shared pointer, so ending its observation while it runs does not
 * destroy it.
 */
#include "Platform/Updater/Updater.h"

#include <algorithm>

namespace platform {

UpdaterObservation CanCheckObservers::add(Observer observer, bool current) {
    auto entry = std::make_shared<Observer>(std::move(observer));
    list_->push_back(entry);
    (*entry)(current);
    return UpdaterObservation([list = std::weak_ptr(list_), entry] {
        if (auto observers = list.lock()) std::erase(*observers, entry);
    });
}

void CanCheckObservers::notify(bool canCheck) const {
    // Loops over a copy, because an observer may erase entries from the list meanwhile.
    const auto observers = *list_;
    for (const auto& observer : observers) (*observer)(canCheck);
}

}  // namespace platform
