#include "BurlixCore/telemetry/TriggerLog.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <iterator>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "BurlixCore/support/NodeIdentity.h"
#include "BurlixCore/support/TestRun.h"
#include "BurlixCore/telemetry/TriggerLogCredential.h"
#include "Platform/Bundle.h"
#include "Platform/Files.h"
#include "Platform/Json.h"
#include "Platform/Log.h"
#include "Platform/Text.h"
#include "Platform/UserDefaults.h"

namespace burlix {

namespace {

constexpr double requestTimeoutSeconds = 60;
// The service answers with a few counters or its time; anything near this is not such an answer.
constexpr std::int64_t replyLimitBytes = 1024 * 1024;
// A page holds at most 5,000 events of a few hundred bytes each.
constexpr std::int64_t pageLimitBytes = 32LL * 1024 * 1024;
constexpr double defaultPauseSeconds = 1800;
constexpr double shortestPauseSeconds = 60;
constexpr double longestPauseSeconds = 365.0 * 24 * 3600;
// A pause is slept in steps of the uptime clock no longer than this, each checked against the
// continuous clock, so that time the machine slept counts towards it.
constexpr double pauseStepSeconds = 60;

const Log& logger() {
    static const Log log(std::string(Bundle::identifier), "TriggerLog");
    return log;
}

std::string joined(std::span<const std::string> lines) {
    std::string body;
    std::size_t size = 0;
    for (const auto& line : lines) size += line.size();
    body.reserve(size);
    for (const auto& line : lines) body += line;
    return body;
}

// The service's time from a clock reply: a JSON object of text members with `serverTime`.
std::optional<Clock::Date> serverTime(const std::string& body) {
    const auto parsed = json::parse(body);
    if (!parsed || !parsed->is_object()) return std::nullopt;
    for (const auto& member : parsed->items()) {
        if (!member.value().is_string()) return std::nullopt;
    }
    const auto found = parsed->find("serverTime");
    if (found == parsed->end()) return std::nullopt;
    return text::parseISO8601(found->get<std::string>(), text::FractionalSeconds::included);
}

std::int64_t integerMember(const nlohmann::json& object, const char* key) {
    const auto value = json::optionalInt(object, key);
    return value && *value ? **value : 0;
}

bool writeAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t written = systemCalls().write(fd, bytes.data(), bytes.size());
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    return true;
}

// The events of one page: an object whose every member is a list of fired events, `events` among
// them. None for any other body: one malformed event fails the page.
std::optional<std::vector<FiredEvent>> firedPage(const std::string& body) {
    const auto parsed = json::parse(body);
    if (!parsed || !parsed->is_object() || !parsed->contains("events")) return std::nullopt;
    std::vector<FiredEvent> events;
    for (const auto& member : parsed->items()) {
        if (!member.value().is_array()) return std::nullopt;
        const bool kept = member.key() == "events";
        for (const auto& element : member.value()) {
            auto event = FiredEvent::fromJSON(element);
            if (!event) return std::nullopt;
            if (kept) events.push_back(std::move(*event));
        }
    }
    return events;
}

}  // namespace

TriggerLog::Fired TriggerLog::fired(Clock::Date since, Clock::Date until) { return fired(since, until, Paging{}); }

