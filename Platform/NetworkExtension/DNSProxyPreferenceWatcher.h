#pragma once
// Tells when the DNS-proxy preference file may have changed: inotify on its
// folder, so that a save, a removal or a change of owner or mode is seen at
// once. The callback only says "read again"; it carries nothing from the file.
// A folder that does not exist yet (or was removed) is looked for again every
// `retrySeconds`, and its appearance counts as a change. Whoever uses the
// watcher also re-reads on a slow period of its own, in case an event is lost.

#include <filesystem>
#include <functional>
#include <memory>

namespace platform {

class DNSProxyPreferenceWatcher {
public:
    using Changed = std::function<void()>;

    // Starts the watcher thread. `changed` runs on that thread and must not block.
    DNSProxyPreferenceWatcher(std::filesystem::path root, Changed changed, double retrySeconds = 1.0);
    // Stops and joins the thread; `changed` is not called afterwards.
    ~DNSProxyPreferenceWatcher();
    DNSProxyPreferenceWatcher(const DNSProxyPreferenceWatcher&) = delete;
    DNSProxyPreferenceWatcher& operator=(const DNSProxyPreferenceWatcher&) = delete;

    // True while the folder itself is watched (false while it is missing).
    bool isWatching() const;

    struct State;

private:
    std::shared_ptr<State> state_;
};

}  // namespace platform
