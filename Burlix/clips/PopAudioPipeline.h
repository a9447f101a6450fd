#pragma once
// PopAudioPipeline: the clip pipeline's engine. It takes every block of microphone audio, turns
// it into 44.1 kHz audio, keeps the newest 8.35 s of it in a rolling buffer, feeds the
// post-trigger audio of the pending captures, hands complete captures to the capture-saving
// queue and runs the template pop and hiss recognisers on the same audio.
//
// Every capture's state that matters is written to the crash-safe capture spool (`checkpoint`):
// the spool keeps the capture archive as JSON and its audio as raw floats, so a crash before the
// save loses nothing and the next launch replays the spool into clips.
//
// Threading: the pipeline has no lock of its own. Everything except the save step runs on the
// owner's serial worker queue (the template processing worker's ".audio-processing" queue); the
// callbacks run synchronously there, inside `process`, and must not block it. Saves run on
// `saveQueue` and spool writes on the spool's queue; both receive copies of the captures.
// Not copyable.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "Burlix/audio/KorvathHissDetector.h"
#include "Burlix/audio/KorvathPopDetector.h"
#include "Burlix/clips/MicSiblingCheckpoint.h"
#include "Burlix/clips/CaptureSaveHolds.h"
#include "Burlix/clips/CaptureSpool.h"
#include "Burlix/clips/RollingAudio.h"
#include "BurlixCore/clips/ClipFileError.h"
#include "BurlixCore/clips/InputDevice.h"
#include "BurlixCore/clips/PopAnalysisHistory.h"
#include "BurlixCore/clips/SavedPopMetadata.h"
#include "BurlixCore/clips/SequenceClipRecord.h"
#include "BurlixCore/clips/SequenceClipSounds.h"
#include "BurlixCore/recognizer/BlockedCaptureInfo.h"
#include "BurlixCore/recognizer/HarvestInfo.h"
#include "BurlixCore/recognizer/PopDetectorSettings.h"
#include "BurlixCore/recognizer/PopEventSource.h"
#include "BurlixCore/recognizer/SpeechDropoutDetector.h"
#include "BurlixCore/runtime/LinearResampler.h"
#include "Platform/Clock.h"
#include "Platform/Dispatch.h"
#include "Platform/Json.h"
#include "Platform/Uuid.h"

namespace burlix {

// A saved clip, as the save hands it to `onSaved` and to the capture's completion.
struct SavedPop {
    std::filesystem::path audioURL;     // the clip
    std::filesystem::path metadataURL;  // its sidecar
    std::optional<float> distance;      // the capture's template distance
    std::optional<float> powerDBFS;     // the capture's power
    // The clip's place in a merged call sequence, set for each capture the merge stands for.
    std::optional<std::int64_t> sequencePosition;
};

class PopAudioPipeline {
public:
    using Date = std::chrono::system_clock::time_point;

    // Rate of every sample count and offset in the pipeline, in Hz.
    static constexpr double outputSampleRate = 44'100;
    // The rolling buffer's capacity in samples: exactly 8.35 s.
    static constexpr std::size_t rollingCapacity = 368'235;
    // A block counts as contiguous with the previous one when its time is at most this many
    // seconds beyond the previous time plus its own length.
    static constexpr double contiguityToleranceSeconds = 0.1;
    // Between transitions only every sixth hiss frame is published.
    static constexpr std::int64_t hissPublicationSpacing = 6;
    // The sound of missed-call captures, whose clip goes into a folder of its own.
    static constexpr std::string_view missedSound = "missed";
    // How far `history` may reach past the buffer's end and before its contiguous start.
    static constexpr double historyEndToleranceSeconds = 0.001;
    static constexpr double historyStartToleranceSeconds = 0.1;