TriggerLog::Fired TriggerLog::fired(Clock::Date since, Clock::Date until, Paging paging) {
    const std::string key = TriggerLogCredential::read();
    if (key.empty()) return {.events = {}, .failure = "This device isn't registered"};
    const std::string untilText = text::iso8601(until, text::Zone::utc, text::FractionalSeconds::included);
    std::string cursor = text::iso8601(since, text::Zone::utc, text::FractionalSeconds::included);
    const auto failed = [](std::string text) { return Fired{.events = {}, .failure = std::move(text)}; };
    // Page by page, joined at the end: half a million events are not moved each time a single
    // list outgrows its storage.
    std::vector<std::vector<FiredEvent>> pages;
    for (int page = 0;; ++page) {
        if (page == paging.pageLimit) return failed("Fetch failed (too many events)");
        Http::Request request{.url = Http::appendingPathComponent(endpoint(), "burlix/fired")};
        request.queryItems = {{"since", cursor}, {"until", untilText}};
        request.headers = {{"Authorization", "Bearer " + key}};
        request.timeoutSeconds = requestTimeoutSeconds;
        request.maximumBodyBytes = pageLimitBytes;
        const auto reply = Http::send(request);
        if (!reply) return failed("No connection");
        if (reply->status == 401) return failed("This device isn't registered");
        if (reply->status != 200) return failed(fmt::format("Fetch failed (HTTP {})", reply->status));
        auto events = firedPage(reply->body);
        if (!events) return failed("Fetch failed (HTTP 200)");
        // The service takes `since` inclusively, so a full page's last instant comes again: its
        // events already collected are not repeated. The cursor is the last page's last onset and
        // the service returns events in onset order, so only that page holds events at the cursor.
        std::vector<FiredEvent> atCursor;
        if (!pages.empty()) {
            for (const auto& event : pages.back()) {
                if (event.onset == cursor) atCursor.push_back(event);
            }
        }
        const bool full = events->size() == paging.pageEvents;
        std::string next = events->empty() ? cursor : events->back().onset;
        std::erase_if(*events, [&](const FiredEvent& event) {
            return event.onset == cursor && std::ranges::find(atCursor, event) != atCursor.end();
        });
        pages.push_back(std::move(*events));
        if (!full || next == cursor) break;
        cursor = std::move(next);
    }
    std::size_t total = 0;
    for (const auto& page : pages) total += page.size();
    std::vector<FiredEvent> collected;
    collected.reserve(total);
    for (auto& page : pages) std::ranges::move(page, std::back_inserter(collected));
    return {.events = std::move(collected), .failure = std::nullopt};
}

struct TriggerLog::UploadRun {
    std::move_only_function<void(std::optional<Counts>)> done;
    std::string token;
    Clock::Date sentAt;
    double startUptime = 0;
    std::size_t batch = 0;
    std::int64_t sent = 0;
    std::int64_t rejected = 0;
    std::int64_t changed = 0;
    std::int64_t unchanged = 0;
};

TriggerLog::TriggerLog(Options options) : options_(std::move(options)) {
    const std::string label = std::string(Bundle::identifier) + ".TriggerLog";
    queue_ = options_.target ? std::make_unique<SerialQueue>(label, options_.target) : std::make_unique<SerialQueue>(label);
}

TriggerLog::~TriggerLog() {
    // Nothing of the queue runs after this, so no reply reaches a log that is gone.
    queue_.reset();
}

TriggerLog& TriggerLog::shared() {
    static TriggerLog* const log = new TriggerLog(Options{.file = outboxFile()});  // lives as long as the process
    return *log;
}

std::filesystem::path TriggerLog::outboxFile() {
    return TestRun::applicationSupport() / "Burlix" / "Trigger Log" / "outbox.ndjson";
}

std::string TriggerLog::endpoint() {
    return TriggerLogCredential::endpoint();
}

std::string TriggerLog::intervalLabel(double minutes) {
    if (!(minutes >= 0) || !std::isfinite(minutes)) return "";
    if (minutes < 60) return fmt::format("{:.0f} min", std::floor(minutes));
    return fmt::format("{:.0f} h", std::floor(minutes / 60));
}

double TriggerLog::pauseSeconds(std::optional<double> minutes) {
    if (!minutes || *minutes == 0 || std::isnan(*minutes)) return defaultPauseSeconds;
    const double seconds = std::max(*minutes, 1.0) * 60;
    return std::min(std::max(seconds, shortestPauseSeconds), longestPauseSeconds);
}

bool TriggerLog::enabled() const {
    if (options_.testToken) return true;
    return UserDefaults::standard().boolean(enabledKey).value_or(false);
}

std::string TriggerLog::node() const {
    return options_.testToken ? std::string(placeholderNode) : NodeIdentity::id();
}

std::string TriggerLog::status() {
    return queue_->sync([this] { return status_; });
}

std::size_t TriggerLog::queuedLineCount() {
    return queue_->sync([this] {
        load();
        return lines_.size();
    });
}

std::size_t TriggerLog::droppedLineCount() {
    return queue_->sync([this] { return dropped_; });
}

void TriggerLog::setStatus(std::string text) {
    logger().notice("Trigger log: " + text);
    status_ = std::move(text);
}

std::optional<std::string> TriggerLog::token() const {
    if (options_.testToken) return *options_.testToken;
    return TriggerLogCredential::read();
}

