#include "Platform/Http.h"

#include <fcntl.h>
#include <unistd.h>

#include <strings.h>

#include <cstdlib>
#include <utility>

#include <curl/curl.h>

#include "Platform/Digest.h"
#include "Platform/Dispatch.h"
#include "Platform/Files.h"

namespace burlix::Http {

namespace {

constexpr std::string_view loopbackHosts = "localhost,127.0.0.1,::1";
constexpr long maximumRedirects = 16;

// The client library's global set-up; sessions run it where they are made, on the thread that
// makes them, so that it does not start on a transfer thread while the process is exiting.
void initializeLibraryOnce() {
    static const bool initialized = [] {
        // The TLS library first, so that it is set up without its teardown at exit.
        Digest::prepareLibrary();
        curl_global_init(CURL_GLOBAL_DEFAULT);
        return true;
    }();
    (void)initialized;
}

// The proxy exceptions of the environment plus the loopback addresses: a local service never
// goes through a proxy, whatever the environment says.
std::string noProxyList() {
    std::string list(loopbackHosts);
    for (const char* name : {"no_proxy", "NO_PROXY"}) {
        if (const char* value = std::getenv(name); value != nullptr && *value != '\0') {
            list += ',';
            list += value;
        }
    }
    return list;
}

// What one transfer's callbacks share with the code that runs it.
struct TransferState {
    const Request* request = nullptr;
    const std::atomic<bool>* cancel = nullptr;
    std::string body;
    UniqueFd file;
    std::int64_t received = 0;
    bool tooLarge = false;
    bool writeFailed = false;
    bool timedOut = false;
    bool cancelled = false;
    // Progress as last seen, and when it was last seen on the request's clock.
    curl_off_t lastDownloaded = -1;
    curl_off_t lastUploaded = -1;
    double lastProgressAt = 0;
};

size_t receive(char* data, size_t size, size_t count, void* context) {
    auto& state = *static_cast<TransferState*>(context);
    const auto bytes = static_cast<std::int64_t>(size * count);
    if (state.received + bytes > state.request->maximumBodyBytes) {
        state.tooLarge = true;
        return 0;  // anything short of `bytes` ends the transfer with a write error
    }
    if (state.file) {
        std::size_t written = 0;
        while (written < static_cast<std::size_t>(bytes)) {
            const ssize_t step = ::write(state.file.get(), data + written, static_cast<std::size_t>(bytes) - written);
            if (step < 0 && errno == EINTR) continue;
            if (step <= 0) {
                state.writeFailed = true;
                return 0;
            }
            written += static_cast<std::size_t>(step);
        }
    } else {
        state.body.append(data, static_cast<std::size_t>(bytes));
    }
    state.received += bytes;
    return size * count;
}

int progress(void* context, curl_off_t, curl_off_t downloaded, curl_off_t, curl_off_t uploaded) {
    auto& state = *static_cast<TransferState*>(context);
    if (state.cancel != nullptr && state.cancel->load()) {
        state.cancelled = true;
        return 1;
    }
    const double now = state.request->clock->uptime();
    if (downloaded != state.lastDownloaded || uploaded != state.lastUploaded) {
        state.lastDownloaded = downloaded;
        state.lastUploaded = uploaded;
        state.lastProgressAt = now;
        return 0;
    }
    if (now - state.lastProgressAt >= state.request->timeoutSeconds) {
        state.timedOut = true;
        return 1;
    }
    return 0;
}

Error::Kind kindOf(CURLcode code) {
    switch (code) {
        case CURLE_URL_MALFORMAT: return Error::Kind::badURL;
        case CURLE_UNSUPPORTED_PROTOCOL: return Error::Kind::unsupportedURL;
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_RESOLVE_PROXY: return Error::Kind::cannotFindHost;
        case CURLE_COULDNT_CONNECT: return Error::Kind::cannotConnectToHost;
        case CURLE_OPERATION_TIMEDOUT: return Error::Kind::timedOut;
        case CURLE_PARTIAL_FILE:
        case CURLE_RECV_ERROR:
        case CURLE_SEND_ERROR:
        case CURLE_GOT_NOTHING:
        case CURLE_HTTP2:
        case CURLE_HTTP2_STREAM: return Error::Kind::networkConnectionLost;
        case CURLE_TOO_MANY_REDIRECTS: return Error::Kind::tooManyRedirects;
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CIPHER:
        case CURLE_SSL_CACERT_BADFILE: return Error::Kind::secureConnectionFailed;
        case CURLE_FILESIZE_EXCEEDED: return Error::Kind::dataLengthExceedsMaximum;
        case CURLE_WRITE_ERROR: return Error::Kind::cannotWriteToFile;
        default: return Error::Kind::other;
    }
}

Result perform(const Request& request, const std::atomic<bool>* cancel) {
    initializeLibraryOnce();
    if (!isValidURL(request.url)) return std::unexpected(Error{Error::Kind::badURL, request.url});

    TransferState state;
    state.request = &request;
    state.cancel = cancel;
    state.lastProgressAt = request.clock->uptime();
    if (request.bodyFile) {
        state.file.reset(::open(request.bodyFile->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
        if (!state.file) {
            return std::unexpected(Error{Error::Kind::cannotWriteToFile, PosixError::last().describe()});
        }
    }
    const auto removeBodyFile = [&] {
        if (!request.bodyFile) return;
        state.file.reset();
        ::unlink(request.bodyFile->c_str());
    };

    const std::string url = appendingQueryItems(request.url, request.queryItems);
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> handle(curl_easy_init(), &curl_easy_cleanup);
    if (!handle) {
        removeBodyFile();
        return std::unexpected(Error{Error::Kind::other, "curl_easy_init failed"});
    }
    CURL* curl = handle.get();
    char errorBuffer[CURL_ERROR_SIZE] = {};
    const std::string noProxy = noProxyList();
    // A whole second is the finest the library's own connect timeout takes; our progress check
    // enforces the exact limit on the request's clock.
    const long connectSeconds = request.timeoutSeconds < 1 ? 1 : static_cast<long>(request.timeoutSeconds) + 1;
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    if (request.method == "GET") {
        curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
    } else {
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.body.data());
        if (request.method != "POST") curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }
    // The library's own "Expect: 100-continue" would hold a larger body back for a second; the
    // services answer in one go. Its default form content type is not ours to send either.
    std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headerList(nullptr, &curl_slist_free_all);
    const auto addHeader = [&](const std::string& line) {
        if (curl_slist* grown = curl_slist_append(headerList.get(), line.c_str())) {
            (void)headerList.release();
            headerList.reset(grown);
        }
    };
    addHeader("Expect:");
    bool hasContentType = false;
    for (const auto& [name, value] : request.headers) {
        if (strcasecmp(name.c_str(), "Content-Type") == 0) hasContentType = true;
        addHeader(value.empty() ? name + ";" : name + ": " + value);
    }
    if (request.method != "GET" && !hasContentType) addHeader("Content-Type:");
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headerList.get());
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(curl, CURLOPT_MAXREDIRS, maximumRedirects);
    curl_easy_setopt(curl, CURLOPT_NOPROXY, noProxy.c_str());
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, connectSeconds);
    curl_easy_setopt(curl, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(request.maximumBodyBytes));
    curl_easy_setopt(curl, CURLOPT_ACCEPT_ENCODING, "");
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &receive);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &state);
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, &progress);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &state);
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errorBuffer);

    const CURLcode code = curl_easy_perform(curl);
    if (code != CURLE_OK) {
        removeBodyFile();
        Error error{kindOf(code), errorBuffer[0] != '\0' ? std::string(errorBuffer) : curl_easy_strerror(code)};
        if (state.tooLarge) error.kind = Error::Kind::dataLengthExceedsMaximum;
        else if (state.writeFailed) error.kind = Error::Kind::cannotWriteToFile;
        else if (state.cancelled) error.kind = Error::Kind::cancelled;
        else if (state.timedOut) error.kind = Error::Kind::timedOut;
        return std::unexpected(std::move(error));
    }
    if (state.file && ::close(state.file.release()) != 0) {
        removeBodyFile();
        return std::unexpected(Error{Error::Kind::cannotWriteToFile, PosixError::last().describe()});
    }

    Response response;
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    response.status = static_cast<int>(status);
    char* effective = nullptr;
    if (curl_easy_getinfo(curl, CURLINFO_EFFECTIVE_URL, &effective) == CURLE_OK && effective != nullptr) {
        response.url = effective;
    }
    response.bodyBytes = state.received;
    response.body = std::move(state.body);
    return response;
}

}  // namespace

