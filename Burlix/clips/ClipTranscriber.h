#pragma once
// ClipTranscriber: gives every saved clip a transcript and the names of the sounds in it, writes
// both into the clip's sidecar, tags clips in which words were heard "Speech" (colour 7) and
// refreshes the clip's file comment; the sidecar store then re-syncs the clip's embedded metadata.
// The transcript comes from the on-device engine (`LocalTranscription`) when `transcriptionModel`
// is "apple-speech" or "apple-dictation", else from that OpenAI model (the key from
// OPENAI_API_KEY, else the key file). Besides, it names warehouse clips and speech samples and
// publishes samples left waiting in ".pending" (ClipTranscriberWarehouse.cpp), and keeps the
// OpenAI side (ClipTranscriberOpenAI.cpp).
//
// One process-wide instance, `shared()`; tests make their own with their own services. Threads:
// `transcribe` and `nameSounds` return at once and work on the serial queues `queue` and
// `warehouseQueue` (utility); `backfill` and `checkSpeechSamples` block their caller; the key
// cache lives on `queue` only; the claim set is guarded by `claimsMutex_`.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "BurlixCore/telemetry/CPULedger.h"
#include "Burlix/clips/ClipBackfill.h"
#include "Burlix/clips/PopAudioPipeline.h"
#include "Burlix/clips/TranscriptionChoices.h"
#include "BurlixCore/clips/AppleSounds.h"
#include "BurlixCore/clips/ClipSounds.h"
#include "Platform/Clock.h"
#include "Platform/Dispatch.h"
#include "Platform/Json.h"

namespace burlix {

class PersistenceJournal;
class UserDefaults;

class ClipTranscriber {
public:
    using TranscribeCounts = ClipBackfill::TranscribeCounts;
    using SpeechSampleCounts = ClipBackfill::SpeechSampleCounts;
    using Model = TranscriptionChoices::Model;

    // What the transcriber reaches outside itself. `standard()` is the program's; tests pass their
    // own. Every member must be set.
    struct Services {
        UserDefaults* defaults = nullptr;
        std::function<std::filesystem::path()> clipRoot;
        // The folder of the key file "openai-api-key".
        std::filesystem::path keyFolder;
        // OPENAI_API_KEY as the environment holds it (absent when unset).
        std::function<std::optional<std::string>()> environmentKey;
        // The on-device transcription (`LocalTranscription::transcribe`).
        std::function<std::optional<std::string>(const std::filesystem::path&, std::string_view id,
                                                 std::optional<CPULedger::Bucket>)>
            localTranscribe;
        AppleSounds::SoundClassifier* classifier = nullptr;
        // The journal that tag changes go through (none: written directly).
        PersistenceJournal* journal = nullptr;
        // Queues a clip's file comment (`ClipComments::write`).
        std::function<void(std::string text, std::filesystem::path audio, std::filesystem::path sidecar)> writeComment;
        // Measures HTTP time-outs.
        const Clock* clock = nullptr;

        static Services standard();
    };

    explicit ClipTranscriber(Services services);
    ~ClipTranscriber();
    ClipTranscriber(const ClipTranscriber&) = delete;
    ClipTranscriber& operator=(const ClipTranscriber&) = delete;

    // The program's transcriber, made on first use with `Services::standard()`.
    static ClipTranscriber& shared();

    // --- settings, read at every use ---
    static constexpr std::string_view keyService = "openai-api-key";
    static constexpr std::string_view defaultOpenAIBaseURL = "https://api.openai.com";
    // `transcribeClips`: true unless stored false.
    bool isEnabled() const;
    // `transcriptionModel`: "gpt-transcribe" unless another string is stored.
    std::string model() const;
    static bool isOnDevice(std::string_view model);
    static const std::vector<std::string>& legacyDropoutFolderNames();
    // "Blocked", then (unless `transcribeSpeechDropout`) "Speech Dropouts", "Flicker", "Speech Flicker".
    std::vector<std::string> privateFolderNames() const;
    // `openAIBaseURL` when it is https, or http on a loopback address; else the OpenAI API's own.
    std::string openAIBaseURL() const;

