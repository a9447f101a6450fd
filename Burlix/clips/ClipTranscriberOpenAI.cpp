// The OpenAI side of the clip transcriber: the key (OPENAI_API_KEY, else the key file), the
// transcription request and the model list.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "Burlix/clips/ClipTranscriber.h"
#include "BurlixCore/clips/CaptureBackup.h"
#include "BurlixCore/clips/FLACMetadata.h"
#include "Platform/Digest.h"
#include "Platform/Files.h"
#include "Platform/Http.h"
#include "Platform/Keychain.h"
#include "Platform/Log.h"
#include "Platform/UserDefaults.h"
#include "Platform/Uuid.h"

namespace burlix {

namespace {

// Clips are seconds long; a larger file is not sent.
constexpr std::int64_t openAILargestUploadBytes = 32 << 20;
// A model identifier is a short name; anything longer, or with control characters (a CR LF
// would forge form parts), is never sent.
constexpr std::size_t openAILongestModelBytes = 256;
constexpr double transcriptionTimeoutSeconds = 60;
constexpr double modelListTimeoutSeconds = 20;

std::string openAITrimmed(std::string_view text) {
    constexpr std::string_view blank = " \t\n\r\v\f";
    const auto first = text.find_first_not_of(blank);
    if (first == std::string_view::npos) return {};
    return std::string(text.substr(first, text.find_last_not_of(blank) - first + 1));
}

bool openAILoopbackHost(std::string_view host) {
    return host == "localhost" || host.starts_with("127.") || host == "[::1]";
}

// The reason a failure line gives for a transport error: the error's kind.
std::string_view openAIFailureKind(Http::Error::Kind kind) {
    using Kind = Http::Error::Kind;
    switch (kind) {
        case Kind::badURL: return "badURL";
        case Kind::unsupportedURL: return "unsupportedURL";
        case Kind::cannotFindHost: return "cannotFindHost";
        case Kind::cannotConnectToHost: return "cannotConnectToHost";
        case Kind::timedOut: return "timedOut";
        case Kind::networkConnectionLost: return "networkConnectionLost";
        case Kind::tooManyRedirects: return "tooManyRedirects";
        case Kind::secureConnectionFailed: return "secureConnectionFailed";
        case Kind::badServerResponse: return "badServerResponse";
        case Kind::dataLengthExceedsMaximum: return "dataLengthExceedsMaximum";
        case Kind::cannotWriteToFile: return "cannotWriteToFile";
        case Kind::fileDoesNotExist: return "fileDoesNotExist";
        case Kind::cancelled: return "cancelled";
        case Kind::other: return "other";
    }
    return "other";
}

}  // namespace

std::string ClipTranscriber::openAIBaseURL() const {
    const std::string stored = services_.defaults->string("openAIBaseURL").value_or("");
    // The key goes wherever this points: only https, or plain http that never leaves this computer.
    if (stored.starts_with("https://") && Http::isValidURL(stored)) return stored;
    if (stored.starts_with("http://") && Http::isValidURL(stored)) {
        std::string_view host = std::string_view(stored).substr(7);
        host = host.substr(0, host.find('/'));
        if (host.starts_with("[")) {
            host = host.substr(0, host.find(']') + 1);
        } else {
            host = host.substr(0, host.find(':'));
        }
        if (openAILoopbackHost(host)) return stored;
    }
    return std::string(defaultOpenAIBaseURL);
}

// --- the key ----------------------------------------------------------------------------------

std::optional<std::string> ClipTranscriber::apiKey() {
    return queue_.sync([this] { return apiKeyOnQueue(); });
}

std::optional<std::string> ClipTranscriber::apiKeyOnQueue() {
    if (cachedKey_) return cachedKey_;
    if (auto environment = services_.environmentKey(); environment && !environment->empty()) {
        cachedKey_ = std::move(environment);
        return cachedKey_;
    }
    if (services_.defaults->boolean("openAIKeychainDeclined").value_or(false)) return std::nullopt;
    const std::string path = keyFile().string();
    const Keychain::Lookup lookup = Keychain::read(keyService, services_.keyFolder);
    if (lookup.status == Keychain::Lookup::Status::refused) {
        Log::line(fmt::format("Keychain refused {} ({}); not asking again until Settings ▸ Clips ▸ Try again", path,
                              errnoName(lookup.error)));
        (void)services_.defaults->set("openAIKeychainDeclined", true);
        return std::nullopt;
    }
    if (lookup.status == Keychain::Lookup::Status::found) {
        std::string key = openAITrimmed(lookup.data);
        if (!key.empty()) {
            cachedKey_ = std::move(key);
            return cachedKey_;
        }
    }
    // Every saved clip asks again; one line per launch says it, not one per clip.
    if (!toldNoKey_.exchange(true)) {
        Log::line(fmt::format("No OpenAI key (OPENAI_API_KEY or {}); clips aren't transcribed", path));
    }
    return std::nullopt;
}

void ClipTranscriber::setKey(const std::string& key) {
    const std::string trimmed = openAITrimmed(key);
    (void)Keychain::remove(keyService, services_.keyFolder);
    if (!trimmed.empty()) (void)Keychain::store(keyService, trimmed, services_.keyFolder);
    (void)services_.defaults->set("openAIKeychainDeclined", false);
    queue_.async([this, trimmed] {
        cachedKey_ = trimmed.empty() ? std::nullopt : std::optional<std::string>(trimmed);
        if (cachedKey_) toldNoKey_ = false;
    });
}

std::filesystem::path ClipTranscriber::keyFile() const { return Keychain::itemPath(keyService, services_.keyFolder); }

bool ClipTranscriber::hasKey() const {
    if (const auto environment = services_.environmentKey(); environment && !environment->empty()) return true;
    return Keychain::read(keyService, services_.keyFolder).status == Keychain::Lookup::Status::found;
}

// --- one transcription --------------------------------------------------------------------------

std::optional<std::string> ClipTranscriber::request(const std::filesystem::path& audio, const std::string& key,
                                                    const std::string& model) {
    if (isOnDevice(model)) return std::nullopt;
    if (model.size() > openAILongestModelBytes ||
        std::any_of(model.begin(), model.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; })) {
        Log::line("Transcription model refused: control characters or over 256 bytes");
        return std::nullopt;
    }
    if (CaptureBackup::isProtected(audio)) return std::nullopt;
    const auto clip = readFileContents(audio, openAILargestUploadBytes);
    if (!clip) return std::nullopt;
    // None of the clip's embedded metadata leaves this computer.
    const auto stripped = FLACMetadata::replacingVorbisComments(*clip, {}, 0);
    if (!stripped) return std::nullopt;

