/*
 * Keeps one list of class names per selector, argument index and call-or-reply flag; setting a
 * slot again replaces its list.
 */
#include "Platform/Foundation/NSXPCInterface.h"

#include <algorithm>

namespace platform {

void NSXPCInterface::setClasses(std::vector<std::string> classes, std::string_view selector, std::size_t argumentIndex,
                                bool ofReply) {
    // Sorting comes first because unique drops only neighbouring repeats: B, A, B becomes A, B.
    std::sort(classes.begin(), classes.end());
    classes.erase(std::unique(classes.begin(), classes.end()), classes.end());
    classes_[Slot{std::string(selector), argumentIndex, ofReply}] = std::move(classes);
}

const std::vector<std::string>& NSXPCInterface::classes(std::string_view selector, std::size_t argumentIndex,
                                                        bool ofReply) const {
    // Shared, so a miss can return a reference that stays valid.
    static const std::vector<std::string> none;
    const auto found = classes_.find(Slot{std::string(selector), argumentIndex, ofReply});
    return found == classes_.end() ? none : found->second;
}

std::vector<std::string> NSXPCInterface::selectors() const {
    std::vector<std::string> names;
    for (const auto& [slot, classes] : classes_) {
        // The map sorts by selector first, so equal names are neighbours.
        if (names.empty() || names.back() != std::get<0>(slot)) names.push_back(std::get<0>(slot));
    }
    return names;
}

}  // namespace platform
