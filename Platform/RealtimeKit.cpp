// Raised thread priorities from the desktop's RealtimeKit service, through `gdbus`.
#include "Platform/RealtimeKit.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <fstream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "Platform/Bundle.h"
#include "Platform/Dispatch.h"
#include "Platform/Log.h"
#include "Platform/Process.h"

namespace burlix::RealtimeKit {

namespace {

constexpr std::string_view service = "org.freedesktop.RealtimeKit1";
constexpr std::string_view objectPath = "/org/freedesktop/RealtimeKit1";

// One `gdbus call` of `method` on the service with `arguments` (GVariant texts, typed, so that a
// negative number is never read as an option); its standard output, or why there is none:
// "gdbus-missing", "timed-out", or `failed` (nothing answered, or the service refused).
std::expected<std::string, std::string> call(std::string_view failed, std::string_view method, std::vector<std::string> arguments) {
    const auto gdbus = Process::findOnPath("gdbus");
    if (!gdbus) return std::unexpected("gdbus-missing");
    Process::Options options;
    options.executable = *gdbus;
    options.arguments = {"call"};
    if (busAddress.empty()) {
        options.arguments.push_back("--system");
    } else {
        options.arguments.insert(options.arguments.end(), {"--address", busAddress});
    }
    options.arguments.insert(options.arguments.end(), {"--dest", std::string(service), "--object-path",
                                                       std::string(objectPath), "--method", std::string(method)});
    options.arguments.insert(options.arguments.end(), arguments.begin(), arguments.end());
    options.environment = Process::currentEnvironment();
    options.timeLimitSeconds = timeLimitSeconds;
    options.outputLimit = 4096;
    const auto result = Process::run(options);
    if (!result) return std::unexpected("gdbus-missing");
    if (result->timedOut) return std::unexpected("timed-out");
    if (!result->succeeded()) return std::unexpected(std::string(failed));
    return result->output;
}

// The number in `gdbus`'s print of a variant holding an integer: "(<-15>,)", or with its type
// named, "(<int32 -15>,)".
std::optional<int> printedInteger(std::string_view printed) {
    const std::size_t open = printed.find('<');
    if (open == std::string_view::npos) return std::nullopt;
    std::string_view rest = printed.substr(open + 1);
    if (const std::size_t space = rest.find(' '); space != std::string_view::npos && space < rest.find('>')) {
        rest.remove_prefix(space + 1);
    }
    int value = 0;
    const auto [end, error] = std::from_chars(rest.data(), rest.data() + rest.size(), value);
    if (error != std::errc() || end == rest.data() || end == rest.data() + rest.size() || *end != '>') return std::nullopt;
    return value;
}

// The name the kernel knows thread `thread` of this process by ("listening", "threaded-ml").
std::string threadName(pid_t thread) {
    std::ifstream comm("/proc/self/task/" + std::to_string(thread) + "/comm");
    std::string name;
    std::getline(comm, name);
    return name.empty() ? std::to_string(thread) : name;
}

SerialQueue& requestQueue() {
    static SerialQueue* const queue = new SerialQueue(std::string(Bundle::identifier) + ".thread-priority");
    return *queue;
}

// Requests made and not yet answered: the refusals of the threads that ask together (at launch,
// the listening, recognition and capture threads) are said in one line once all are answered.
std::atomic<int> unanswered{0};

// The threads whose priority could not be raised, each name once, in the order they were
// refused, with the levels asked and the reasons given; touched only on the request queue.
struct Refusals {
    std::vector<std::string> threads;
    std::vector<std::string> levels;
    std::vector<std::string> reasons;
    bool unsaid = false;  // a thread was added since the last line

    static void addOnce(std::vector<std::string>& list, std::string value) {
        if (std::find(list.begin(), list.end(), value) == list.end()) list.push_back(std::move(value));
    }
    void add(std::string thread, int level, const std::string& reason) {
        if (std::find(threads.begin(), threads.end(), thread) == threads.end()) {
            threads.push_back(std::move(thread));
            unsaid = true;
        }
        addOnce(levels, std::to_string(level));
        addOnce(reasons, reason);
    }
    static std::string joined(const std::vector<std::string>& list) {
        std::string text;
        for (const auto& each : list) text += (text.empty() ? "" : ",") + each;
        return text;
    }
};

Refusals& refusals() {
    static Refusals* const known = new Refusals();
    return *known;
}

}  // namespace

std::expected<int, std::string> minNiceLevel() {
    auto printed = call("no-service", "org.freedesktop.DBus.Properties.Get", {"'" + std::string(service) + "'", "'MinNiceLevel'"});
    if (!printed) return std::unexpected(printed.error());
    const auto level = printedInteger(*printed);
    if (!level) return std::unexpected("no-service");
    return *level;
}

std::expected<void, std::string> makeThreadHighPriority(pid_t process, pid_t thread, int level) {
    auto answer = call("refused", std::string(service) + ".MakeThreadHighPriorityWithPID",
                       {"uint64 " + std::to_string(process), "uint64 " + std::to_string(thread),
                        "int32 " + std::to_string(level)});
    if (!answer) return std::unexpected(answer.error());
    return {};
}

void requestHighPriority(pid_t thread, int level) {
    unanswered.fetch_add(1);
    requestQueue().async([thread, level] {
        // Read once per bus: the service's limits stay while it runs, and each `gdbus` costs a
        // process.
        static std::optional<std::pair<std::string, int>> known;
        auto lowest = known && known->first == busAddress ? std::expected<int, std::string>(known->second)
                                                          : minNiceLevel();
        if (lowest) known = std::pair(busAddress, *lowest);
        std::expected<void, std::string> granted;
        if (lowest) {
            granted = makeThreadHighPriority(::getpid(), thread, std::max(level, *lowest));
        } else {
            granted = std::unexpected(lowest.error());
        }
        Refusals& refused = refusals();
        if (!granted) refused.add(threadName(thread), level, granted.error());
        // Said when no other request waits, so that threads asking together share one line; one
        // asking later (a device opened again) brings a new line only when its name is new, and
        // each line names every thread refused so far.
        if (unanswered.fetch_sub(1) != 1 || !refused.unsaid) return;
        refused.unsaid = false;
        Log::line("thread-priority-not-raised", {{"threads", Refusals::joined(refused.threads)},
                                                 {"level", Refusals::joined(refused.levels)},
                                                 {"reason", Refusals::joined(refused.reasons)}});
    });
}

void waitForRequests() {
    requestQueue().sync([] {});
}

}  // namespace burlix::RealtimeKit
