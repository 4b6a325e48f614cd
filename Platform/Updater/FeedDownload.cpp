#include "Platform/Updater/FeedDownload.h"

#include <arpa/inet.h>

#include <memory>
#include <mutex>

#include <curl/curl.h>

namespace platform {
namespace {

struct CurlUrlFree {
    void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
struct CurlEasyFree {
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct CurlTextFree {
    void operator()(char* text) const { curl_free(text); }
};
using CurlUrl = std::unique_ptr<CURLU, CurlUrlFree>;
using CurlText = std::unique_ptr<char, CurlTextFree>;

void initialiseCurl() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

CurlUrl parsed(std::string_view text) {
    CurlUrl url(curl_url());
    if (!url) return nullptr;
    const std::string copy(text);
    if (curl_url_set(url.get(), CURLUPART_URL, copy.c_str(), 0) != CURLUE_OK) return nullptr;
    return url;
}

std::optional<std::string> part(CURLU* url, CURLUPart which) {
    char* value = nullptr;
    if (curl_url_get(url, which, &value, 0) != CURLUE_OK || !value) return std::nullopt;
    CurlText owned(value);
    return std::string(owned.get());
}

bool loopbackAddress(std::string host) {
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    in_addr v4{};
    if (::inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
    in6_addr v6{};
    if (::inet_pton(AF_INET6, host.c_str(), &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6);
    return false;
}

struct Transfer {
    std::string body;
    std::size_t maximumSize;
    bool tooLarge = false;
    const std::atomic<bool>* cancelled;
};

std::size_t receive(char* data, std::size_t size, std::size_t count, void* context) {
    auto& transfer = *static_cast<Transfer*>(context);
    const std::size_t length = size * count;
    if (length > transfer.maximumSize - transfer.body.size()) {
        transfer.tooLarge = true;
        return 0;  // a short count makes libcurl stop with a write error
    }
    transfer.body.append(data, length);
    return length;
}

int progress(void* context, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return static_cast<Transfer*>(context)->cancelled->load() ? 1 : 0;
}

}  // namespace

bool acceptableFeedURL(std::string_view text) {
    const auto url = parsed(text);
    if (!url) return false;
    const auto scheme = part(url.get(), CURLUPART_SCHEME);
    const auto host = part(url.get(), CURLUPART_HOST);
    if (!scheme || !host || host->empty()) return false;
    if (*scheme == "https") return true;
    return *scheme == "http" && loopbackAddress(*host);
}

std::optional<std::string> signatureURL(std::string_view feedURL) {
    const auto url = parsed(feedURL);
    if (!url) return std::nullopt;
    const auto path = part(url.get(), CURLUPART_PATH);
    if (!path) return std::nullopt;
    const std::string signaturePath = *path + ".sig";
    if (curl_url_set(url.get(), CURLUPART_PATH, signaturePath.c_str(), 0) != CURLUE_OK) return std::nullopt;
    return part(url.get(), CURLUPART_URL);
}

duskway::Expected<std::string, FeedDownloadFailure> downloadFeedResource(const std::string& url,
                                                                         std::size_t maximumSize,
                                                                         const FeedDownloadLimits& limits,
                                                                         const std::atomic<bool>& cancelled) {
    using Failure = FeedDownloadFailure;
    if (!acceptableFeedURL(url)) return duskway::unexpected(Failure{UpdaterErrorCode::insecureFeedURL});
    const auto parsedURL = parsed(url);
    const auto scheme = part(parsedURL.get(), CURLUPART_SCHEME);
    initialiseCurl();
    std::unique_ptr<CURL, CurlEasyFree> handle(curl_easy_init());
    if (!handle) return duskway::unexpected(Failure{UpdaterErrorCode::transferFailed});

    Transfer transfer{{}, maximumSize, false, &cancelled};
    CURL* h = handle.get();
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
    if (transfer.tooLarge || result == CURLE_FILESIZE_EXCEEDED)
        return duskway::unexpected(Failure{UpdaterErrorCode::feedTooLarge});
    if (result != CURLE_OK) return duskway::unexpected(Failure{UpdaterErrorCode::transferFailed});
    long status = 0;
    if (curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status) != CURLE_OK) {
        return duskway::unexpected(Failure{UpdaterErrorCode::transferFailed});
    }
    if (status != 200) {
        return duskway::unexpected(Failure{UpdaterErrorCode::transferFailed, status == 404 || status == 410});
    }
    return std::move(transfer.body);
}

}  // namespace platform