    // One clip in the making. All audio is mono float at 44.1 kHz; sample positions count on the
    // pipeline's `totalSamples`. Coded as JSON with the field names as keys; `samples`,
    // `onCompletion`, `onHeld` and the sibling snapshot are never coded, optional fields are left
    // out when empty. Dates are seconds since 2001-01-01 UTC, UUIDs upper-case text.
    struct PendingCapture {
        std::vector<float> samples;  // pre-trigger audio, then the post-trigger audio so far
        std::int64_t remainingPostSamples = 0;
        PopEventSource source = PopEventSource::native;
        std::optional<std::string> detectorName;
        std::optional<PopRecognitionDiagnostics> recognition;
        std::optional<float> distance;
        std::optional<float> powerDBFS;
        std::int64_t triggerSampleOffset = 0;  // index of the trigger sample in `samples`
        PopDetectorSettings settings = PopDetectorSettings::defaults();
        Date detectedAt{};
        std::optional<std::string> sound;
        std::optional<std::string> model;
        std::optional<std::string> modelName;
        std::optional<Uuid> detectionID;
        std::optional<float> confidence;
        bool heldUntilEnd = false;
        std::optional<Uuid> holdID;
        std::optional<BlockedCaptureInfo> blocked;
        std::optional<SpeechDropoutInfo> dropout;
        std::optional<HarvestInfo> harvest;
        std::optional<ShadowSoundCapture> shadowSound;
        // Called once when the capture ends: with the saved clip, or with nullptr when dropped.
        std::function<void(const SavedPop*)> onCompletion;
        // Called at most once, on the saving queue, when the save is first held for a passing
        // cause: the cause, and the clip that try chose (empty when it failed before choosing
        // one). `onCompletion` still follows once the save ends.
        std::function<void(const CaptureSaveHolds::Hold& hold, const std::filesystem::path& clip)> onHeld;
        std::optional<double> endUptime;  // uptime just after the last sample of `samples`
        std::optional<double> triggerUptime;
        std::optional<double> savesAfterUptime;  // not saved before the audio reaches this uptime
        std::optional<PairedRoviroInfo> pairedRoviro;
        std::int64_t startSample = 0;  // running sample number of samples[0]
        bool holdsForSequence = false;
        std::optional<SequenceClipRecord> sequence;
        std::vector<Date> aliases;
        Uuid spoolID = Uuid::random();
        std::vector<Uuid> supersedes;
        std::optional<std::string> destination;  // clip path relative to the clip root
        std::vector<MicSiblingCheckpoint> siblings;
        std::optional<Date> missedPressedAt;
        // The capture's length in samples once complete: in the spool's records of a capture still
        // recording, so that one recovered after a crash knows whether it is whole; kept by the
        // replay only for a capture recovered short, whose sidecar then says so.
        std::optional<std::int64_t> plannedSamples;

        // The 34 coded keys; a non-finite number stays in the value and fails the writer.
        json::Value toJSON() const;
        // The 12 required keys must be present with their types; other keys are ignored.
        static std::expected<PendingCapture, json::DecodeError> fromJSON(const json::Value& value);
    };

    // The spool payload: the capture with the microphone it was heard on.
    struct CaptureArchive {
        PendingCapture capture;
        double inputSampleRate = 0;  // the microphone's own rate, before resampling
        std::optional<InputDevice> inputDevice;

        json::Value toJSON() const;
        static std::expected<CaptureArchive, json::DecodeError> fromJSON(const json::Value& value);
    };

    // Where a saved clip goes: the clip file and its sidecar.
    struct ClipPlace {
        std::filesystem::path clip;
        std::filesystem::path sidecar;
    };

    // The services the choice of a clip's name and folder relies on, owned by other parts of
    // the program and handed in by the saver.
    struct NamingServices {
        // The clip's file stem: time, sound and confidence or the template-recogniser mark.
        std::function<std::string(std::string_view sound, Date detectedAt, std::optional<float> confidence,
                                  bool korvath)>
            clipName;
        // A folder-safe form of a sound name.
        std::function<std::string(std::string_view name)> shadowSoundFolder;
        // The clip that now holds the detection recorded at `clip` (it may have moved since).
        std::function<std::filesystem::path(const std::filesystem::path& clip, std::optional<Uuid> detectionID)>
            locate;
        // Seconds of audio a missed call keeps before its key press.
        std::function<double()> missedLookbackSeconds;

        // The program's own: CaptureNaming, CaptureLayout::locate over the clip index's
        // recorded moves (`currentClip`, ClipIndex::shared().current when empty) and the
        // missed-call setting.
        static NamingServices standard(std::function<std::filesystem::path(const std::filesystem::path&)> currentClip = {});
    };

    // Chooses the folder and file name of the clip `capture` becomes under `clipsRoot`, avoiding
    // every existing name with " (2)", " (3)", ...; a capture that is not a harvest sample goes
    // where its recorded `destination` says (following a moved clip), and its `destination` is
    // set to the clip's path relative to the root. Touches the file system only to test names
    // and to look up a recorded clip. A recorded destination that leaves the root (through
    // ".." or a symbolic link) fails with file error 259 before anything is written.
    // `korvathAgrees` is the template recogniser's verdict on an unlabelled Roviro pop.
    static std::expected<ClipPlace, ClipFileError> placeClip(PendingCapture& capture, std::optional<bool> korvathAgrees,
                                                             const std::filesystem::path& clipsRoot,
                                                             const NamingServices& services);