std::string Error::describe() const {
    switch (kind) {
        case Kind::badURL: return "The URL is not valid.";
        case Kind::unsupportedURL: return "The URL is not supported: only http and https addresses are.";
        case Kind::cannotFindHost: return "A server with the specified hostname could not be found.";
        case Kind::cannotConnectToHost: return "Could not connect to the server.";
        case Kind::timedOut: return "The request timed out.";
        case Kind::networkConnectionLost: return "The network connection was lost.";
        case Kind::tooManyRedirects: return "Too many HTTP redirects.";
        case Kind::secureConnectionFailed: return "A secure connection to the server could not be made.";
        case Kind::badServerResponse: return "The server's answer could not be used.";
        case Kind::dataLengthExceedsMaximum: return "The server's answer is larger than allowed.";
        case Kind::cannotWriteToFile: return "The downloaded data could not be written.";
        case Kind::fileDoesNotExist: return "The file does not exist on the server.";
        case Kind::cancelled: return "The request was cancelled.";
        case Kind::other: break;
    }
    return "The request failed.";
}

Result get(const Request& request, const std::atomic<bool>* cancel) {
    return perform(request, cancel);
}

Result send(const Request& request, const std::atomic<bool>* cancel) {
    return perform(request, cancel);
}

Session::Session() { initializeLibraryOnce(); }