    // --- saved clips ---
    // Names the sounds of a saved clip and (settings allowing) transcribes it, on `queue`.
    // Protected clips and clips outside the clip root are ignored altogether. Returns at once.
    void transcribe(const SavedPop& pop);
    // The maintenance job "transcribe": every clip below the clip root whose sidecar lacks
    // "transcript", 2 (on-device) or 6 (OpenAI) at a time. Blocks. `progress(done, listed)` may
    // come from several threads. Nil when an OpenAI model is chosen and no key exists.
    std::optional<TranscribeCounts> backfill(const ClipBackfill::Progress& progress, const ClipBackfill::ShouldStop& shouldStop);

    // --- warehouse clips and speech samples ---
    // Names a saved warehouse clip's sounds and transcribes it on the device, on `warehouseQueue`;
    // a speech sample in which the classifier hears speech is deleted (and counted in
    // `Harvest::droppedAsSpeech`), another is published out of ".pending" first. Returns at once.
    void nameSounds(const SavedPop& pop, bool speechSample);
    // Publishes every sample still waiting in any ".pending" folder of the warehouse, unnamed.
    static void publishStalePending(const std::filesystem::path& clips);
    // The maintenance job "checkSpeechSamples". Blocks.
    SpeechSampleCounts checkSpeechSamples(const std::filesystem::path& clips, const ClipBackfill::Progress& progress,
                                          const ClipBackfill::ShouldStop& shouldStop);

    // --- the OpenAI key and models ---
    // Stores the trimmed key in the key file (a blank key removes it), clears
    // `openAIKeychainDeclined`, and updates the cache on `queue`. Any thread.
    void setKey(const std::string& key);
    // Whether OPENAI_API_KEY or the key file holds a key (the file's content is not checked).
    bool hasKey() const;
    // The key file: "openai-api-key" in the key folder.
    std::filesystem::path keyFile() const;
    // The OpenAI transcription models the key may use, newest first; nil without a key or on
    // any failure. Blocks; not on `queue`.
    std::optional<std::vector<Model>> availableModels();

    // Waits until the work queued so far on both queues has run (tests, quit).
    void waitUntilIdle();

    // --- the shared steps, public for the lone-call extension and tests ---
    // Transcribes one clip now with OpenAI (blocking): the trimmed text, or nil on any failure
    // (each logged once as "Transcription failed for clip-<digest>: <reason>").
    std::optional<std::string> request(const std::filesystem::path& audio, const std::string& key, const std::string& model);
    // Writes the results into the sidecar, then the "Speech" tag and the comment.
    void record(const std::optional<std::string>& transcript, const std::vector<ClipSounds::Sound>& sounds,
                const std::filesystem::path& audio, const std::filesystem::path& sidecar, const json::Value& extra);
    // Whether the clip has a readable sidecar without "transcript".
    static bool needsTranscript(const std::filesystem::path& clip);
    // Moves a clip waiting in ".pending" (and its sidecar) up into its real folder: its new path;
    // the path unchanged for a clip that is not waiting; nil on failure. Never replaces anything.
    static std::optional<std::filesystem::path> publishPending(const std::filesystem::path& clip);

private:
    void transcribeNow(const SavedPop& pop);
    void nameSoundsNow(const SavedPop& pop, bool speechSample);
    // The key: the cache, OPENAI_API_KEY, the key file. On `queue` only.
    std::optional<std::string> apiKeyOnQueue();
    std::optional<std::string> apiKey();
    bool claim(const std::filesystem::path& clip);
    void release(const std::filesystem::path& clip);
    bool insideClipRoot(const std::filesystem::path& clip) const;
    static std::vector<std::filesystem::path> speechSampleFolders(const std::filesystem::path& clips);

    Services services_;
    std::optional<std::string> cachedKey_;  // on queue_ only
    std::atomic<bool> toldNoKey_ = false;   // the "no key" line is written once per launch
    std::mutex claimsMutex_;
    std::set<std::filesystem::path> claimed_;  // guarded by claimsMutex_
    SerialQueue queue_;
    SerialQueue warehouseQueue_;
};

}  // namespace burlix