    // The sibling-microphone recorder as the save uses it. The recorder itself comes with the
    // sibling microphones; without one, captures are saved without sibling clips.
    class SiblingRecorder {
    public:
        virtual ~SiblingRecorder() = default;
        // Runs `work` on the recorder's own queue once its settle delay after the capture's end
        // has passed.
        virtual void afterSettling(const Uuid& spoolID, std::function<void()> work) = 0;
        // Takes the sibling microphones' audio for the capture's samples ending at its
        // `endUptime` and writes it as checkpoint files of `spoolID` into `spoolFolder`.
        virtual std::expected<std::vector<MicSiblingCheckpoint>, ClipFileError> checkpointSnapshot(
            const PendingCapture& capture, const std::optional<std::string>& primaryUID,
            const std::filesystem::path& spoolFolder) = 0;
        // Writes the sibling clips of a saved clip from the capture's checkpoints.
        virtual std::expected<void, ClipFileError> writeCheckpoints(const PendingCapture& capture,
                                                                    const std::filesystem::path& clip,
                                                                    const SavedPopMetadata& metadata,
                                                                    const std::filesystem::path& spoolFolder) = 0;
    };

    // The services of other parts of the program that a save calls. `standard()` gives the
    // program's own; each may be replaced (tests observe or interrupt a save through them).
    struct SaveServices {
        // Runs the body holding the tag lock of the clip's folder (FinderTags::withLock,
        // blocking), shared with every tag and sidecar writer of that folder.
        std::function<std::expected<void, ClipFileError>(const std::filesystem::path& clip,
                                                         const std::function<std::expected<void, ClipFileError>()>& body)>
            withTagLock;
        // Completes a new clip's comments from its sidecar object and tags; never fails. The
        // program's own is ClipMetadataSync::captureComments.
        std::function<std::vector<std::string>(std::vector<std::string> comments, const std::filesystem::path& clip,
                                               const json::Value& sidecar, const std::vector<std::string>& tags)>
            captureComments;
        // Creates a clip folder with the clip folders' list-view settings (ClipFolderViews::make);
        // never fails to the caller.
        std::function<void(const std::filesystem::path& folder)> makeFolderView;
        // The first "tagHistory" of a new sidecar: one entry {"at": now, "tags": the approved
        // ones of `tags`, "source": "scan"}.
        std::function<json::Value(const std::vector<std::string>& tags)> initialTagHistory;
        // Records the saved clip's present tags in its tag history (source "scan"), outside the
        // clip's tag lock.
        std::function<void(const std::filesystem::path& clip)> observeTags;
        // Records a saved clip in the clip index under its sound, detection time and source.
        std::function<void(const std::string& sound, Date detectedAt, const std::filesystem::path& clip,
                           const std::string& source)>
            recordClip;
        // This machine's identifier for the metadata's `node`.
        std::function<std::string()> nodeID;
        // The sibling recorder; none when sibling microphones are off.
        std::shared_ptr<SiblingRecorder> siblings;
        // Queues the saved clip's file comment, composed from its sidecar object (ClipComments).
        std::function<void(const std::filesystem::path& clip, const std::filesystem::path& sidecar,
                           const json::Value& sidecarObject)>
            fileComment;

        static SaveServices standard();
    };

    // Everything a save needs besides the capture: the pipeline's, or a replay's from the
    // capture's archive.
    struct SaveContext {
        std::filesystem::path clipsRoot;
        double inputSampleRate = outputSampleRate;
        std::optional<InputDevice> inputDevice;
        NamingServices naming = NamingServices::standard();
        SaveServices services = SaveServices::standard();
    };

