#include "Burlix/app/MainThreadWatch.h"

#include <fcntl.h>
#include <unistd.h>

#include <cmath>
#include <utility>

#include <fmt/format.h>
#include <fmt/printf.h>
#include <nlohmann/json.hpp>

#include "BurlixCore/support/TestRun.h"
#include "Platform/Bundle.h"
#include "Platform/Dispatch.h"
#include "Platform/Files.h"
#include "Platform/Log.h"
#include "Platform/Text.h"

namespace burlix {

namespace {

// Milliseconds to the nearest whole number, halves away from zero.
double roundedMilliseconds(double seconds) { return std::round(seconds * 1000.0); }

const Log& watchLog() {
    static const Log log(Bundle::infoValue("CFBundleIdentifier").value_or("Burlix"), "MainThreadWatch");
    return log;
}

}  // namespace

json::Value MainThreadWatch::Stall::json() const {
    json::Value spans = json::Value::array();
    for (const SectionSpan& span : sections) {
        json::Value entry = {{"label", span.label}, {"ms", nullptr}};
        if (span.seconds) entry["ms"] = roundedMilliseconds(*span.seconds);
        spans.push_back(std::move(entry));
    }
    return {{"at", text::iso8601(at)}, {"ms", roundedMilliseconds(duration)}, {"sections", std::move(spans)}};
}

std::string MainThreadWatch::Stall::summary() const {
    std::string result = fmt::sprintf("main thread stalled %.0f ms", duration * 1000.0);
    if (sections.empty()) return result + " · no labelled section (UI drawing or unlabelled work)";
    result += " · ";
    for (std::size_t index = 0; index < sections.size(); ++index) {
        if (index > 0) result += ", ";
        result += sections[index].label;
        result += sections[index].seconds ? fmt::sprintf(" %.0f ms", *sections[index].seconds * 1000.0)
                                          : std::string(" (running)");
    }
    return result;
}

MainThreadWatch& MainThreadWatch::shared() {
    static std::shared_ptr<MainThreadWatch>* watch = new std::shared_ptr<MainThreadWatch>(
        make(Clock::system(), nullptr, TestRun::applicationSupport() / "Burlix" / "main-stalls.ndjson"));
    return **watch;
}

std::shared_ptr<MainThreadWatch> MainThreadWatch::make(const Clock& clock, std::shared_ptr<Executor> queue,
                                                       std::filesystem::path stallFile) {
    return std::shared_ptr<MainThreadWatch>(new MainThreadWatch(clock, std::move(queue), std::move(stallFile)));
}

MainThreadWatch::MainThreadWatch(const Clock& clock, std::shared_ptr<Executor> queue, std::filesystem::path stallFile)
    : clock_(clock), stallFile_(std::move(stallFile)) {
    if (!queue) {
        ownQueue_ = std::make_unique<SerialQueue>(Bundle::infoValue("CFBundleIdentifier").value_or("Burlix") +
                                                  ".main-watch");
        queue = ownQueue_->executor();
    }
    queue_ = std::move(queue);
}

MainThreadWatch::~MainThreadWatch() {
    std::lock_guard lock(timerLock_);
    timer_.reset();
}

void MainThreadWatch::start() {
    std::lock_guard lock(timerLock_);
    if (timer_) return;
    std::weak_ptr<MainThreadWatch> weak = weak_from_this();
    timer_ = std::make_unique<Timer>(queue_, probeIntervalSeconds, probeIntervalSeconds, [weak] {
        if (auto watch = weak.lock()) watch->beat();
    });
}

void MainThreadWatch::beat() {
    if (mainWaiting_.load(std::memory_order_relaxed)) return;
    const double sent = clock_.uptime();
    {
        std::lock_guard lock(lock_);
        if (pendingSince_) return;
        pendingSince_ = sent;
    }
    // The probe holds the watch strongly: it must report even if the last owner let go.
    MainActor::async([watch = shared_from_this(), sent] { watch->probe(sent); });
}

void MainThreadWatch::probe(double sent) {
    const double now = clock_.uptime();
    const double delay = now - sent;
    {
        std::lock_guard lock(lock_);
        pendingSince_.reset();
    }
    if (!(delay > stallThresholdSeconds)) return;
    Stall stall;
    stall.at = clock_.now() - std::chrono::duration_cast<Clock::Date::duration>(std::chrono::duration<double>(delay));
    stall.duration = delay;
    stall.sections = overlapping(sent, now);
    {
        std::lock_guard lock(lock_);
        stalls_.push_back(stall);
        if (stalls_.size() > keptStalls) {
            stalls_.erase(stalls_.begin(), stalls_.begin() + static_cast<std::ptrdiff_t>(stalls_.size() - keptStalls));
        }
    }
    queue_->post([watch = shared_from_this(), stall = std::move(stall)] { watch->record(stall); });
}

std::int64_t MainThreadWatch::begin(const std::function<std::string()>& label) {
    const double now = clock_.uptime();
    std::lock_guard lock(lock_);
    double cutoff = now - sectionKeepSeconds;
    // A probe in flight may still report a stall that overlapped sections ended since it left.
    if (pendingSince_ && *pendingSince_ < cutoff) cutoff = *pendingSince_;
    std::erase_if(sections_, [&](const Section& section) { return section.end && *section.end < cutoff; });
    const std::int64_t id = ++nextID_;
    sections_.push_back(Section{id, label(), now, std::nullopt});
    return id;
}

void MainThreadWatch::end(std::int64_t id) {
    const double now = clock_.uptime();
    std::lock_guard lock(lock_);
    for (auto section = sections_.rbegin(); section != sections_.rend(); ++section) {
        if (section->id == id) {
            section->end = now;
            return;
        }
    }
}

std::vector<MainThreadWatch::SectionSpan> MainThreadWatch::overlapping(double from, double to) const {
    std::lock_guard lock(lock_);
    std::vector<SectionSpan> result;
    for (const Section& section : sections_) {
        if (section.start <= to && section.end.value_or(to) >= from) {
            std::optional<double> seconds;
            if (section.end) seconds = *section.end - section.start;
            result.push_back(SectionSpan{section.label, seconds});
        }
    }
    return result;
}

std::vector<MainThreadWatch::Stall> MainThreadWatch::recent() const {
    std::lock_guard lock(lock_);
    return stalls_;
}

void MainThreadWatch::record(const Stall& stall) {
    watchLog().notice(stall.summary());
    const auto line = json::compact(stall.json());
    if (!line) return;
    std::error_code ignored;
    std::filesystem::create_directories(stallFile_.parent_path(), ignored);
    UniqueFd fd(::open(stallFile_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!fd) return;
    const std::string text = *line + "\n";
    std::string_view rest = text;
    while (!rest.empty()) {
        const ssize_t written = ::write(fd.get(), rest.data(), rest.size());
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) {
            watchLog().error("main-stalls.ndjson: " + PosixError::fromErrno(written < 0 ? errno : EIO).describe());
            return;
        }
        rest.remove_prefix(static_cast<std::size_t>(written));
    }
}

}  // namespace burlix
