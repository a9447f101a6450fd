#include "Burlix/actions/QuennivarCancellationClient.h"

#include <fmt/format.h>
#include <poll.h>

#include <array>
#include <charconv>
#include <cmath>
#include <nlohmann/json.hpp>

#include "Burlix/actions/ActionQueues.h"
#include "Platform/Bundle.h"
#include "Platform/Clock.h"
#include "Platform/Json.h"
#include "Platform/Log.h"
#include "Platform/Sockets.h"
#include "Platform/Uuid.h"

namespace burlix {

namespace {

using Result = QuennivarCancellationResult;

constexpr std::array cases{Result::canceled,     Result::inserted,           Result::repeated, Result::extended,
                           Result::inputCleared, Result::noCurrentUtterance, Result::expired,  Result::unavailable};

// The longest socket path: the address holds 104 bytes with the terminating zero.
constexpr std::size_t quennivarSocketPathMaxBytes = 103;
constexpr std::size_t quennivarReplyChunkBytes = 4096;

const Log& cancelLog() {
    static const Log log(std::string(Bundle::identifier), "QuennivarCancel");
    return log;
}

double uptime() { return Clock::system().uptime(); }

// The whole text as a decimal number; leading white space or anything left over makes none.
std::optional<double> decimalNumber(std::string_view text) {
    double value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// A string member, or none when absent or of another type.
std::optional<std::string> stringMember(const json::Value& object, const char* key) {
    const auto found = object.find(key);
    if (found == object.end() || !found->is_string()) return std::nullopt;
    return found->get<std::string>();
}

// Waits for the reply line until `readDeadline`; none means the exchange failed.
std::optional<QuennivarCancellationReply> readReply(int fd, double readDeadline) {
    std::string buffer;
    std::array<char, quennivarReplyChunkBytes> chunk{};
    for (;;) {
        if (const auto lineEnd = buffer.find('\n'); lineEnd != std::string::npos) {
            const std::string line = buffer.substr(0, lineEnd);
            buffer.erase(0, lineEnd + 1);
            if (auto reply = QuennivarCancellationReply::decode(line)) return reply;
            continue;
        }
        if (buffer.size() > QuennivarCancellationClient::maxReplyBytes) return std::nullopt;
        const double remaining = readDeadline - uptime();
        if (!(remaining > 0)) return std::nullopt;
        pollfd watched{fd, POLLIN, 0};
        const int ready = ::poll(&watched, 1, static_cast<int>(std::min(std::ceil(remaining * 1000.0), 60000.0)));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return std::nullopt;
        if ((watched.revents & (POLLIN | POLLHUP)) == 0) return std::nullopt;
        const auto received = sockets::receive(fd, chunk);
        if (!received) {
            if (received.error().code == EINTR || received.error().code == EAGAIN) continue;
            return std::nullopt;
        }
        if (*received == 0) return std::nullopt;
        buffer.append(chunk.data(), *received);
    }
}

}  // namespace

std::string_view operationText(QuennivarRequest request) {
    switch (request) {
        case QuennivarRequest::cancel: return "cancel_utterance";
        case QuennivarRequest::clearInput: return "clear_input";
        case QuennivarRequest::insert: return "insert_utterance";
        case QuennivarRequest::insertAndSend: return "insert_and_send_utterance";
        case QuennivarRequest::repeatLast: return "repeat_last";
        case QuennivarRequest::extend: return "extend_utterance";
    }
    return {};
}

std::string_view rawValue(QuennivarCancellationResult result) {
    switch (result) {
        case Result::canceled: return "canceled";
        case Result::inserted: return "inserted";
        case Result::repeated: return "repeated";
        case Result::extended: return "extended";
        case Result::inputCleared: return "input_cleared";
        case Result::noCurrentUtterance: return "no_current_utterance";
        case Result::expired: return "expired";
        case Result::unavailable: return "unavailable";
    }
    return {};
}

template <>
std::span<const QuennivarCancellationResult> allCases<QuennivarCancellationResult>() {
    return cases;
}

template <>
std::optional<QuennivarCancellationResult> fromRawValue<QuennivarCancellationResult>(std::string_view text) {
    return findRawValue<QuennivarCancellationResult>(text);
}

std::string_view caseName(QuennivarCancellationResult result) {
    switch (result) {
        case Result::inputCleared: return "inputCleared";
        case Result::noCurrentUtterance: return "noCurrentUtterance";
        default: return rawValue(result);
    }
}

QuennivarCancellationReply::QuennivarCancellationReply(QuennivarCancellationResult result,
                                                       const std::optional<std::string>& utterance,
                                                       std::optional<double> lastInsertAge)
    : result(result) {
    const bool namesUtterance = result == Result::canceled || result == Result::inserted || result == Result::repeated;
    if (namesUtterance && utterance) {
        if (auto parsed = Uuid::parse(*utterance)) utteranceID = parsed->uuidString();
    }
    if (lastInsertAge && std::isfinite(*lastInsertAge) && *lastInsertAge >= 0) this->lastInsertAge = lastInsertAge;
}

std::optional<QuennivarCancellationReply> QuennivarCancellationReply::decode(std::string_view line) {
    auto parsed = json::parse(line);
    if (!parsed || !parsed->is_object()) return std::nullopt;
    const auto resultText = stringMember(*parsed, "result");
    if (!resultText) return std::nullopt;
    const auto result = fromRawValue<QuennivarCancellationResult>(*resultText);
    if (!result) return std::nullopt;
    std::optional<double> age;
    if (const auto ageText = stringMember(*parsed, "last_insert_age")) age = decimalNumber(*ageText);
    return QuennivarCancellationReply(*result, stringMember(*parsed, "utterance"), age);
}

std::optional<std::string> QuennivarCancellationClient::requestLine(std::string_view operation, double deadlineUptime,
                                                                    std::optional<double> seconds) {
    json::Value request = json::Value::object();
    request["op"] = std::string(operation);
    request["deadlineUptime"] = deadlineUptime;
    if (seconds) request["seconds"] = *seconds;
    auto text = json::compact(request);
    if (!text) return std::nullopt;
    return *text + "\n";
}

std::filesystem::path QuennivarCancellationClient::socketPath(const std::filesystem::path& home) {
    return home / ".local/share/quennivar/activity/events.sock";
}

QuennivarCancellationReply QuennivarCancellationClient::send(double deadlineUptime,
                                                             const std::filesystem::path& socketPath,
                                                             std::string_view operation,
                                                             std::optional<double> seconds) {
    const QuennivarCancellationReply unavailable(Result::unavailable);
    const QuennivarCancellationReply expired(Result::expired);
    if (!(deadlineUptime >= uptime())) return expired;
    auto connection = sockets::connectToSibling(socketPath, quennivarSocketPathMaxBytes, sockets::SiblingSocketMode::privateOnly);
    if (!connection) return unavailable;
    const auto line = requestLine(operation, deadlineUptime, seconds);
    if (!line) return unavailable;
    if (deadlineUptime < uptime()) return expired;
    const auto sent = sockets::send(connection->get(), *line);
    if (!sent || *sent != line->size()) return unavailable;
    // Bytes after the first reply line are never read.
    return readReply(connection->get(), deadlineUptime + replyGraceSeconds).value_or(unavailable);
}

bool QuennivarCancellationClient::cancel(double deadlineUptime, QuennivarRequest request, std::optional<double> seconds,
                                         std::function<bool()> stillValid, std::filesystem::path socketPath,
                                         Completion completion) {
    const double now = uptime();
    if (!std::isfinite(deadlineUptime) || deadlineUptime < now || deadlineUptime > now + ActionQueues::admissionWindowSeconds)
        return false;
    ActionQueues::run([deadlineUptime, request, seconds, stillValid = std::move(stillValid),
                       socketPath = std::move(socketPath), completion = std::move(completion)] {
        const std::string_view operation = operationText(request);
        if (stillValid && !stillValid()) {
            cancelLog().notice(fmt::format("Quennivar {} dropped: its sound was ignored playback", operation));
            completion(QuennivarCancellationReply(Result::expired));
            return;
        }
        const double start = uptime();
        QuennivarCancellationReply reply = send(deadlineUptime, socketPath, operation, seconds);
        const double end = uptime();
        const long milliseconds = std::lround((end - start) * 1000.0);
        const std::string secondsText = seconds ? fmt::format(" seconds={:.3f}", *seconds) : std::string();
        cancelLog().notice(fmt::format("Quennivar {} round trip {} ms result={}{}", operation, milliseconds,
                                       caseName(reply.result), secondsText));
        completion(std::move(reply));
    });
    return true;
}

}  // namespace burlix
