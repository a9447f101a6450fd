#pragma once
// TriggerLog: the client side of the trigger log. It queues one line per reported event in an
// outbox (in memory and in a private newline-delimited JSON file), and every "triggerLogMinutes"
// takes a reading of the service's clock and sends the outbox in batches of 5,000 lines, removing
// what the service accepted. Offline lines wait in the file across restarts, up to a bound (64 MiB
// or 200,000 lines): beyond it the oldest lines give way to new ones, a fortieth of the bound at a
// time so that the file is not rewritten for every line, counted and said in the log
// ("trigger-log-outbox-dropped", once per episode of a full outbox, with a count).
//
// All state belongs to one SerialQueue; requests run on an Http::Session and post their results
// back to it, so `append` (and even another `upload`, which is refused while one runs) can run
// while a request waits. An upload removes only the lines it sent, counted when it sent them, so
// lines appended meanwhile are neither lost nor sent twice in one process. Delivery is at least
// once: a line can be sent again when the process ends between a reply and the file's rewrite.
// Every status change is logged as "Trigger log: %s" in the category "TriggerLog".
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "BurlixCore/telemetry/ClockReadings.h"
#include "BurlixCore/telemetry/FiredEvent.h"
#include "BurlixCore/telemetry/TriggerLogEvent.h"
#include "Platform/Clock.h"
#include "Platform/Dispatch.h"
#include "Platform/Http.h"
#include "Platform/LogOnce.h"

namespace burlix {

class TriggerLog {
public:
    static constexpr std::size_t batchLines = 5000;
    static constexpr std::size_t outboxLineLimit = 200'000;
    static constexpr std::int64_t outboxByteLimit = 64LL * 1024 * 1024;
    struct Options {
        std::filesystem::path file;
        Http::Session* session = &Http::Session::shared();
        // The queue's executor: none for a thread of its own; tests pass a manual one.
        std::shared_ptr<Executor> target = {};
        // Replaces the service's address for the clock and upload requests.
        std::optional<std::string> testEndpoint = {};
        // Replaces the device key, switches the log on whatever the preference says and fixes the
        // node identifier to `placeholderNode`.
        std::optional<std::string> testToken = {};
        // Send times, round trips and the pause between uploads. Must outlive the log.
        const Clock* clock = &Clock::system();
        // The most lines the outbox keeps (tests reach it with a small one).
        std::size_t lineLimit = outboxLineLimit;
    };
    // (verdicts changed, verdicts unchanged) of one upload.
    using Counts = std::pair<std::int64_t, std::int64_t>;
    // What a fetch of fired events brought back: every event with no failure, or none and the
    // failure's text.
    struct Fired {
        std::vector<FiredEvent> events;
        std::optional<std::string> failure;
    };

    static constexpr const char* placeholderNode = "11111111-1111-4111-8111-111111111111";
    static constexpr const char* enabledKey = "triggerLogEnabled";
    static constexpr const char* minutesKey = "triggerLogMinutes";

    // Upload intervals the settings row offers, in minutes.
    static constexpr double intervals[] = {5, 15, 30, 60, 240, 480, 720, 1440};

    explicit TriggerLog(Options options);
    ~TriggerLog();
    TriggerLog(const TriggerLog&) = delete;
    TriggerLog& operator=(const TriggerLog&) = delete;

    // The application's log: the outbox under Application Support + "Burlix/Trigger Log/".
    static TriggerLog& shared();
    // Application Support + "Burlix/Trigger Log/outbox.ndjson".
    static std::filesystem::path outboxFile();
    // The service's base address (see TriggerLogCredential::endpoint).
    static std::string endpoint();
    // "5 min" below an hour, "4 h" from an hour on (fractions cut off).
    static std::string intervalLabel(double minutes);
    // Seconds between uploads for a "triggerLogMinutes" value: 1800 when absent, 0 or not a
    // number; otherwise at least 60, and never more than a year, however large the value.
    static double pauseSeconds(std::optional<double> minutes);