    // Saves one complete capture as a clip: a 24-bit FLAC file with its comments, the Finder
    // tag where the template recogniser has an opinion, and a JSON sidecar, under a name of its
    // own (never over another clip), then the clip index and the spool. The clip appears under
    // its final name only once it is complete and durable, after its sidecar; a save repeated
    // after a crash recognises its own clip and sidecar by the capture's `spoolID`
    // ("captureJournalID") and completes what is missing. `placed`, when given, receives the
    // capture's `destination` as soon as the save has chosen it, also when the save then fails. Runs on the capture-saving queue (or
    // the spool's replay); blocks on the clip-folder migration (default root only; on the main
    // thread that is a programming error and aborts), the spool's queue and the tag lock.
    // Errors: 259 for a recorded destination outside the root, 516 for a clip or sidecar of
    // another capture and any failed link, 517 for metadata that is not UTF-8, 512 for figures
    // that cannot be written or a staging file that cannot be tagged or opened, else the
    // failing service's own. A failure leaves what was written (folders, the final spool record,
    // a staging file, possibly the sidecar) for the next attempt.
    static std::expected<SavedPop, ClipFileError> save(PendingCapture capture, const SaveContext& context,
                                                       std::optional<std::string>* placed = nullptr);
    std::expected<SavedPop, ClipFileError> save(PendingCapture capture) const { return save(std::move(capture), saveContext_); }
    // Whether a save that failed with `error` would fail the same way every time: its recorded
    // destination leaves the root (259), its place belongs to another capture (516) or its
    // metadata is not UTF-8 (517). The spool's replay sets such captures aside.
    static bool failsForEver(const ClipFileError& error);

    // The template recogniser's frame-by-frame analysis of a capture's 44.1 kHz samples, by a
    // fresh recogniser with `settings`, times relative to the trigger.
    static PopAnalysisHistory analysisHistory(std::span<const float> samples, const PopDetectorSettings& settings,
                                              std::int64_t triggerSampleOffset);
    // Whether the template recogniser would have caught an unlabelled Roviro pop; none for
    // shadow sounds, named sounds and other sources.
    static std::optional<bool> korvathAgrees(const PendingCapture& capture, const PopAnalysisHistory& analysis);
    // The SHA-256 identity of the samples as the clip holds them (scratch file in the clip
    // folder's private ".capture-staging"); none when that folder or the hash fails.
    static std::optional<std::string> audioHash(std::span<const float> samples, const std::filesystem::path& clip);
    // A capture wants sibling clips unless it is a shadow sound or a harvest sample.
    static bool wantsSiblings(const PendingCapture& capture) { return !capture.shadowSound && !capture.harvest; }
    // A detection that clicked nothing and is filed under "Rejected" or "Blocked" is a candidate
    // for the spool, whose writes give way to the other captures' when room runs short; every
    // other capture (a clicked pop, a missed call) comes first.
    static CaptureSpool::Priority spoolPriority(const PendingCapture& capture);

    // What the pipeline is built with (the worker's choices when listening starts).
    struct Configuration {
        double inputSampleRate = outputSampleRate;
        std::optional<InputDevice> inputDevice;
        // The recordings folder; empty means the default clips root.
        std::filesystem::path clipsRoot;
        PopDetectorSettings popSettings = PopDetectorSettings::defaults();
        HissDetectorSettings hissSettings = HissDetectorSettings::defaults();
        bool nativeDetectionEnabled = true;
        bool hissDetectionEnabled = true;
        // Where the capture-saving queue runs: its own thread when empty (tests pass a manual
        // executor).
        std::shared_ptr<Executor> saveExecutor;
        // Replaces the save job of one complete capture on the capture-saving queue (tests);
        // empty means the pipeline's own `save`.
        std::function<void(PendingCapture)> save;
        NamingServices naming = NamingServices::standard();
        SaveServices services = SaveServices::standard();
    };

    explicit PopAudioPipeline(Configuration configuration);
    PopAudioPipeline(const PopAudioPipeline&) = delete;
    PopAudioPipeline& operator=(const PopAudioPipeline&) = delete;

    // Takes one block at `inputSampleRate` and the uptime just after its last sample (nothing
    // when the block has no time). Results leave through the callbacks, the save queue and the
    // spool. A block that resamples to nothing changes nothing but `processingCapturedAt`.
    void process(std::span<const float> inputSamples, std::optional<double> capturedAt);

    // The rolling-buffer audio between two uptimes, or nothing when the buffer cannot supply
    // exactly that span (unknown or non-contiguous times, an empty or reversed span, a span
    // beyond the buffer).
    std::optional<std::vector<float>> history(double from, double to) const;