std::string TriggerLog::baseAddress() const {
    return options_.testEndpoint.value_or(endpoint());
}

// --- the outbox ---

void TriggerLog::load() {
    if (loaded_) return;
    loaded_ = true;  // read at most once per process, even when reading fails
    auto contents = readFileContents(options_.file, outboxByteLimit, FinalLink::refuse);
    if (!contents) {
        // An outbox that exists but cannot be read (too large, not a file, damaged) is moved aside
        // rather than overwritten by the next rewrite, so that its lines are never lost.
        if (contents.error().code != ENOENT) {
            const auto moved = moveDamagedFileAside(options_.file);
            logger().error(fmt::format("Trigger log: outbox unreadable ({}), {}", contents.error().describe(),
                                       moved ? "moved to " + moved->filename().string() : "left in place"));
        }
        return;
    }
    removeLeftoverTemporaries();
    std::string_view rest = *contents;
    // A process killed in the middle of an append leaves the last line without its line feed.
    // Kept as it was, the next append would join it into one line the service cannot read, and
    // the event appended would be lost with it: the cut tail is cut off the file, and kept (with
    // its line feed) only when it is a whole line that merely lacks the line feed.
    std::optional<std::string> tail;
    if (!rest.empty() && rest.back() != '\n') {
        const auto lastEnd = rest.rfind('\n');
        const std::size_t kept = lastEnd == std::string_view::npos ? 0 : lastEnd + 1;
        const std::string_view cut = rest.substr(kept);
        if (const auto parsed = json::parse(cut); parsed && parsed->is_object()) tail = std::string(cut);
        rest = rest.substr(0, kept);
        UniqueFd fd(systemCalls().open(options_.file.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC, 0600));
        const bool truncated = fd && systemCalls().ftruncate(fd.get(), static_cast<off_t>(kept)) == 0;
        if (tail && truncated) (void)writeAll(fd.get(), *tail + "\n");
        if (!truncated) setStatus("Outbox write failed");
        logger().error(fmt::format("Trigger log: the outbox's last line was cut short; {}", tail ? "completed" : "dropped"));
    }
    std::vector<std::string> loaded;
    std::int64_t bytes = 0;
    while (!rest.empty()) {
        const auto end = rest.find('\n');
        const std::string_view line = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
        if (line.empty()) continue;
        loaded.emplace_back(line).push_back('\n');
        bytes += static_cast<std::int64_t>(line.size()) + 1;
    }
    if (tail) {
        bytes += static_cast<std::int64_t>(tail->size()) + 1;
        loaded.emplace_back(std::move(*tail)).push_back('\n');
    }
    lines_ = std::move(loaded);
    lineBytes_ = bytes;
    // A file from a program with a larger bound keeps its newest lines, and so does the file.
    if (lines_.size() > options_.lineLimit) {
        dropOldest(lines_.size() - options_.lineLimit);
        if (!replaceFileAtomically(options_.file, joined(lines_), {}, 0600)) setStatus("Outbox write failed");
    }
}

void TriggerLog::removeLeftoverTemporaries() const {
    // A rewrite cut short by the process's end leaves its temporary file; the outbox itself is
    // whole (old or new), so the temporary only takes room.
    const std::string prefix = "." + options_.file.filename().string() + ".";
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(options_.file.parent_path(), error)) {
        const std::string name = entry.path().filename().string();
        if (name.starts_with(prefix) && name.ends_with(".tmp")) {
            std::error_code ignored;
            std::filesystem::remove(entry.path(), ignored);
        }
    }
}

void TriggerLog::dropOldest(std::size_t count) {
    count = std::min(count, lines_.size());
    if (count == 0) return;
    for (std::size_t index = 0; index < count; ++index) lineBytes_ -= static_cast<std::int64_t>(lines_[index].size());
    lines_.erase(lines_.begin(), lines_.begin() + static_cast<std::ptrdiff_t>(count));
    dropped_ += count;
    if (uploading_) droppedDuringBatch_ += count;
    dropsLog_.dropped(count, options_.lineLimit);
    if (status_ != "Outbox full") setStatus("Outbox full");
}