    // How a fetch of fired events pages: the service's full page, and how many pages a fetch reads
    // before it gives up on a service that keeps answering with full pages of new onsets (500,000
    // events: far beyond what one device fires in any span worth fetching).
    struct Paging {
        std::size_t pageEvents = 5000;
        int pageLimit = 100;
    };

    // Every fired event the service holds for this device's registration between `since` and
    // `until`, page by page (`paging`), in the order received. Texts:
    // "This device isn't registered" (no key, or the service does not know it; no request without
    // a key), "No connection", "Fetch failed (HTTP <status>)", "Fetch failed (too many events)".
    // Blocks the calling thread (each request at most 60 seconds), so never call it on the main
    // thread or the log's queue; touches no state of any log, so fetches may run side by side.
    static Fired fired(Clock::Date since, Clock::Date until);
    static Fired fired(Clock::Date since, Clock::Date until, Paging paging);

    // Runs on the log's queue before every upload reads the outbox (the feed's backfill installs
    // itself here); it may call `append` directly. Set once at start-up.
    static inline std::function<void(TriggerLog&)> queueHistory;

    // True with a test token; otherwise the "triggerLogEnabled" preference. Any thread.
    bool enabled() const;
    // Whether the log was made with a test token.
    bool hasTestToken() const { return options_.testToken.has_value(); }
    // The node identifier lines carry: the placeholder with a test token, else NodeIdentity.
    std::string node() const;

    // Completes the event (node, median clock reading), encodes it and queues its line; does
    // nothing when the log is off or the event does not encode. Any thread; runs on the queue
    // (at once when called there).
    void append(TriggerLogEvent event);

    // One whole upload; `done` runs on the queue with the counts, or none when the log is off,
    // another upload runs, there is no key, or a request or the file's rewrite failed.
    void upload(std::move_only_function<void(std::optional<Counts>)> done = {});

    // Replaces the periodic upload: one upload now, then one after every pause. Any thread.
    void start();

    // The last status text ("" until the first). Blocks until the queue answers; never call it
    // from the queue's own work (use `statusOnQueue` there).
    std::string status();
    const std::string& statusOnQueue() const { return status_; }
    std::size_t droppedOnQueue() const { return dropped_; }
    // Lines in the outbox and old lines that gave way to new ones because it was full. Same rules
    // as `status`.
    std::size_t queuedLineCount();
    std::size_t droppedLineCount();

    // The queue everything runs on (for the feed and tests).
    SerialQueue& queue() { return *queue_; }

private:
    struct UploadRun;

    void appendOnQueue(TriggerLogEvent event);
    // Adds `line` (no line feed) to memory and the file, making room first when the outbox is full.
    void appendLine(std::string_view line);
    // Lets the oldest lines go so that a line of `size` bytes fits with room to spare, and writes
    // the rest back; false when the rewrite failed.
    bool makeRoom(std::int64_t size);
    // Forgets the `count` oldest lines in memory, counted and logged.
    void dropOldest(std::size_t count);
    void load();
    void removeLeftoverTemporaries() const;
    void setStatus(std::string text);
    std::optional<std::string> token() const;
    std::string baseAddress() const;

    void readClock(std::shared_ptr<UploadRun> run);
    void sendBatch(std::shared_ptr<UploadRun> run);
    void finish(std::shared_ptr<UploadRun> run, std::optional<Counts> result);
    void periodicPass(std::uint64_t generation);
    void pauseUntil(std::uint64_t generation, double continuousDeadline);

    const Options options_;
    std::unique_ptr<SerialQueue> queue_;

    // Owned by the queue.
    std::vector<std::string> lines_;  // each ends in a line feed
    std::int64_t lineBytes_ = 0;      // bytes of `lines_`
    bool loaded_ = false;
    bool uploading_ = false;
    ClockReadings readings_;
    std::string status_;
    std::size_t dropped_ = 0;
    std::size_t droppedDuringBatch_ = 0;  // of the batch under way: its lines that gave way
    DropTally dropsLog_{"trigger-log-outbox-dropped"};
    std::uint64_t generation_ = 0;    // of the periodic task; a new `start` makes the old one end
    std::optional<DelayedWorkId> pause_;
};

}  // namespace burlix
