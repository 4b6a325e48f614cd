#include "Platform/NetworkExtension/NEProvider.h"

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include "Platform/Dispatch/DispatchSerialQueue.h"
#include "Platform/Log/Log.h"
#include "Platform/NetworkExtension/DNSFlowListener.h"
#include "Platform/NetworkExtension/DNSProxyPreferenceStore.h"
#include "Platform/NetworkExtension/DNSProxyPreferenceWatcher.h"
#include "Platform/NetworkExtension/DNSProxySystemDriver.h"
#include "base/thread_name.h"

namespace platform {
namespace {

const Logger& log() {
    static const Logger logger("io.ombrix.duskway", "NetworkExtension");
    return logger;
}

class ListenerFlowSource final : public DNSProxySystemDriver::FlowSource {
public:
    explicit ListenerFlowSource(std::unique_ptr<DNSFlowListener> listener) : listener_(std::move(listener)) {}
    ~ListenerFlowSource() override { listener_->stop(); }
    std::string description() const override { return fmt::format("127.0.0.1 and ::1 port {}", listener_->port()); }

private:
    std::unique_ptr<DNSFlowListener> listener_;
};

// Ends the process at once: the other threads may be in the middle of
// anything, so no destructor of ours runs; what was logged is flushed.
[[noreturn]] void exitProcess(int status) {
    std::fflush(nullptr);
    ::_exit(status);
}

// Set once the process has begun to end on its own, before beforeExit runs: a
// lifeline that ends from then on was ended by that exit (beforeExit may end it),
// not by a failure of its own.
using ExitStarted = std::shared_ptr<std::atomic<bool>>;

// Waits for SIGTERM or SIGINT on a descriptor (or none, below 0), and for the end of
// the lifeline's process (or none), with a bounded wait per round.
void watchTermination(int signals, int lifeline, std::string lifelineName, std::shared_ptr<DNSProxySystemDriver> driver,
                      ExitStarted exiting) {
    duskway::setCurrentThreadName("duskway.ne-signal");
    for (;;) {
        std::array<pollfd, 2> entries{{{signals, POLLIN, 0}, {lifeline, POLLIN, 0}}};
        const int ready = ::poll(entries.data(), entries.size(), 1000);
        if (ready <= 0) continue;
        if ((entries[1].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
            lifeline = -1;  // poll ignores a negative descriptor
            if (!exiting->load()) {
                log().error("{} ended; stopping the DNS proxy provider and exiting with a failure status, since "
                            "without it the provider cannot do what it promises",
                            lifelineName);
                driver->terminate(EXIT_FAILURE);
            }
        }
        if ((entries[0].revents & POLLIN) == 0) continue;
        signalfd_siginfo info{};
        if (::read(signals, &info, sizeof info) != static_cast<ssize_t>(sizeof info)) continue;
        log().log("Received signal {}", info.ssi_signo);
        driver->terminate();
    }
}

// Everything system-extension mode keeps for the life of the process.
struct SystemExtension {
    std::shared_ptr<DispatchSerialQueue> queue;
    std::shared_ptr<DNSProxySystemDriver> driver;
    std::unique_ptr<DNSProxyPreferenceWatcher> watcher;
};

}  // namespace

void NEProvider::startSystemExtensionMode(SystemExtensionSettings settings, ProviderFactory makeProvider) {
    static std::once_flag started;
    std::call_once(started, [&] {
        // Blocked before any thread of ours exists, so every thread inherits it
        // and the signals arrive only through the descriptor.
        sigset_t termination;
        sigemptyset(&termination);
        sigaddset(&termination, SIGTERM);
        sigaddset(&termination, SIGINT);
        pthread_sigmask(SIG_BLOCK, &termination, nullptr);
        const int signals = ::signalfd(-1, &termination, SFD_CLOEXEC);

        auto* system = new SystemExtension();  // lives as long as the process
        system->queue = std::make_shared<DispatchSerialQueue>("duskway.ne-system");
        auto store = std::make_shared<DNSProxyPreferenceStore>(settings.systemRoot);

        DNSProxySystemDriver::Dependencies dependencies;
        dependencies.queue = system->queue;
        dependencies.readPreference = [store] { return store->loadSaved(); };
        dependencies.makeProvider = std::move(makeProvider);
        dependencies.openFlows = [settings](DNSProxySystemDriver::FlowHandler handler)
            -> duskway::Expected<std::unique_ptr<DNSProxySystemDriver::FlowSource>, std::string> {
            DNSFlowListener::Settings listen;
            listen.port = settings.port;
            listen.ownSigningIdentifier = settings.bundleIdentifier;
            auto listener = DNSFlowListener::start(std::move(listen), std::move(handler));
            if (!listener) return duskway::unexpected(listener.error().description());
            return std::unique_ptr<DNSProxySystemDriver::FlowSource>(
                std::make_unique<ListenerFlowSource>(std::move(*listener)));
        };
        dependencies.routing = settings.routing;
        dependencies.stateChanged = settings.stateChanged;
        auto exiting = std::make_shared<std::atomic<bool>>(false);
        dependencies.exit = [beforeExit = settings.beforeExit, exiting](int status) {
            exiting->store(true);
            if (beforeExit) beforeExit();
            exitProcess(status);
        };
        system->driver = std::make_shared<DNSProxySystemDriver>(std::move(dependencies));

        log().log("System extension mode: DNS-proxy preference in {}", settings.systemRoot.string());
        system->watcher =
            std::make_unique<DNSProxyPreferenceWatcher>(settings.systemRoot, [driver = std::weak_ptr(system->driver)] {
                if (auto held = driver.lock()) held->preferenceMayHaveChanged();
            });
        if (signals < 0) {
            // Without the descriptor the signals keep their default action rather than being lost.
            log().error("Termination signals cannot be watched: {}", std::strerror(errno));
            pthread_sigmask(SIG_UNBLOCK, &termination, nullptr);
        }
        if (signals >= 0 || settings.lifeline >= 0) {
            std::thread(watchTermination, signals, settings.lifeline, settings.lifelineName, system->driver,
                        std::move(exiting))
                .detach();
        }
        system->driver->activate();
    });
}

}  // namespace platform