bool TriggerLog::makeRoom(std::int64_t size) {
    const std::size_t lineLimit = std::max<std::size_t>(options_.lineLimit, 1);
    const std::size_t spare = std::max<std::size_t>(lineLimit / 40, 1);
    std::size_t count = 0;
    if (lines_.size() >= lineLimit) count = lines_.size() - lineLimit + spare;
    // The same spare room by bytes, so that a full file is not rewritten for every line either.
    const std::int64_t byteTarget = outboxByteLimit - outboxByteLimit / 40 - size;
    std::int64_t bytes = lineBytes_;
    for (std::size_t index = 0; index < count && index < lines_.size(); ++index) {
        bytes -= static_cast<std::int64_t>(lines_[index].size());
    }
    if (lineBytes_ + size > outboxByteLimit) {
        while (count < lines_.size() && bytes > byteTarget) bytes -= static_cast<std::int64_t>(lines_[count++].size());
    }
    dropOldest(count);
    std::error_code error;
    std::filesystem::create_directories(options_.file.parent_path(), error);
    return !error && replaceFileAtomically(options_.file, joined(lines_), {}, 0600);
}

void TriggerLog::appendLine(std::string_view line) {
    load();
    const auto size = static_cast<std::int64_t>(line.size()) + 1;
    // The spare room made here does not end the episode: only lines that leave by an upload do.
    if (lines_.size() >= options_.lineLimit || lineBytes_ + size > outboxByteLimit) {
        if (!makeRoom(size)) setStatus("Outbox write failed");
    }
    std::string entry(line);
    entry.push_back('\n');
    lines_.push_back(entry);  // part of the next upload even when the file write below fails
    lineBytes_ += size;

    std::error_code error;
    std::filesystem::create_directories(options_.file.parent_path(), error);
    if (error) {
        setStatus("Outbox write failed");
        return;
    }
    const SystemCalls& calls = systemCalls();
    UniqueFd fd(calls.open(options_.file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600));
    struct stat before {};
    if (!fd || calls.fstat(fd.get(), &before) != 0) {
        setStatus("Outbox write failed");
        return;
    }
    if (!writeAll(fd.get(), entry)) {
        // A half-written line would join the next one into a line the service cannot read.
        (void)calls.ftruncate(fd.get(), before.st_size);
        setStatus("Outbox write failed");
    }
}

void TriggerLog::append(TriggerLogEvent event) {
    if (queue_->isCurrent()) {
        appendOnQueue(std::move(event));
    } else {
        queue_->async([this, event = std::move(event)]() mutable { appendOnQueue(std::move(event)); });
    }
}

void TriggerLog::appendOnQueue(TriggerLogEvent event) {
    if (!enabled()) return;
    if (!event.node) event.node = node();
    if (!event.clock) event.clock = readings_.median();
    auto line = event.encoded();
    if (!line) return;  // a line that cannot be checked is never queued
    appendLine(*line);
}

// --- one upload ---

void TriggerLog::upload(std::move_only_function<void(std::optional<Counts>)> done) {
    auto run = std::make_shared<UploadRun>();
    run->done = std::move(done);
    auto begin = [this, run]() mutable {
        if (uploading_ || !enabled()) {
            if (run->done) run->done(std::nullopt);
            return;
        }
        auto key = token();
        if (!key || key->empty()) {
            setStatus("Token required");
            if (run->done) run->done(std::nullopt);
            return;
        }
        uploading_ = true;
        run->token = *key;
        run->sentAt = options_.clock->now();
        run->startUptime = options_.clock->uptime();
        readClock(run);
    };
    if (queue_->isCurrent()) begin();
    else queue_->async(std::move(begin));
}

void TriggerLog::readClock(std::shared_ptr<UploadRun> run) {
    Http::Request request{.url = Http::appendingPathComponent(baseAddress(), "burlix/clock")};
    request.timeoutSeconds = requestTimeoutSeconds;
    request.maximumBodyBytes = replyLimitBytes;
    request.clock = options_.clock;
    options_.session->send(std::move(request), queue_->executor(), [this, run](Http::Result result) {
        if (result && result->status == 200) {
            if (const auto server = serverTime(result->body)) {
                const double elapsed = options_.clock->uptime() - run->startUptime;
                const ClockOffset reading = readings_.measure(*server, run->sentAt, elapsed);
                const nlohmann::json measurement = {{"kind", "measurement"},
                                                    {"measuredAt", reading.measuredAt.value_or("")},
                                                    {"node", node()},
                                                    {"offsetMs", reading.offsetMs.value_or(0)},
                                                    {"rttMs", reading.rttMs.value_or(0)}};
                if (auto line = json::compact(measurement)) appendLine(*line);
            }
        }
        if (!options_.testToken) {
            if (!enabled()) return finish(run, std::nullopt);
            if (queueHistory) queueHistory(*this);
        }
        load();
        if (lines_.empty()) return finish(run, Counts{0, 0});
        sendBatch(run);
    });
}

