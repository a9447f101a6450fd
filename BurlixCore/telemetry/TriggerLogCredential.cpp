#include "BurlixCore/telemetry/TriggerLogCredential.h"

#include <sys/stat.h>

#include <array>
#include <cstdlib>
#include <system_error>

#include <nlohmann/json.hpp>

#include "BurlixCore/support/TestRun.h"
#include "Platform/Base64.h"
#include "Platform/Digest.h"
#include "Platform/Files.h"
#include "Platform/Http.h"
#include "Platform/Json.h"
#include "Platform/Random.h"
#include "Platform/Text.h"
#include "Platform/UserDefaults.h"

#ifndef BURLIX_TRIGGER_LOG_ENDPOINT
#define BURLIX_TRIGGER_LOG_ENDPOINT "https://trigger-log.invalid/"
#endif
#ifndef BURLIX_TRIGGER_LOG_ENROLL_TOKEN
#define BURLIX_TRIGGER_LOG_ENROLL_TOKEN "enrollmentUnset-0000000000000000"
#endif

namespace burlix::TriggerLogCredential {

namespace {

constexpr double requestTimeoutSeconds = 60;
// The service's answers here are a few names; anything near this is not one of them.
constexpr std::int64_t replyLimitBytes = 1024 * 1024;
constexpr std::int64_t tokenFileLimitBytes = 64 * 1024;

std::string trimmed(std::string_view text) {
    constexpr std::string_view blank = " \t\r\n\v\f";
    const auto first = text.find_first_not_of(blank);
    if (first == std::string_view::npos) return {};
    const auto last = text.find_last_not_of(blank);
    return std::string(text.substr(first, last - first + 1));
}

Http::Request request(const char* path, std::string_view key) {
    Http::Request made{.url = Http::appendingPathComponent(endpoint(), path)};
    made.timeoutSeconds = requestTimeoutSeconds;
    made.maximumBodyBytes = replyLimitBytes;
    if (std::string_view(path) != "burlix/register") made.headers.emplace_back("Authorization", "Bearer " + std::string(key));
    return made;
}

std::string body(const nlohmann::json& object) {
    auto written = json::compact(object);
    return written ? std::move(*written) : std::string();
}

}  // namespace

std::string endpoint() {
    if (const char* configured = std::getenv("BURLIX_TRIGGER_LOG_URL"); configured != nullptr && *configured != '\0') {
        return configured;
    }
    return BURLIX_TRIGGER_LOG_ENDPOINT;
}

std::string_view enrollToken() {
    return BURLIX_TRIGGER_LOG_ENROLL_TOKEN;
}

std::filesystem::path file() {
    return TestRun::applicationSupport() / "Burlix" / "Trigger Log" / "token";
}

std::string read() {
    auto contents = readFileContents(file(), tokenFileLimitBytes);
    return contents ? trimmed(*contents) : std::string();
}

bool save(std::string_view key) {
    const std::filesystem::path path = file();
    if (key.empty()) {
        std::error_code ignored;
        std::filesystem::remove(path, ignored);
        return true;
    }
    std::error_code error;
    std::filesystem::create_directories(path.parent_path(), error);
    if (error) return false;
    // The temporary file is created 0600 before the key is written into it.
    if (!replaceFileAtomically(path, key, {}, 0600)) return false;
    return ::chmod(path.c_str(), 0600) == 0;
}

std::string name() {
    return UserDefaults::standard().string(nameKey).value_or("");
}

std::optional<std::string> cleanedName(std::string_view name) {
    std::string spaced(name);
    for (char& c : spaced) {
        if (c == ' ') c = '-';
    }
    std::string cleaned = text::keepingLettersAndNumbers(spaced, "-_.");
    if (cleaned.empty()) return std::nullopt;
    return cleaned;
}

std::string makeKey() {
    std::array<std::uint8_t, 32> bytes{};
    Random::fill(bytes);
    std::string key = base64::encode(std::span<const std::uint8_t>(bytes));
    std::string urlSafe;
    for (const char c : key) {
        if (c == '+') urlSafe += '-';
        else if (c == '/') urlSafe += '_';
        else if (c != '=') urlSafe += c;
    }
    return urlSafe;
}

std::string keyDigest(std::string_view key) {
    return Digest::sha256Hex(key);
}

std::string registerDevice(std::string_view name) {
    const auto cleaned = cleanedName(name);
    if (!cleaned) return "Name required";
    const std::string key = makeKey();
    Http::Request made = request("burlix/register", {});
    made.method = "POST";
    made.headers.emplace_back("Content-Type", "application/json");
    made.body = body({{"name", *cleaned}, {"keyDigest", keyDigest(key)}, {"enrollToken", std::string(enrollToken())}});
    const auto reply = Http::send(made);
    if (!reply) return "Registration failed (no connection)";
    switch (reply->status) {
        case 200:
            if (!save(key)) return "Registered, but saving the key failed";
            (void)UserDefaults::standard().set(nameKey, *cleaned);
            return "Registered as " + *cleaned;
        case 409: return *cleaned + " is already registered (revoke it first, or pick another name)";
        case 403: return "Enrollment is closed (ask whoever runs the trigger-log service to open it)";
        default: return "Registration failed (HTTP " + std::to_string(reply->status) + ")";
    }
}

std::string rename(std::string_view name) {
    const auto cleaned = cleanedName(name);
    if (!cleaned) return "Name required";
    Http::Request made = request("burlix/rename", read());
    made.method = "POST";
    made.body = body({{"name", *cleaned}});
    const auto reply = Http::send(made);
    if (!reply) return "Rename failed (no connection)";
    switch (reply->status) {
        case 200:
            (void)UserDefaults::standard().set(nameKey, *cleaned);
            return "Renamed to " + *cleaned;
        case 409: return *cleaned + " is already taken";
        case 401: return "This device isn't registered";
        default: return "Rename failed (HTTP " + std::to_string(reply->status) + ")";
    }
}

void refreshName() {
    const std::string key = read();
    if (key.empty()) return;
    const auto reply = Http::send(request("burlix/whoami", key));
    if (!reply || reply->status != 200) return;
    const auto parsed = json::parse(reply->body);
    if (!parsed || !parsed->is_object()) return;
    const auto found = parsed->find("name");
    if (found == parsed->end() || !found->is_string()) return;
    (void)UserDefaults::standard().set(nameKey, found->get<std::string>());
}

}  // namespace burlix::TriggerLogCredential
