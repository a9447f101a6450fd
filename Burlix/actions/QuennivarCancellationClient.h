#pragma once
// One-shot commands to the Quennivar dictation application over its Unix stream socket: cancel,
// clear the input field, insert, insert and send, repeat the last dictation, or extend the
// current utterance. Each command is one JSON line carrying a deadline on the uptime clock; the
// application answers with one JSON line. Every failure becomes a reply (`unavailable` or
// `expired`), never an error, and nothing is retried.
//
// The same socket serves the application's speech-activity subscription, read elsewhere.
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "BurlixCore/support/RawValue.h"

namespace burlix {

enum class QuennivarRequest { cancel, clearInput, insert, insertAndSend, repeatLast, extend };

// The "op" text sent for a request ("cancel_utterance", …).
std::string_view operationText(QuennivarRequest request);

// What the application (or the client itself) says of a request. Raw values are the wire texts.
enum class QuennivarCancellationResult {
    canceled,
    inserted,
    repeated,
    extended,
    inputCleared,
    noCurrentUtterance,
    expired,
    unavailable,
};

std::string_view rawValue(QuennivarCancellationResult result);
template <>
std::span<const QuennivarCancellationResult> allCases<QuennivarCancellationResult>();
template <>
std::optional<QuennivarCancellationResult> fromRawValue<QuennivarCancellationResult>(std::string_view text);
// The case's own name ("noCurrentUtterance"), as log lines write it.
std::string_view caseName(QuennivarCancellationResult result);

// One reply as the caller receives it, always normalised: the utterance identifier is kept only
// for `canceled`, `inserted` and `repeated` and only when it is a UUID (then in canonical upper
// case); the last insert age only when finite and not negative.
struct QuennivarCancellationReply {
    QuennivarCancellationResult result = QuennivarCancellationResult::unavailable;
    std::optional<std::string> utteranceID;
    std::optional<double> lastInsertAge;  // seconds

    QuennivarCancellationReply() = default;
    explicit QuennivarCancellationReply(QuennivarCancellationResult result,
                                        const std::optional<std::string>& utterance = std::nullopt,
                                        std::optional<double> lastInsertAge = std::nullopt);

    // Decodes one reply line (without its line feed): a JSON object whose "result" is one of the
    // eight raw values; "utterance" and "last_insert_age" count only as strings, the age's text
    // must be a whole decimal number. None when the line is not a reply.
    static std::optional<QuennivarCancellationReply> decode(std::string_view line);

    bool operator==(const QuennivarCancellationReply&) const = default;
};

class QuennivarCancellationClient {
public:
    using Completion = std::function<void(QuennivarCancellationReply)>;

    // Bytes of a reply buffered without a line feed before the exchange gives up.
    static constexpr std::size_t maxReplyBytes = 16384;
    // The client gives up on a reply this long (seconds) after the request's deadline.
    static constexpr double replyGraceSeconds = 1.0;

    // The entry point of every request. Refuses (false, `completion` never called) unless
    // `deadlineUptime` is finite and within [now, now + 1.1 s] on the uptime clock. Otherwise
    // dispatches the exchange to a thread of its own and returns true; `completion` is then called
    // exactly once, on that thread. `stillValid` (any thread; may be empty) is asked there first:
    // false drops the request as `expired` without sending anything.
    static bool cancel(double deadlineUptime, QuennivarRequest request, std::optional<double> seconds,
                       std::function<bool()> stillValid, std::filesystem::path socketPath, Completion completion);

    // One blocking request and reply exchange, bounded by `deadlineUptime` + 1 s. Never fails:
    // a reply `expired` or `unavailable` says what went wrong.
    static QuennivarCancellationReply send(double deadlineUptime, const std::filesystem::path& socketPath,
                                           std::string_view operation, std::optional<double> seconds);

    // The request line: {"deadlineUptime":…,"op":…[,"seconds":…]} and a line feed. None when a
    // number cannot be written (not finite).
    static std::optional<std::string> requestLine(std::string_view operation, double deadlineUptime,
                                                  std::optional<double> seconds);

    // The application's socket under `home`: ".local/share/quennivar/activity/events.sock".
    static std::filesystem::path socketPath(const std::filesystem::path& home);
};

}  // namespace burlix