    // The capture archive of `capture` with this pipeline's microphone, as compact JSON.
    // Fails when a figure is not finite.
    std::expected<std::string, json::WriteError> archive(const PendingCapture& capture) const;
    // Writes the capture's present state to the spool under its `spoolID` (replacing an earlier
    // record of it). Harvest samples are never spooled. Never fails to its caller: spool and
    // encoding failures stay with the spool's retry.
    void checkpoint(const PendingCapture& capture) const;
    // Checkpoints the capture, then queues its save on the capture-saving queue.
    void scheduleSave(PendingCapture capture);
    // Removes the optional figures JSON cannot hold (NaN, infinity): such a figure would fail
    // every checkpoint and the save, and lose the clip. Optional numbers go alone; a nested
    // record with one goes whole. Returns the keys removed; the first removal in the process is
    // logged. Called when a capture is made (and again before a save is scheduled).
    static std::vector<std::string> dropNonFiniteFigures(PendingCapture& capture);

    // --- held sounds and call sequences (worker queue) ---

    // Ends every held capture of `sound` that has no hold ID: it records at most 0.3 s more.
    void endHeld(const std::string& sound);
    // Ends the held captures of hold `id`, whose release lies `lookback` seconds back in the
    // audio processed so far (clamped to 0 ... 8 s; a non-finite lookback changes nothing): a
    // capture records up to 0.3 s past the release, or, when that point has already passed, is
    // cut there (never before its trigger) and saved at once.
    void endHeld(const Uuid& id, double lookback);
    // The sequence of these calls did not complete: each call's capture is saved by itself
    // (those still recording once complete, those held now).
    void releaseSequenceCaptures(const std::string& sound, std::span<const double> triggerUptimes);
    // Saves by itself every held sequence capture whose last sample lies more than 7 s of audio
    // behind the running count.
    void expireSequenceHolds();
    // Files each waiting sequence none of whose calls is still recording: its held captures
    // become one merged clip (a filing without any is dropped without a clip).
    void fileReadySequences();
    // The one clip of a sequence: the captures' audio over the rolling buffer's, widened to
    // cover every event, with one call record per event and call; it keeps the first capture's
    // spool identifier and supersedes the others', and completes every capture's callback with
    // its position in the sequence. `captures` must not be empty and each has a trigger uptime.
    // An event or call time that is not a finite number is skipped; the window never reaches
    // before the rolling buffer or past the audio received, whatever the filing's times.
    PendingCapture mergeSequence(std::vector<PendingCapture> captures, const SequenceFiling& filing);

    // The harvest overlap rule: a harvest sample with a trigger overlaps when a recent clip
    // span starts before its end + 0.45 s and ends after its trigger − 0.35 s.
    bool overlapsClip(const PendingCapture& capture) const;
    // The captures that do not overlap, in order; the others end with no clip (their
    // completion called with nothing).
    std::vector<PendingCapture> dropOverlapping(std::vector<PendingCapture> captures) const;

    const std::filesystem::path& clipsRoot() const { return clipsRoot_; }
    double inputSampleRate() const { return inputSampleRate_; }
    const std::optional<InputDevice>& inputDevice() const { return inputDevice_; }
    SerialQueue& saveQueue() { return *saveQueue_; }

    // --- state, owned by the worker queue ---
    std::function<void(const PopDetection&)> onDetection;
    std::optional<double> processingCapturedAt;
    std::function<void(const HissDetectorFrame&)> onHissFrame;
    std::function<void(const SavedPop&)> onSaved;  // every saved clip except shadow-sound clips
    KorvathPopDetector detector;
    KorvathHissDetector hissDetector;

    struct ClipSpan {
        double start = 0;
        double end = 0;
    };

    RollingAudio rollingSamples{rollingCapacity};  // the newest 8.35 s, oldest first
    std::optional<double> rollingEndUptime;        // just after the buffer's last sample
    std::optional<double> rollingContiguousSince;  // the buffer is gap-free from here
    std::vector<PendingCapture> pendingCaptures;   // still collecting audio, oldest first
    std::int64_t totalSamples = 0;                 // running number of the next 44.1 kHz sample
    std::vector<PendingCapture> sequenceHeld;      // complete, waiting for a sequence decision
    std::vector<SequenceFiling> sequenceFilings;   // sequences waiting to be filed, in arrival order
    std::vector<PendingCapture> waitingCaptures;   // complete, `savesAfterUptime` still ahead
    std::vector<ClipSpan> recentClipSpans;         // for the harvest overlap rule
    bool nativeDetectionEnabled = true;
    bool hissDetectionEnabled = true;
    std::int64_t lastPublishedHissFrameIndex = 0;

    // --- pairing with the native result, prepared missed-call captures, finishing ---

