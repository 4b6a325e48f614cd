/*
 * Checks a command from an unprivileged caller and applies it to the preference store. run() goes
 * through the steps in a fixed order: the form of the arguments, the offered record, the owner of
 * what is saved now, and only then the write or removal. Each step that refuses sets the message
 * and an exit status and ends the run before the store is changed.
 */
#include "Duskway/PreferenceWriterHelper.h"

#include <fmt/format.h>

#include "Shared/DuskwayConfiguration.h"

namespace duskway {

namespace {

using platform::DNSProxyPreference;
using platform::DNSProxyPreferenceError;
using platform::DNSProxyPreferenceStore;

// The kind of error is added to the base status, so a kind of 2 exits with 82. Kinds have to stay
// within the range that ends at statusStoreFailureLast.
int storeFailure(const DNSProxyPreferenceError& error, std::string& message) {
    message = fmt::format("Preference store refused the change: {}", describe(error));
    return PreferenceWriterHelper::statusStoreFailure + static_cast<int>(error.kind);
}

// What is saved now must be this application's or nothing, before it is replaced or removed.
bool savedRecordIsOwnOrNone(const DNSProxyPreferenceStore& store, std::string& message, int& status) {
    // A record that cannot be loaded stops the change too, since its owner is then unknown.
    auto saved = store.load();
    if (!saved) {
        status = storeFailure(saved.error(), message);
        return false;
    }
    if (!saved->has_value()) return true;
    const auto& protocol = (*saved)->providerProtocol;
    const bool own = protocol && protocol->providerBundleIdentifier == PreferenceWriterHelper::ownProviderIdentifier;
    // A saved record that names no provider may be replaced only while it is disabled; an enabled
    // one is treated as somebody else's.
    const bool none = !protocol || !protocol->providerBundleIdentifier;
    if (own || (none && !(*saved)->isEnabled)) return true;
    message = "Refusing to change a preference of another provider.";
    status = PreferenceWriterHelper::statusRefused;
    return false;
}

}  // namespace

Expected<DNSProxyPreference, std::string> PreferenceWriterHelper::validateRecord(std::string_view text) {
    // Measured before decoding, so oversized text never reaches the decoder.
    if (text.size() > maximumRecordBytes) return unexpected(std::string("record too large"));
    auto decoded = platform::DNSProxyPreferenceCoding::decode(text);
    if (!decoded) return unexpected(fmt::format("record does not decode: {}", describe(decoded.error())));
    const auto& protocol = decoded->providerProtocol;
    // A protocol part that names no provider is refused here as well, because an empty optional
    // differs from the identifier. Only a record without any protocol part gets past without
    // naming one.
    if (protocol && protocol->providerBundleIdentifier != ownProviderIdentifier) {
        return unexpected(std::string("record names another provider"));
    }
    if (decoded->isEnabled && !protocol) return unexpected(std::string("enabled record without a provider"));
    if (protocol && protocol->providerConfiguration) {
        auto configuration = DuskwayConfiguration::make(protocol->providerConfiguration);
        if (!configuration) {
            return unexpected(fmt::format("provider configuration refused: {}", rawValue(configuration.error())));
        }
    }
    // The test for an enabled record without a protocol has to come earlier: it is what makes the
    // dereference here valid.
    if (decoded->isEnabled && !protocol->providerConfiguration) {
        return unexpected(std::string("enabled record without a provider configuration"));
    }
    return std::move(*decoded);
}

std::filesystem::path PreferenceWriterHelper::systemRoot(const char* pkexecUid,
                                                         const std::filesystem::path& environmentRoot) {
    // The variable's presence decides, not its value, since pkexec sets it for the program it
    // starts. An empty value counts as present.
    if (pkexecUid != nullptr) return std::filesystem::path(DNSProxyPreferenceStore::defaultSystemRoot);
    return environmentRoot;
}

int PreferenceWriterHelper::run(const std::vector<std::string>& arguments, const DNSProxyPreferenceStore& store,
                                std::string& message) {
    // The argument count must match exactly: "save" without a record, or "remove" with something
    // after it, ends with the usage status.
    const bool save = arguments.size() == 2 && arguments[0] == "save";
    const bool remove = arguments.size() == 1 && arguments[0] == "remove";
    if (!save && !remove) {
        message = "Use: save <record> | remove";
        return statusUsage;
    }
    DNSProxyPreference record;
    if (save) {
        auto valid = validateRecord(arguments[1]);
        if (!valid) {
            message = fmt::format("Refusing the record: {}", valid.error());
            return statusRefused;
        }
        record = std::move(*valid);
    }
    int status = statusDone;
    // Applies to removal as well as to saving, and leaves its own status and message when it
    // refuses.
    if (!savedRecordIsOwnOrNone(store, message, status)) return status;
    auto done = save ? store.save(record) : store.remove();
    if (!done) return storeFailure(done.error(), message);
    return statusDone;
}

}  // namespace duskway