Session::~Session() {
    std::lock_guard lock(mutex_);
    for (auto& transfer : transfers_) transfer.cancel = true;
    for (auto& transfer : transfers_) {
        if (transfer.thread.joinable()) transfer.thread.join();
    }
}

Session& Session::shared() {
    static Session* const session = new Session();  // never destroyed: transfers may outlive main
    return *session;
}

void Session::reapFinished() {
    for (auto it = transfers_.begin(); it != transfers_.end();) {
        if (it->finished.load()) {
            if (it->thread.joinable()) it->thread.join();
            it = transfers_.erase(it);
        } else {
            ++it;
        }
    }
}

void Session::get(Request request, std::shared_ptr<Executor> target,
                  std::move_only_function<void(Result)> completion) {
    std::lock_guard lock(mutex_);
    reapFinished();
    Transfer& transfer = transfers_.emplace_back();
    transfer.thread = std::thread([&transfer, request = std::move(request), target = std::move(target),
                                   completion = std::move(completion)]() mutable {
        Result result = perform(request, &transfer.cancel);
        target->post([completion = std::move(completion), result = std::move(result)]() mutable {
            completion(std::move(result));
        });
        transfer.finished = true;
    });
}

std::string percentEncodedPathComponent(std::string_view text) {
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string encoded;
    encoded.reserve(text.size());
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        const bool unreserved = (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') ||
                                (byte >= '0' && byte <= '9') || byte == '-' || byte == '.' || byte == '_' ||
                                byte == '~';
        if (unreserved) {
            encoded += c;
        } else {
            encoded += '%';
            encoded += digits[byte >> 4];
            encoded += digits[byte & 0x0F];
        }
    }
    return encoded;
}

std::string appendingPathComponent(std::string_view base, std::string_view component) {
    std::string url(base);
    if (url.empty() || url.back() != '/') url += '/';
    url += component;
    return url;
}

std::string appendingQueryItems(std::string_view url, const std::vector<std::pair<std::string, std::string>>& items) {
    std::string result(url);
    if (items.empty()) return result;
    const auto fragment = result.find('#');
    std::string tail;
    if (fragment != std::string::npos) {
        tail = result.substr(fragment);
        result.erase(fragment);
    }
    char separator = result.find('?') == std::string::npos ? '?' : '&';
    if (separator == '&' && (result.back() == '?' || result.back() == '&')) separator = '\0';
    for (const auto& [name, value] : items) {
        if (separator != '\0') result += separator;
        result += percentEncodedPathComponent(name);
        result += '=';
        result += percentEncodedPathComponent(value);
        separator = '&';
    }
    return result + tail;
}

bool isValidURL(std::string_view text) {
    initializeLibraryOnce();
    if (text.empty()) return false;
    std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> url(curl_url(), &curl_url_cleanup);
    if (!url) return false;
    const std::string copy(text);
    if (curl_url_set(url.get(), CURLUPART_URL, copy.c_str(), 0) != CURLUE_OK) return false;
    char* host = nullptr;
    if (curl_url_get(url.get(), CURLUPART_HOST, &host, 0) != CURLUE_OK || host == nullptr) return false;
    const bool hasHost = *host != '\0';
    curl_free(host);
    return hasHost;
}

}  // namespace burlix::Http