void TriggerLog::sendBatch(std::shared_ptr<UploadRun> run) {
    run->batch = std::min(lines_.size(), batchLines);
    droppedDuringBatch_ = 0;
    Http::Request request{.url = Http::appendingPathComponent(baseAddress(), "burlix/triggers")};
    request.method = "POST";
    request.headers = {{"Authorization", "Bearer " + run->token}, {"Content-Type", "application/x-ndjson"}};
    request.body = joined(std::span(lines_).first(run->batch));
    request.timeoutSeconds = requestTimeoutSeconds;
    request.maximumBodyBytes = replyLimitBytes;
    request.clock = options_.clock;
    options_.session->send(std::move(request), queue_->executor(), [this, run](Http::Result result) {
        if (!result) {
            setStatus("Upload failed");
            return finish(run, std::nullopt);
        }
        if (result->status < 200 || result->status > 299) {
            setStatus("HTTP " + std::to_string(result->status));
            return finish(run, std::nullopt);
        }
        // Only the lines this batch carried go: lines appended while it was under way stay, and
        // those of its lines that already gave way to them are gone.
        const std::size_t held = run->batch - std::min(run->batch, droppedDuringBatch_);
        for (std::size_t index = 0; index < held; ++index) lineBytes_ -= static_cast<std::int64_t>(lines_[index].size());
        lines_.erase(lines_.begin(), lines_.begin() + static_cast<std::ptrdiff_t>(held));
        dropsLog_.holds(lines_.size(), options_.lineLimit);
        std::error_code error;
        std::filesystem::create_directories(options_.file.parent_path(), error);
        // Replaced whole (0600 temporary, synced, renamed), so a crash leaves the old outbox or the
        // new one, never a cut one.
        if (error || !replaceFileAtomically(options_.file, joined(lines_), {}, 0600)) {
            setStatus("Upload failed");
            return finish(run, std::nullopt);
        }
        run->sent += static_cast<std::int64_t>(run->batch);
        if (const auto reply = json::parse(result->body); reply && reply->is_object()) {
            run->rejected += integerMember(*reply, "rejected");
            run->changed += integerMember(*reply, "verdictsChanged");
            run->unchanged += integerMember(*reply, "verdictsUnchanged");
        }
        if (enabled() && !lines_.empty()) return sendBatch(run);
        setStatus(run->rejected == 0 ? fmt::format("Sent {}", run->sent)
                                     : fmt::format("Sent {} \u00B7 {} rejected", run->sent, run->rejected));
        finish(run, Counts{run->changed, run->unchanged});
    });
}

void TriggerLog::finish(std::shared_ptr<UploadRun> run, std::optional<Counts> result) {
    uploading_ = false;
    if (run->done) run->done(result);
}

// --- the periodic upload ---

void TriggerLog::start() {
    queue_->async([this] {
        ++generation_;
        if (pause_) {
            queue_->cancel(*pause_);
            pause_.reset();
        }
        periodicPass(generation_);
    });
}

void TriggerLog::periodicPass(std::uint64_t generation) {
    if (generation != generation_) return;
    upload([this, generation](std::optional<Counts>) {
        if (generation != generation_) return;
        const double pause = pauseSeconds(UserDefaults::standard().number(minutesKey));
        pauseUntil(generation, options_.clock->continuous() + pause);
    });
}

void TriggerLog::pauseUntil(std::uint64_t generation, double continuousDeadline) {
    const double remaining = continuousDeadline - options_.clock->continuous();
    if (remaining <= 0) return periodicPass(generation);
    pause_ = queue_->asyncAfter(std::min(remaining, pauseStepSeconds), [this, generation, continuousDeadline] {
        pause_.reset();
        if (generation == generation_) pauseUntil(generation, continuousDeadline);
    });
}

}  // namespace burlix
