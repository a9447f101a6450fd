#pragma once
// SpeechEngine: on-device speech transcription. Turns 16 kHz mono samples into a stream of
// results, each a text with a flag telling whether it is final, the way the system's speech
// engines report them: utterances are found where the decoder says speech starts and stops,
// every utterance ends with one final result, and while an utterance is open a partial result is
// given every 0.5 s of audio.
//
// Backed by pocketsphinx with its packaged US-English model (pocketsphinx-en-us). Nothing is
// ever downloaded: without the model, `pocketsphinx()` gives no engine. The library's own log is
// switched off (it would write pages per decoder to standard error).
//
// A decoder holds about 55 MB, so the engine keeps at most two; a third caller waits for one.
// A decoder that has been idle for 60 s is freed. An utterance with too little voiced sound (under
// `voicedFloor` of its loud frames) is dropped: a hiss or a pop must not become a word, and the
// decoder's own word posteriors cannot tell (it is surer of the one word it makes of a hiss
// than of synthetic speech). Any thread; every member takes the pool's lock only briefly.
#include <condition_variable>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "Platform/Clock.h"

namespace burlix {

class SpeechEngine {
public:
    struct Result {
        std::string text;
        bool isFinal = false;
        friend bool operator==(const Result&, const Result&) = default;
    };
    // The two presets the callers choose between; both decode the same way here, and the choice
    // only names the engine.
    enum class Preset { transcription, progressiveShortDictation };
    enum class Error {
        noModel,        // the model's files are missing
        decoderFailed,  // the decoder could not be made or refused the audio
    };

    virtual ~SpeechEngine() = default;
    // Decodes `samples` (16 kHz mono, −1 … 1) and hands every result to `deliver`, in order,
    // before it returns. Blocks the calling thread for the whole decoding.
    virtual std::expected<void, Error> analyse(std::span<const float> samples, Preset preset,
                                               const std::function<void(const Result&)>& deliver) = 0;

    static constexpr int sampleRate = 16000;
    // Seconds of audio between two partial results of one utterance.
    static constexpr double partialIntervalSeconds = 0.5;
    // Seconds after which an idle decoder is freed.
    static constexpr double idleSeconds = 60;
    // Decoders kept at most.
    static constexpr std::size_t maximumDecoders = 2;
    // Below this share of voiced frames (0 … 1) an utterance is taken for noise.
    static constexpr double voicedFloor = 0.2;

    // The packaged model's folder ("/usr/share/pocketsphinx/model/en-us").
    static std::filesystem::path defaultModelFolder();
    // The process's engine on `modelFolder` (the packaged model when empty); nullptr when the
    // model's files are not there. Made on first use for each folder.
    static std::shared_ptr<SpeechEngine> pocketsphinx(const std::filesystem::path& modelFolder = {});
};

// The pocketsphinx engine itself, public so that tests can watch its decoder pool with a fake
// clock. Not copyable; destroying it frees every decoder (none may be in use).
class PocketsphinxEngine final : public SpeechEngine {
public:
    // `modelFolder` holds "en-us/" (the acoustic model), "en-us.lm.bin" and
    // "cmudict-en-us.dict". With `reaper`, a thread of its own frees idle decoders; without,
    // only `freeIdleDecoders` does.
    PocketsphinxEngine(std::filesystem::path modelFolder, const Clock& clock = Clock::system(), bool reaper = true);
    ~PocketsphinxEngine() override;
    PocketsphinxEngine(const PocketsphinxEngine&) = delete;
    PocketsphinxEngine& operator=(const PocketsphinxEngine&) = delete;

    // Whether the model's files are all there.
    static bool hasModel(const std::filesystem::path& modelFolder);

    std::expected<void, Error> analyse(std::span<const float> samples, Preset preset,
                                       const std::function<void(const Result&)>& deliver) override;

    // Decoders alive (idle or in use).
    std::size_t decoderCount() const;
    // Frees the decoders idle for `idleSeconds` or longer by the clock's uptime.
    void freeIdleDecoders();

private:
    struct Decoder;
    struct DecoderDeleter {
        void operator()(Decoder* decoder) const;
    };
    using DecoderHandle = std::unique_ptr<Decoder, DecoderDeleter>;

    std::expected<DecoderHandle, Error> acquire();
    void release(DecoderHandle decoder);
    void reap();

    const std::filesystem::path modelFolder_;
    const Clock& clock_;

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::pair<DecoderHandle, double>> idle_;  // with the uptime each fell idle; guarded by mutex_
    std::size_t alive_ = 0;                               // guarded by mutex_
    bool stopping_ = false;                               // guarded by mutex_
    std::thread reaper_;
};

}  // namespace burlix
