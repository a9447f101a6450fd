#include "Burlix/app/ControlClientCommand.h"

#include <fcntl.h>
#include <poll.h>

#include <cerrno>
#include <optional>
#include <string_view>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "Burlix/app/BurlixControlServer.h"
#include "BurlixCore/support/TestRun.h"
#include "Platform/Json.h"
#include "Platform/Sockets.h"

namespace burlix::ControlClientCommand {

namespace {

void say(std::FILE* stream, std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), stream);
    std::fflush(stream);
}

// A NAME=VALUE value: JSON where the text is a number, a Boolean, an array or an object.
json::Value valueOf(std::string_view text) {
    if (auto parsed = json::parse(text);
        parsed && (parsed->is_number() || parsed->is_boolean() || parsed->is_array() || parsed->is_object())) {
        return std::move(*parsed);
    }
    return std::string(text);
}

bool isBlank(std::string_view line) { return line.find_first_not_of(" \r") == std::string_view::npos; }

std::expected<std::string, std::string> requestOf(std::string_view command, std::span<const std::string> pairs) {
    json::Value request = json::Value::object();
    request["cmd"] = std::string(command);
    for (const std::string& pair : pairs) {
        const auto equals = pair.find('=');
        if (equals == std::string::npos) return std::unexpected(fmt::format("Expected NAME=VALUE, not \"{}\".", pair));
        const std::string name = pair.substr(0, equals);
        if (name.empty()) return std::unexpected(fmt::format("\"{}\" has no NAME before \"=\".", pair));
        if (name == "cmd") return std::unexpected(std::string("The command comes first, not as cmd=VALUE."));
        if (request.contains(name)) return std::unexpected(fmt::format("{} is given twice.", name));
        request[name] = valueOf(std::string_view(pair).substr(equals + 1));
    }
    auto line = json::compact(request);
    if (!line) return std::unexpected(std::string("The request is not valid UTF-8."));
    return std::move(*line);
}

// The reply line without its line feed; none when the program closed the connection first.
std::optional<std::string> readReply(int fd) {
    std::string received;
    for (;;) {
        if (const auto end = received.find('\n'); end != std::string::npos) return received.substr(0, end);
        pollfd readable{fd, POLLIN, 0};
        if (::poll(&readable, 1, -1) < 0) {
            if (errno == EINTR) continue;
            return std::nullopt;
        }
        char chunk[4096];
        const auto got = sockets::receive(fd, chunk);
        if (!got) {
            if (got.error().code == EINTR || got.error().code == EAGAIN) continue;
            return std::nullopt;
        }
        if (*got == 0) return std::nullopt;
        received.append(chunk, *got);
    }
}

}  // namespace

std::expected<Invocation, std::string> parse(std::span<const std::string> arguments) {
    Invocation invocation;
    std::size_t next = 0;
    for (; next < arguments.size(); ++next) {
        const std::string& argument = arguments[next];
        if (argument == "-h" || argument == "--help") {
            invocation.help = true;
            return invocation;
        }
        if (argument != "--raw") break;
        invocation.raw = true;
    }
    if (next == arguments.size()) return std::unexpected(std::string("Expected a command or --json LINE."));
    const std::string& first = arguments[next];
    if (first == "--json") {
        if (arguments.size() != next + 2) return std::unexpected(std::string("--json takes exactly one LINE."));
        const std::string& line = arguments[next + 1];
        if (line.find('\n') != std::string::npos) return std::unexpected(std::string("LINE must be one line."));
        if (isBlank(line)) return std::unexpected(std::string("LINE is empty."));
        invocation.request = line;
        return invocation;
    }
    if (first.empty() || first.starts_with('-') || first.find('=') != std::string::npos) {
        return std::unexpected(fmt::format("Unknown option or command \"{}\".", first));
    }
    auto request = requestOf(first, arguments.subspan(next + 1));
    if (!request) return std::unexpected(request.error());
    invocation.request = std::move(*request);
    return invocation;
}

std::string usage() {
    return "Usage: burlix-ctl [--raw] COMMAND [NAME=VALUE\u2026]\n"
           "       burlix-ctl [--raw] --json LINE\n"
           "Sends one request to the running Burlix through its control socket\n"
           "(~/.local/share/burlix/control.sock) and prints the reply.\n"
           "  COMMAND [NAME=VALUE\u2026]  sends {\"cmd\": COMMAND, NAME: VALUE, \u2026}; a VALUE that is a number,\n"
           "                         true, false, or a JSON array or object goes as JSON, any other as text\n"
           "  --json LINE            sends LINE, one JSON object, as it is\n"
           "  --raw                  prints the reply as it came instead of laid out\n"
           "  -h, --help             shows this help\n"
           "Examples: burlix-ctl status; burlix-ctl comments; burlix-ctl shadow add=MODEL;\n"
           "          burlix-ctl prefs set='{\"verdictCards\":true}'; burlix-ctl --json '{\"cmd\":\"cpu\"}'\n"
           "Exit status: 0 when the reply is ok, 1 when it is not, 2 when Burlix is not running,\n"
           "64 when the arguments are wrong.\n";
}

int run(std::span<const std::string> arguments, const std::filesystem::path& socket, std::FILE* out, std::FILE* err) {
    const auto invocation = parse(arguments);
    if (!invocation) {
        say(err, invocation.error() + " Use -h for usage.\n");
        return misuse;
    }
    if (invocation->help) {
        say(out, usage());
        return replyOk;
    }

    const std::string shownSocket = TestRun::abbreviatingWithTilde(socket);
    auto connected = sockets::connectToSibling(socket, BurlixControlServer::Options{}.maximumPathBytes,
                                               sockets::SiblingSocketMode::privateOnly);
    if (!connected) {
        // No socket file, or one left behind by a run that ended without removing it.
        if (connected.error().code == ENOENT || connected.error().code == ECONNREFUSED) {
            say(err, fmt::format("Burlix is not running: nothing answers at {}.\n", shownSocket));
            return notRunning;
        }
        say(err, fmt::format("Could not reach Burlix at {}: {}.\n", shownSocket, connected.error().describe()));
        return replyNotOk;
    }
    const int fd = connected->get();
    // The sibling connection starts non-blocking; the one request and its reply may wait.
    (void)::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    if (const auto sent = sockets::sendAll(fd, invocation->request + "\n"); !sent) {
        say(err, fmt::format("Could not send the request to Burlix: {}.\n", sent.error().describe()));
        return replyNotOk;
    }
    const auto reply = readReply(fd);
    if (!reply) {
        say(err, "Burlix closed the connection without answering.\n");
        return replyNotOk;
    }

    const auto parsed = json::parse(*reply);
    const json::Value* okMember = parsed ? json::member(*parsed, "ok") : nullptr;
    const bool ok = okMember != nullptr && okMember->is_boolean() && okMember->get<bool>();
    std::optional<std::string> laidOut;
    if (!invocation->raw && parsed) {
        if (auto pretty = json::pretty(*parsed)) laidOut = std::move(*pretty);
    }
    say(out, laidOut.value_or(*reply) + "\n");
    return ok ? replyOk : replyNotOk;
}

}  // namespace burlix::ControlClientCommand
