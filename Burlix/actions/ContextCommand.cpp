#include "Burlix/actions/ContextCommand.h"

#include <fmt/format.h>
#include <poll.h>
#include <sys/socket.h>

#include <array>
#include <cmath>
#include <memory>
#include <nlohmann/json.hpp>

#include "Burlix/actions/ActionQueues.h"
#include "Platform/Clock.h"
#include "Platform/Files.h"
#include "Platform/InputEvents.h"
#include "Platform/Json.h"
#include "Platform/Sockets.h"
#include "Platform/Text.h"

namespace burlix {

std::uint64_t ContextCommands::uptimeNanoseconds() {
    return static_cast<std::uint64_t>(std::llround(Clock::system().uptime() * 1e9));
}

namespace {

// How long the helper has to answer a Codex command (nanoseconds).
constexpr std::uint64_t replyTimeoutNanoseconds = 4'000'000'000;
constexpr std::size_t codexReplyChunkBytes = 1024;
// The longest socket path: the address holds 104 bytes with the terminating zero.
constexpr std::size_t helperSocketPathMaxBytes = 103;
// 2^64 as a double: the first count of nanoseconds that does not fit an unsigned 64-bit integer.
constexpr double firstUnrepresentableNanoseconds = 18446744073709551616.0;

bool isCodex(ContextCommand command) {
    return command == ContextCommand::submitCodex || command == ContextCommand::interruptCodex;
}

// A member of the reply: absent or null, or of the expected type; another type spoils the reply.
template <typename Check>
bool memberFits(const json::Value& object, const char* key, Check isExpected) {
    const auto found = object.find(key);
    return found == object.end() || found->is_null() || isExpected(*found);
}

}  // namespace

std::string CodexCommandResult::unconfirmedText(bool interrupt) {
    return interrupt ? "Codex did not confirm the interrupt." : "Codex did not confirm the send.";
}

std::string CodexCommandResult::closedText(bool interrupt) {
    return interrupt ? "Dovrantis closed without confirming the Codex interrupt."
                     : "Dovrantis closed without confirming the Codex send.";
}

std::optional<CodexCommandResult> CodexCommandResult::interpret(std::string_view received, bool interrupt) {
    auto parsed = json::parse(received);
    if (!parsed || !parsed->is_object()) return std::nullopt;
    const json::Value& reply = *parsed;
    if (!memberFits(reply, "ok", [](const json::Value& value) { return value.is_boolean(); }) ||
        !memberFits(reply, "result", [](const json::Value& value) { return value.is_string(); }) ||
        !memberFits(reply, "error", [](const json::Value& value) { return value.is_string(); }))
        return std::nullopt;
    const auto member = [&](const char* key) -> const json::Value* {
        const auto found = reply.find(key);
        return found == reply.end() || found->is_null() ? nullptr : &*found;
    };
    if (const json::Value* error = member("error"); error != nullptr && !error->get_ref<const std::string&>().empty())
        return failed(text::graphemePrefix(error->get_ref<const std::string&>(), maxErrorCharacters));
    const json::Value* ok = member("ok");
    if (ok == nullptr || !ok->get<bool>()) return failed(closedText(interrupt));
    if (!interrupt) return confirmed();
    const json::Value* result = member("result");
    if (result != nullptr && result->get_ref<const std::string&>() == "interrupted") return confirmed();
    if (result != nullptr && result->get_ref<const std::string&>() == "idle") return idle();
    return failed(closedText(interrupt));
}

CodexCommandResult CodexCommandResult::read(int fd, bool interrupt) {
    const std::uint64_t readDeadline = ContextCommands::uptimeNanoseconds() + replyTimeoutNanoseconds;
    std::string received;
    std::array<char, codexReplyChunkBytes> chunk{};
    for (;;) {
        if (received.size() > maxReplyBytes) return failed(closedText(interrupt));
        const std::uint64_t now = ContextCommands::uptimeNanoseconds();
        if (now >= readDeadline) return failed(unconfirmedText(interrupt));
        const std::uint64_t remaining = readDeadline - now;
        pollfd watched{fd, POLLIN, 0};
        const int ready = ::poll(&watched, 1, static_cast<int>((remaining + 999'999) / 1'000'000));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0 || (watched.revents & (POLLIN | POLLHUP)) == 0) return failed(unconfirmedText(interrupt));
        const std::size_t room = std::min(maxReplyBytes + 1 - received.size(), chunk.size());
        const auto count = sockets::receive(fd, std::span<char>(chunk.data(), room));
        if (!count) {
            if (count.error().code == EINTR || count.error().code == EAGAIN) continue;
            return failed(closedText(interrupt));
        }
        if (*count == 0) return failed(closedText(interrupt));
        received.append(chunk.data(), *count);
        if (auto result = interpret(received, interrupt)) return *result;
    }
}

namespace ContextCommands {

std::function<InputEvents&()> inputEvents = []() -> InputEvents& { return InputEvents::shared(); };

std::string codexLine(ContextCommand command, std::uint64_t deadlineNanoseconds) {
    const std::string_view name =
        command == ContextCommand::submitCodex ? "submit-focused-codex-composer" : "interrupt-focused-codex-turn";
    return fmt::format("{{\"command\":\"{}\",\"deadlineUptimeNanoseconds\":{}}}\n", name, deadlineNanoseconds);
}

std::optional<std::uint64_t> codexDeadlineNanoseconds(std::optional<double> deadlineUptime,
                                                      std::uint64_t nowUptimeNanoseconds) {
    const double now = static_cast<double>(nowUptimeNanoseconds) / 1e9;
    const double deadline = deadlineUptime.value_or(now + 1.0);
    if (!std::isfinite(deadline) || deadline < now) return std::nullopt;
    // The largest uptime admitted by seconds alone (18446744073.709553 s) still overflows in
    // nanoseconds; judge the product itself before converting it.
    const double nanoseconds = deadline * 1e9;
    if (!(nanoseconds < firstUnrepresentableNanoseconds)) return std::nullopt;
    return static_cast<std::uint64_t>(nanoseconds);
}

bool perform(ContextCommand command, const std::optional<std::filesystem::path>& socketPath,
             std::optional<double> deadlineUptime, std::uint64_t nowUptimeNanoseconds, CodexCompletion onCodexResult) {
    if (command == ContextCommand::enter) return inputEvents().postReturnKey();

    std::string line;
    if (isCodex(command)) {
        const auto deadline = codexDeadlineNanoseconds(deadlineUptime, nowUptimeNanoseconds);
        if (!deadline) return false;
        line = codexLine(command, *deadline);
    } else {
        line = command == ContextCommand::previousWindow ? "previous-window\n" : "history-menu all\n";
    }
    const std::filesystem::path path =
        socketPath.value_or(std::filesystem::path(isCodex(command) ? dovrantisSocket : selvrakeSocket));
    const auto mode = isCodex(command) ? sockets::SiblingSocketMode::privateOnly
                                       : sockets::SiblingSocketMode::noForeignWriters;
    auto connection = sockets::connectToSibling(path, helperSocketPathMaxBytes, mode);
    if (!connection) return false;
    const auto sent = sockets::send(connection->get(), line);
    if (!sent || *sent != line.size()) return false;
    if (!isCodex(command) || !onCodexResult) return true;

    if (::shutdown(connection->get(), SHUT_WR) != 0) return false;
    const bool interrupt = command == ContextCommand::interruptCodex;
    auto owned = std::make_shared<UniqueFd>(std::move(*connection));
    ActionQueues::run([owned, interrupt, onCodexResult = std::move(onCodexResult)] {
        CodexCommandResult result = CodexCommandResult::read(owned->get(), interrupt);
        onCodexResult(std::move(result));
        owned->reset();
    });
    return true;
}

}  // namespace ContextCommands

}  // namespace burlix
