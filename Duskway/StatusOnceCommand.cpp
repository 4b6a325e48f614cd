/*
 * Asks for one status result and turns it into a line of text and an exit status, handed together
 * to environment.terminate. run() shares a flag between the printer, which receives the result,
 * and the wait on the main loop. Either the printer terminates with the result, or the wait runs
 * out and run() terminates with the timeout text.
 */
#include "Duskway/StatusOnceCommand.h"

#include <atomic>
#include <memory>

#include <fmt/format.h>

#include "Duskway/HostCommandRunLoop.h"
#include "Shared/ProviderStatusActivation.h"

namespace duskway {

namespace {

std::string_view readinessName(ProviderStatusSnapshot::Readiness readiness) {
    switch (readiness) {
        case ProviderStatusSnapshot::Readiness::unknown: return "unknown";
        case ProviderStatusSnapshot::Readiness::stopped: return "stopped";
        case ProviderStatusSnapshot::Readiness::starting: return "starting";
        case ProviderStatusSnapshot::Readiness::ready: return "ready";
        case ProviderStatusSnapshot::Readiness::failed: return "failed";
    }
    // A value outside the enumeration still yields a word, so the status line can be printed.
    return "unknown";
}

}  // namespace

StatusOnceCommand::Query StatusOnceCommand::statusChannelQuery() {
    return [](const std::filesystem::path& host, const std::filesystem::path& provider, std::string expectedBuild,
              ProviderStatusOnce::Completion completion) {
        ProviderStatusOnce::run(host, provider, std::move(expectedBuild), std::move(completion));
    };
}

std::string StatusOnceCommand::line(const ProviderStatusOnce::Result& result) {
    // The kind alone is not enough, because the optional is dereferenced below. status() makes the
    // same test; the two must change together, or a failure text could go out with the success
    // status.
    if (result.kind != ProviderStatusOnce::Result::Kind::snapshot || !result.snapshot) {
        return std::string(result.message());
    }
    const auto& snapshot = *result.snapshot;
    return fmt::format(
        "Status reply received: protocol={} build={} proxy={} runtime={} tor={}. Communication only; not routing "
        "proof.",
        snapshot.version(), snapshot.build(), readinessName(snapshot.proxy()), readinessName(snapshot.runtime()),
        readinessName(snapshot.tor()));
}

int StatusOnceCommand::status(const ProviderStatusOnce::Result& result) {
    return result.kind == ProviderStatusOnce::Result::Kind::snapshot && result.snapshot
               ? HostCommandLine::statusSucceeded
               : HostCommandLine::statusFailed;
}

void StatusOnceCommand::run(const Environment& environment) {
    // Atomic because the printer runs on another queue than the wait, and shared because the query
    // may still hold the printer after run() has returned.
    const auto printed = std::make_shared<std::atomic<bool>>(false);
    // Runs on the query's queue and ends the process from there.
    auto printer = [terminate = environment.terminate, printed](const ProviderStatusOnce::Result& result) {
        terminate(line(result), status(result));
        // Set after terminate() has returned: in the other order the wait could end, and run()
        // return, before the line was handed over.
        printed->store(true);
    };
    environment.query(environment.host, ProviderStatusActivation::provider(environment.host),
                      environment.bundleVersion.value_or(std::string(invalidBuild)), std::move(printer));
    // In the program the printer never returns, so this waits for the timeout
    // or the end of the process; a test's recorder returns and ends the wait.
    if (HostCommandRunLoop::run(
            environment.mainLoop, [printed] { return printed->load(); }, HostCommandLine::commandTimeoutSeconds)) {
        return;
    }
    environment.terminate(timeoutText, HostCommandLine::statusFailed);
}

}  // namespace duskway