    const std::string boundary = Uuid::random().uuidString();
    std::string body;
    auto field = [&](std::string_view name, std::string_view value) {
        body += fmt::format("--{}\r\nContent-Disposition: form-data; name=\"{}\"\r\n\r\n{}\r\n", boundary, name, value);
    };
    field("model", model);
    field("response_format", "json");
    body += fmt::format("--{}\r\nContent-Disposition: form-data; name=\"file\"; filename=\"clip.flac\"\r\n"
                        "Content-Type: audio/flac\r\n\r\n",
                        boundary);
    body += stripped->data;
    body += fmt::format("\r\n--{}--\r\n", boundary);

    Http::Request request;
    request.url = Http::appendingPathComponent(openAIBaseURL(), "v1/audio/transcriptions");
    request.method = "POST";
    request.headers = {{"Authorization", "Bearer " + key},
                       {"Content-Type", "multipart/form-data; boundary=" + boundary}};
    request.body = std::move(body);
    request.timeoutSeconds = transcriptionTimeoutSeconds;
    request.clock = services_.clock;
    const Http::Result result = Http::send(request);

    return CPULedger::shared().measure(CPULedger::transcription, [&]() -> std::optional<std::string> {
        if (result && result->status == 200) {
            const json::Value reply = json::Value::parse(result->body, nullptr, false);
            if (!reply.is_discarded() && reply.is_object()) {
                const auto text = reply.find("text");
                return openAITrimmed(text != reply.end() && text->is_string() ? text->get<std::string>() : std::string());
            }
        }
        const std::string path = audio.string();
        const auto digest = Digest::sha256(std::span(reinterpret_cast<const std::uint8_t*>(path.data()), path.size()));
        const std::string reason = result ? fmt::format("HTTP {}", result->status) : std::string(openAIFailureKind(result.error().kind));
        Log::line(fmt::format("Transcription failed for clip-{}: {}", Digest::hex(std::span(digest).first(6)), reason));
        return std::nullopt;
    });
}

// --- the model list -----------------------------------------------------------------------------

std::optional<std::vector<ClipTranscriber::Model>> ClipTranscriber::availableModels() {
    const auto key = apiKey();
    if (!key) return std::nullopt;
    Http::Request request;
    request.url = Http::appendingPathComponent(openAIBaseURL(), "v1/models");
    request.headers = {{"Authorization", "Bearer " + *key}};
    request.timeoutSeconds = modelListTimeoutSeconds;
    request.clock = services_.clock;
    const Http::Result result = Http::get(request);
    if (!result || result->status != 200) return std::nullopt;
    const json::Value reply = json::Value::parse(result->body, nullptr, false);
    if (reply.is_discarded() || !reply.is_object()) return std::nullopt;
    const auto data = reply.find("data");
    if (data == reply.end() || !data->is_array()) return std::nullopt;
    if (!std::all_of(data->begin(), data->end(), [](const json::Value& element) { return element.is_object(); })) {
        return std::nullopt;
    }
    std::vector<Model> models;
    for (const json::Value& element : *data) {
        const auto id = element.find("id");
        if (id == element.end() || !id->is_string()) continue;
        const std::string name = id->get<std::string>();
        const bool transcribes = name.find("transcribe") != std::string::npos || name.find("whisper") != std::string::npos;
        const bool live = name.find("live") != std::string::npos || name.find("realtime") != std::string::npos;
        if (!transcribes || live) continue;
        const auto created = element.find("created");
        if (created == element.end() || !created->is_number() || created->is_boolean()) continue;
        const double seconds = created->get<double>();
        if (!std::isfinite(seconds)) continue;
        models.push_back({name, Clock::Date(std::chrono::duration_cast<Clock::Date::duration>(
                                    std::chrono::duration<double>(seconds)))});
    }
    std::stable_sort(models.begin(), models.end(), [](const Model& a, const Model& b) { return a.created > b.created; });
    return models;
}

}  // namespace burlix