    // The newest native results handed over for pairing, oldest first; the last 16 are kept.
    static constexpr std::size_t pairedTriggerLimit = 16;
    struct PairedTrigger {
        PopEventSource source = PopEventSource::native;
        double at = 0;  // the trigger uptime, compared exactly
        PairedRoviroInfo roviro;
    };
    std::vector<PairedTrigger> pairedTriggers;

    // A missed-call capture cut at the key press, saved only when the press is committed.
    struct PreparedCapture {
        PendingCapture capture;
        double expires = 0;  // uptime; the entry is void once it is not later than now
        double seconds = 0;  // audio kept after the trigger: the time from trigger to press
    };
    std::map<Uuid, PreparedCapture> preparedCaptures;

    // Remembers the native result for a trigger, attaches it to the pending captures of that
    // source and exact trigger uptime (shadow-sound captures excepted) and saves the waiting
    // captures it releases, in order.
    void pairCapture(PopEventSource source, double triggerUptime, const PairedRoviroInfo& roviro);
    // Answers how a commit ended: the saved clip (nullptr when nothing was saved), the key-press
    // date and the seconds of the entry.
    using CommitDone = std::function<void(const SavedPop* saved, Date pressedAt, double seconds)>;
    // Says that a commit's save is held for a passing cause: the cause's name ("disk-full", ...)
    // and the full clip the save will write (empty when not chosen yet).
    using CommitHeld = std::function<void(const std::string& reason, const std::filesystem::path& clip)>;
    // Forgets expired entries, then saves the entry `id`; `done` runs on the save queue once the
    // clip is saved, or at once with (nullptr, the present date, 0) when there is no such entry.
    // `held` runs at most once, on the save queue, before `done`, when the save is held.
    void commitPreparedCapture(const Uuid& id, CommitDone done, CommitHeld held, const Clock& clock);
    // Keeps the entries whose expiry lies after `now`.
    void expirePreparedCaptures(double now);
    // Ends the pipeline: forgets prepared captures and saves every other capture in it at once
    // (pending ones completed with silence, waiting ones after the harvest overlap rule, held
    // ones alone), and tries the saves held for a passing cause once more. With
    // `waitForWrites`, returns only after every save queued so far has run; must then not be
    // called on the save queue.
    void finish(bool waitForWrites);

    // --- saves held for a passing cause (capture-saving queue) ---
    // A save that fails for a cause that goes away by itself (see CaptureSaveHolds) is held
    // with its callbacks and tried again, oldest first, `firstRetrySeconds` later, then after
    // twice as long each time up to `maximumRetrySeconds`, on the save queue's clock; a save
    // that succeeds meanwhile tries the held ones at once. Each try first lets the capture spool
    // run its waiting writes, so a held capture is on disk as soon as the disk takes it: the
    // longest wait is a few seconds, since a held capture is lost to a crash until then.
    // Captures still held when the pipeline ends stay in the spool for the next launch.
    static constexpr double firstRetrySeconds = 2;
    static constexpr double maximumRetrySeconds = 4;

private:
    void appendPostTriggerSamples(std::span<const float> samples, std::optional<double> capturedAt);
    // The save job on the capture-saving queue: save, log a failure or hold the capture, call
    // the callbacks.
    void runSaveJob(PendingCapture capture);
    enum class SaveOutcome { saved, held, failed };
    // One try of a save job; a capture failing for a passing cause joins `heldSaves_`.
    SaveOutcome attemptSave(PendingCapture capture);
    // Tries the held captures in order, stopping at the first that is held again; then
    // schedules the next try or reports that nothing waits any more.
    void retryHeldSaves();
    // The next try, `retryDelaySeconds_` from now; the wait after it doubles up to the maximum.
    void scheduleRetry();
    // Tells CaptureSaveHolds how many captures wait, and for what.
    void reportHolds() const;

    const std::filesystem::path clipsRoot_;
    const double inputSampleRate_;
    const std::optional<InputDevice> inputDevice_;
    std::function<void(PendingCapture)> save_;
    SaveContext saveContext_;
    LinearResampler resampler_;
    // Owned by the capture-saving queue: declared before it, so they outlive its work.
    std::vector<PendingCapture> heldSaves_;              // oldest first
    std::optional<CaptureSaveHolds::Hold> heldCause_;    // what the held saves wait for
    std::optional<DelayedWorkId> retryWork_;             // the next try, when scheduled
    double retryDelaySeconds_ = firstRetrySeconds;       // the wait before the next try
    std::unique_ptr<SerialQueue> saveQueue_;
};

}  // namespace burlix
