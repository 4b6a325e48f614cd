#pragma once
// The description of an XPC protocol: its name and, for each method, the classes that a
// decoder may accept for an argument of the call or of its reply. The XPC layer hands
// these sets to the keyed unarchiver; anything outside them is refused.

#include <cstddef>
#include <map>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

namespace platform {

class NSXPCInterface {
public:
    explicit NSXPCInterface(std::string protocolName) : protocolName_(std::move(protocolName)) {}

    const std::string& protocolName() const noexcept { return protocolName_; }

    void setClasses(std::vector<std::string> classes, std::string_view selector, std::size_t argumentIndex,
                    bool ofReply);

    // The allowed classes; empty when none were set, which allows no object at all.
    const std::vector<std::string>& classes(std::string_view selector, std::size_t argumentIndex, bool ofReply) const;

    // Every selector that has a class set, in name order.
    std::vector<std::string> selectors() const;

private:
    using Slot = std::tuple<std::string, std::size_t, bool>;
    std::string protocolName_;
    std::map<Slot, std::vector<std::string>> classes_;
};

}  // namespace platform
