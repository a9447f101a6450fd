#pragma once
// The file comment every saved clip carries: one line summing up what its JSON sidecar says
// (why a call was missed, why it was harvested, a speech veto, how the live and shadow models
// compared, the transcript, the sounds named, the recognisers' explanations), set as the file's
// comment (FileComments) and remembered in the sidecar under "finderComment", so that a comment
// whose text has not changed is never set again.
//
// A namespace of operations; `send` and `apply` run on the caller's thread.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "Platform/Dispatch.h"
#include "Platform/Files.h"

namespace burlix {
class UserDefaults;
}

namespace burlix::ClipComments {

// Comments set per batch, and sidecars above this size are skipped by the catch-up.
inline constexpr std::size_t batchSize = 40;
inline constexpr std::int64_t largestSidecarBytes = 8 << 20;

// One comment to set: the clip's FLAC file, its sidecar and the text.
struct Item {
    std::filesystem::path audio;
    std::filesystem::path sidecar;
    std::string text;
};

struct Result {
    std::int64_t written = 0;          // clips whose comment was set
    std::optional<std::string> error;  // the first refusal's text; absent when none was refused
    std::vector<std::size_t> failed;   // indices (into the items given) of the refused clips
};

// What `send` and `apply` touch, replaceable in tests.
struct Services {
    // The clip's present place (the clip index's recorded moves).
    std::function<std::filesystem::path(const std::filesystem::path&)> current;
    std::function<std::expected<void, PosixError>(const std::filesystem::path&, std::string_view)> setComment;
    // Records the text as the sidecar's "finderComment"; false when it could not.
    std::function<bool(const std::filesystem::path& sidecar, const std::string& text)> remember;

    static Services standard();
};

// The comment for a parsed sidecar: its parts joined with " · "; absent when there is nothing to
// say. A key holding the wrong JSON type counts as absent. Pure.
std::optional<std::string> commentText(const nlohmann::json& sidecar);

// Sets the comments now, in batches of 40, following moved clips. Protected clips and clips
// that no longer exist are dropped silently. A clip the file system refuses counts as failed
// (its index in `failed`, the first refusal's text in `error`, "File comments: " + the clip's file
// name (never its folders) + ": " + the errno) and does not stop the others; each clip set has its sidecar's "finderComment"
// updated (a failed update is ignored: the next catch-up sets it again). Once `stop` is
// requested no further clip is set.
Result send(const std::vector<Item>& items, const Services& services = Services::standard(),
            std::stop_token stop = {});

// Catch-up: every sidecar in a ".metadata" folder under `clips` (protected backups left out,
// sidecars above 8 MiB skipped) whose composed text differs from its "finderComment", and whose
// clip (".flac" beside the ".metadata" folder) exists, goes to `send`. Once `stop` is requested
// (a quit) no further sidecar is read and no further clip set.
Result apply(const std::filesystem::path& clips, const Services& services = Services::standard(),
             std::stop_token stop = {});

// Seconds from the first comment written to its flush, and from a refused flush to its retry;
// a comment is tried at most this many times.
inline constexpr double flushDelaySeconds = 15;
inline constexpr double retryDelaySeconds = 60;
inline constexpr int attempts = 4;

// The preference that shortens the wait from a batch's first comment to its flush, in seconds:
// a number above 0 and below flushDelaySeconds is taken, anything else leaves flushDelaySeconds.
// The settings never show it; tests that wait for a comment set it.
inline constexpr const char* flushDelayKey = "commentBatchSeconds";
double flushDelay(const UserDefaults& defaults);

// Comments written as sidecars change: queued, flushed together 15 s after the first, refused
// ones retried 60 s later, at most four tries each. The text composed anew from the sidecar at
// flush time is the one set (a clip moved meanwhile gets it at its new place), and one equal to
// the sidecar's "finderComment" is dropped. Nothing is persisted: the launch catch-up sends what
// was pending at quit. `write` may be called from any thread; the rest runs on the executor.
class Writer {
public:
    Writer(std::shared_ptr<Executor> executor, Services services);
    Writer(const Writer&) = delete;
    Writer& operator=(const Writer&) = delete;

    // The process-wide writer, on its own serial queue.
    static Writer& shared();

    // Queues the comment unless `text` is empty or either file is protected.
    void write(std::string text, std::filesystem::path audio, std::filesystem::path sidecar);
    // Batches begun after this call flush `seconds` after their first comment (flushDelaySeconds
    // until it is called).
    void setFlushDelay(double seconds);

private:
    struct Queued {
        Item item;
        int failures = 0;
    };
    void enqueue(std::vector<Queued> items, double delaySeconds);
    void flush();
    std::optional<Queued> current(Queued queued) const;

    std::shared_ptr<Executor> executor_;
    Services services_;
    std::vector<Queued> queued_;             // executor only
    bool flushScheduled_ = false;            // executor only
    double flushDelay_ = flushDelaySeconds;  // executor only
};

// `Writer::shared().write`.
void write(std::string text, std::filesystem::path audio, std::filesystem::path sidecar);

}  // namespace burlix::ClipComments
