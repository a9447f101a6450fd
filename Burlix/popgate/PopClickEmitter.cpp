#include "Burlix/popgate/PopClickEmitter.h"

#include <fcntl.h>
#include <unistd.h>

#include <fmt/printf.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <cmath>
#include <mutex>
#include <thread>

#include "BurlixCore/support/TestRun.h"
#include "Platform/Dispatch.h"
#include "Platform/Files.h"
#include "Platform/Json.h"
#include "Platform/Log.h"
#include "Platform/Text.h"

namespace burlix {

namespace PopDoubleClick {
namespace {

std::mutex& lastLock() {
    static std::mutex lock;
    return lock;
}
std::optional<LastClick>& lastClick() {  // guarded by lastLock()
    static std::optional<LastClick> click;
    return click;
}

SerialQueue& writeQueue() {
    static SerialQueue queue("pop-double-clicks");
    return queue;
}

// Makes `folder` and its missing parents, each private to the user; failures are left to the open.
void makeFolders(const std::filesystem::path& folder) {
    std::filesystem::path partial;
    for (const auto& part : folder) {
        partial /= part;
        if (partial == partial.root_path()) continue;
        systemCalls().mkdir(partial.c_str(), 0700);
    }
}

// One append: a single write on a descriptor opened for appending, so concurrent lines never
// overwrite each other, and a failed open leaves the file as it was.
void appendLine(const std::filesystem::path& file, const std::string& line) {
    makeFolders(file.parent_path());
    UniqueFd fd(systemCalls().open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!fd) return;
    (void)systemCalls().write(fd.get(), line.data(), line.size());
}

long long roundedMilliseconds(double seconds) { return std::llround(seconds * 1000.0); }

}  // namespace

std::optional<LastClick> last() {
    std::lock_guard guard(lastLock());
    return lastClick();
}

std::filesystem::path logFile() { return TestRun::applicationSupport() / "Burlix" / "pop-double-clicks.ndjson"; }

void log(double gap, bool posted, double interval, const Clock& clock) {
    Log::line(fmt::sprintf("[Burlix] Pop %s double-click: %.0f ms after the last (interval %.0f ms)",
                           posted ? "made a" : "would make a", gap * 1000.0, interval * 1000.0));
    json::Value record = json::Value::object();
    record["at"] = text::iso8601(clock.now());
    record["gapMs"] = roundedMilliseconds(gap);
    record["intervalMs"] = roundedMilliseconds(interval);
    record["posted"] = posted;
    auto line = json::compact(record);
    if (!line) return;
    line->push_back('\n');
    writeQueue().async([file = logFile(), line = std::move(*line)] { appendLine(file, line); });
}

void waitForLogWrites() { writeQueue().sync([] {}); }

}  // namespace PopDoubleClick

namespace PopClickEmitter {

bool emitLeftClick() { return emitLeftClick(InputEvents::shared(), UserDefaults::standard(), Clock::system()); }

namespace {

// Whether the last click failed: a run of failures is said once, when it begins.
std::atomic<bool> failing{false};

bool failed(std::string_view reason) {
    if (!failing.exchange(true)) Log::line("pop-click-failed", {{"reason", reason}});
    return false;
}

}  // namespace

bool emitLeftClick(InputEvents& input, const UserDefaults& defaults, const Clock& clock) {
    if (!input.isTrusted()) return failed("no-synthetic-input");
    const auto location = input.pointerLocation();
    if (!location) return failed("no-pointer");

    const double now = clock.uptime();
    const bool doubleClicks = defaults.boolean(PopDoubleClick::settingKey).value_or(false);
    const double interval = input.doubleClickInterval();

    int clickState = 1;
    std::optional<double> gap;
    {
        std::lock_guard guard(PopDoubleClick::lastLock());
        auto& last = PopDoubleClick::lastClick();
        // A qualifying second click is stored as state 2 even when posted as a single click, so a
        // third quick pop is a single click again.
        if (last && last->state == 1 && now >= last->at && now - last->at <= interval &&
            std::hypot(location->x - last->location.x, location->y - last->location.y) <= doubleClickDistance) {
            gap = now - last->at;
            last = PopDoubleClick::LastClick{now, *location, 2};
        } else {
            last = PopDoubleClick::LastClick{now, *location, 1};
        }
    }
    if (gap) {
        PopDoubleClick::log(*gap, doubleClicks, interval, clock);
        if (doubleClicks) clickState = 2;
    }

    const bool pressed = input.postButton(1, true, clickState);
    std::this_thread::sleep_for(std::chrono::microseconds(12000));
    const bool released = input.postButton(1, false, clickState);
    if (!(pressed && released)) return failed("not-posted");
    failing = false;
    return true;
}

}  // namespace PopClickEmitter

}  // namespace burlix
