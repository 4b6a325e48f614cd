/*
 * Fetches one resource into memory with a blocking libcurl transfer, bounded in size and time and
 * open to cancellation. downloadFeedResource checks the address, sets up a handle of its own and
 * runs it; meanwhile libcurl calls receive and progress, which share one Transfer on the caller's
 * stack. Afterwards the flag in that Transfer, libcurl's result and the HTTP status are turned, in
 * that order, into the body or a failure.
 */
#include "Platform/Updater/FeedDownload.h"

#include <memory>
#include <mutex>

#include <curl/curl.h>

namespace platform {
namespace {

struct CurlEasyFree {
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};

// The global setup must be done before a handle is used; call_once makes concurrent first callers
// wait until it has finished.
void initialiseCurl() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// State shared by both callbacks during one transfer. The cancel flag belongs to the caller and
// must outlive the download.
struct Transfer {
    std::string body;
    std::size_t maximumSize;
    bool tooLarge = false;
    const std::atomic<bool>* cancelled;
};

std::size_t receive(char* data, std::size_t size, std::size_t count, void* context) {
    auto& transfer = *static_cast<Transfer*>(context);
    const std::size_t length = size * count;
    // The body never exceeds maximumSize, so the subtraction cannot wrap, whereas adding length to
    // the size might. With a maximum of 100 and 90 bytes held, 10 more fit and 11 are refused.
    if (length > transfer.maximumSize - transfer.body.size()) {
        transfer.tooLarge = true;
        return 0;  // a short count makes libcurl stop with a write error
    }
    transfer.body.append(data, length);
    return length;
}

// A nonzero return makes libcurl abort, so a cancelled download comes back as transferFailed, like
// a network error.
int progress(void* context, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return static_cast<Transfer*>(context)->cancelled->load() ? 1 : 0;
}

}  // namespace

duskway::Expected<std::string, FeedDownloadFailure> downloadFeedResource(const std::string& url,
                                                                         std::size_t maximumSize,
                                                                         const FeedDownloadLimits& limits,
                                                                         const std::atomic<bool>& cancelled) {
    using Failure = FeedDownloadFailure;
    const auto scheme = feedURLScheme(url);
    if (!scheme) return duskway::unexpected(Failure{UpdaterErrorCode::insecureFeedURL});
    initialiseCurl();
    std::unique_ptr<CURL, CurlEasyFree> handle(curl_easy_init());
    if (!handle) return duskway::unexpected(Failure{UpdaterErrorCode::transferFailed});

    Transfer transfer{{}, maximumSize, false, &cancelled};
    CURL* h = handle.get();
    // The chain stops at the first option that is refused, and then nothing is fetched, so a
    // transfer never runs with a limit or check missing. The file size option acts on a size the
    // server announces; receive covers bodies of unknown length. Setting NOPROGRESS to 0 is what
    // makes libcurl call progress at all.
    bool configured =
        curl_easy_setopt(h, CURLOPT_URL, url.c_str()) == CURLE_OK &&
        // Only the scheme checked above, also for anything libcurl might follow.
        curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, scheme->c_str()) == CURLE_OK &&
        curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, scheme->c_str()) == CURLE_OK &&
        curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L) == CURLE_OK &&
        // An empty proxy turns off the proxy variables too; "*" exempts every host.
        curl_easy_setopt(h, CURLOPT_PROXY, "") == CURLE_OK && curl_easy_setopt(h, CURLOPT_NOPROXY, "*") == CURLE_OK &&
        curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L) == CURLE_OK &&
        curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limits.connectTimeout.count())) == CURLE_OK &&
        curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(limits.totalTimeout.count())) == CURLE_OK &&
        curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(maximumSize)) == CURLE_OK &&
        curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L) == CURLE_OK &&
        curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L) == CURLE_OK &&
        curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, receive) == CURLE_OK &&
        curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer) == CURLE_OK &&
        curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, progress) == CURLE_OK &&
        curl_easy_setopt(h, CURLOPT_XFERINFODATA, &transfer) == CURLE_OK &&
        curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L) == CURLE_OK;
    if (!configured) return duskway::unexpected(Failure{UpdaterErrorCode::transferFailed});

    const CURLcode result = curl_easy_perform(h);
    // Tested before the general result, because the stop forced by receive arrives as a plain
    // write error and would otherwise be reported as transferFailed.
    if (transfer.tooLarge || result == CURLE_FILESIZE_EXCEEDED)
        return duskway::unexpected(Failure{UpdaterErrorCode::feedTooLarge});
    if (result != CURLE_OK) return duskway::unexpected(Failure{UpdaterErrorCode::transferFailed});
    long status = 0;
    if (curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status) != CURLE_OK) {
        return duskway::unexpected(Failure{UpdaterErrorCode::transferFailed});
    }
    // libcurl counts an HTTP error reply as a completed transfer, so the status needs its own
    // test. Redirects end here too, since they are not followed. 404 and 410 set the failure's
    // second field, which sets an absent resource apart from other failures.
    if (status != 200) {
        return duskway::unexpected(Failure{UpdaterErrorCode::transferFailed, status == 404 || status == 410});
    }
    // The body is a member, so without the move it would be copied into the result.
    return std::move(transfer.body);
}

}  // namespace platform
