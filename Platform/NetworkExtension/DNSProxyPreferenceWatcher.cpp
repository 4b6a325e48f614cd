/*
 * Runs one thread that polls an inotify descriptor for changes in the preference's folder and an
 * eventfd that ends the loop. The constructor makes both descriptors, tries the first watch and
 * starts the thread; from then on only that thread touches the watch descriptor and calls the
 * callback. Each poll timeout is also the moment at which a missing folder is tried again. The
 * destructor signals the eventfd and joins before the state is freed, which is why the thread can
 * hold a plain pointer to it.
 */
#include "Platform/NetworkExtension/DNSProxyPreferenceWatcher.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <string>
#include <thread>

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include "Platform/NetworkExtension/DNSProxyPreferenceStore.h"
#include "base/thread_name.h"

namespace platform {

namespace {

// IN_MOVED_TO catches a save made by renaming a finished file into place, IN_CLOSE_WRITE one
// written in place, reported at the writer's close and not at each write. The last two flags are
// no events: they make the add fail when the path is not a directory or is a symbolic link, so
// such a path is retried like a missing one.
constexpr std::uint32_t kFolderEvents = IN_CREATE | IN_MOVED_TO | IN_MOVED_FROM | IN_CLOSE_WRITE | IN_DELETE |
                                        IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR | IN_DONT_FOLLOW;

}  // namespace

struct DNSProxyPreferenceWatcher::State {
    std::filesystem::path root;
    Changed changed;
    int retryMilliseconds = 1000;
    int inotify = -1;
    int wake = -1;
    int watch = -1;
    // Mirrors watch >= 0 for isWatching(), which may be called from other threads while the loop
    // changes watch.
    std::atomic<bool> watching{false};
    std::thread thread;

    ~State() {
        if (inotify >= 0) ::close(inotify);
        if (wake >= 0) ::close(wake);
    }

    // Adds the folder's watch when it is missing; true when it was just added.
    bool addWatch() {
        if (watch >= 0) return false;
        watch = ::inotify_add_watch(inotify, root.c_str(), kFolderEvents);
        watching = watch >= 0;
        return watch >= 0;
    }

    // True when an event may concern the preference: the file itself, the folder
    // itself, or a lost event.
    bool readEvents() {
        alignas(inotify_event) char buffer[8192];
        bool relevant = false;
        for (;;) {
            const auto got = ::read(inotify, buffer, sizeof buffer);
            if (got < 0 && errno == EINTR) continue;
            // The descriptor is non-blocking, so an emptied queue ends the loop here with EAGAIN.
            if (got <= 0) return relevant;
            for (ssize_t offset = 0; offset < got;) {
                const auto* event = reinterpret_cast<const inotify_event*>(buffer + offset);
                offset += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
                if ((event->mask & IN_Q_OVERFLOW) != 0) {
                    relevant = true;
                    continue;
                }
                if ((event->mask & IN_IGNORED) != 0 && event->wd == watch) {
                    // The folder went away (or was moved): look for it again later.
                    watch = -1;
                    watching = false;
                    relevant = true;
                    continue;
                }
                // The kernel pads the name with NULs and len counts them, so the view is built up
                // to the first NUL; built from len it would not equal the file name.
                const std::string_view name = event->len > 0 ? std::string_view(event->name) : std::string_view();
                if (name.empty() || name == DNSProxyPreferenceStore::fileName) relevant = true;
            }
        }
    }

    void run() {
        duskway::setCurrentThreadName("duskway.ne-watch");
        for (;;) {
            // revents start at zero, so an interrupted poll falls through without reading either
            // descriptor.
            pollfd fds[2] = {{wake, POLLIN, 0}, {inotify, POLLIN, 0}};
            const int ready = ::poll(fds, 2, retryMilliseconds);
            if (ready < 0 && errno != EINTR) return;
            // Looked at before the events, so that a stop request wins over a change that arrived
            // with it.
            if ((fds[0].revents & POLLIN) != 0) return;
            bool relevant = (fds[1].revents & POLLIN) != 0 && readEvents();
            // Comes after readEvents(), which may just have dropped the old watch. A new watch
            // counts as a change because files put in the folder before it was added raise no
            // event.
            if (addWatch()) relevant = true;
            if (relevant) changed();
        }
    }
};

DNSProxyPreferenceWatcher::DNSProxyPreferenceWatcher(std::filesystem::path root, Changed changed, double retrySeconds)
    : state_(std::make_shared<State>()) {
    state_->root = std::move(root);
    state_->changed = std::move(changed);
    if (std::isfinite(retrySeconds) && retrySeconds > 0) {
        // Rounding up keeps tiny values from becoming 0, which would make poll() spin: 0.0004 s
        // gives 1 ms. The upper bound of one hour is applied before the cast, so a huge value
        // cannot overflow int. Zero, negative or non-finite values keep the default of 1000 ms.
        state_->retryMilliseconds = static_cast<int>(std::min(std::ceil(retrySeconds * 1000.0), 3600000.0));
    }
    state_->inotify = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    state_->wake = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    // Without inotify the user's periodic re-read still sees every change, only later.
    if (state_->inotify >= 0) state_->addWatch();
    if (state_->inotify >= 0 && state_->wake >= 0) {
        state_->thread = std::thread([state = state_.get()] { state->run(); });
    }
}

DNSProxyPreferenceWatcher::~DNSProxyPreferenceWatcher() {
    // The watcher must not be destroyed from inside the callback, since a thread cannot join
    // itself.
    if (state_->thread.joinable()) {
        const std::uint64_t one = 1;
        [[maybe_unused]] const auto wrote = ::write(state_->wake, &one, sizeof one);
        state_->thread.join();
    }
}

bool DNSProxyPreferenceWatcher::isWatching() const { return state_->watching; }

}  // namespace platform
