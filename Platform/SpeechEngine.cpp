#include "Platform/SpeechEngine.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <map>
#include <string_view>
#include <system_error>

#include <pocketsphinx.h>
#include <sphinxbase/err.h>

namespace burlix {

namespace {

// Samples fed to the decoder at a time: 50 ms, fine enough for the speech detector to close an
// utterance promptly.
constexpr std::size_t speechChunkSamples = 800;
// How far before the detector's word an utterance's audio is taken to begin: 0.5 s.
constexpr std::size_t detectorDelaySamples = 8000;
// The normalised autocorrelation at which a frame counts as voiced.
constexpr double voicedCorrelation = 0.5;

void silenceSphinxLog() {
    static std::once_flag once;
    std::call_once(once, [] { err_set_logfp(nullptr); });
}

// The share of an utterance's loud 30 ms frames that are voiced (a clear pitch period between
// 2.5 and 12.5 ms, 400 to 80 Hz). Words are carried by vowels; a hiss or a pop has none, however
// sure the decoder is of the word it made of them.
double voicedFraction(std::span<const float> samples) {
    constexpr std::size_t frame = 480, shortestLag = 40, longestLag = 200;
    std::vector<double> energies;
    for (std::size_t start = 0; start + frame + longestLag <= samples.size(); start += frame) {
        double energy = 0;
        for (std::size_t index = 0; index < frame; ++index) energy += double(samples[start + index]) * samples[start + index];
        energies.push_back(energy);
    }
    if (energies.empty()) return 0;
    const double loudest = *std::max_element(energies.begin(), energies.end());
    if (loudest <= 0) return 0;
    int loud = 0, voiced = 0;
    for (std::size_t frameIndex = 0; frameIndex < energies.size(); ++frameIndex) {
        if (energies[frameIndex] < loudest * 0.01) continue;  // 20 dB below the loudest frame
        ++loud;
        const float* at = samples.data() + frameIndex * frame;
        double best = 0;
        for (std::size_t lag = shortestLag; lag <= longestLag; ++lag) {
            double product = 0, lagged = 0;
            for (std::size_t index = 0; index < frame; ++index) {
                product += double(at[index]) * at[index + lag];
                lagged += double(at[index + lag]) * at[index + lag];
            }
            if (lagged > 0) best = std::max(best, product / std::sqrt(energies[frameIndex] * lagged));
        }
        if (best >= voicedCorrelation) ++voiced;
    }
    return loud == 0 ? 0 : double(voiced) / loud;
}

std::int16_t toInt16(float sample) {
    const float scaled = std::round(std::clamp(sample, -1.0f, 1.0f) * 32767.0f);
    return static_cast<std::int16_t>(scaled);
}

}  // namespace

struct PocketsphinxEngine::Decoder {
    cmd_ln_t* config = nullptr;
    ps_decoder_t* decoder = nullptr;
};

void PocketsphinxEngine::DecoderDeleter::operator()(Decoder* handle) const {
    if (handle == nullptr) return;
    if (handle->decoder != nullptr) ps_free(handle->decoder);
    if (handle->config != nullptr) cmd_ln_free_r(handle->config);
    delete handle;
}

std::filesystem::path SpeechEngine::defaultModelFolder() { return "/usr/share/pocketsphinx/model/en-us"; }

std::shared_ptr<SpeechEngine> SpeechEngine::pocketsphinx(const std::filesystem::path& modelFolder) {
    const std::filesystem::path folder = modelFolder.empty() ? defaultModelFolder() : modelFolder;
    if (!PocketsphinxEngine::hasModel(folder)) return nullptr;
    static std::mutex enginesMutex;
    static std::map<std::filesystem::path, std::shared_ptr<SpeechEngine>> engines;
    std::lock_guard lock(enginesMutex);
    auto& engine = engines[folder];
    if (!engine) engine = std::make_shared<PocketsphinxEngine>(folder);
    return engine;
}

bool PocketsphinxEngine::hasModel(const std::filesystem::path& modelFolder) {
    std::error_code error;
    return std::filesystem::is_regular_file(modelFolder / "en-us" / "mdef", error) &&
           std::filesystem::is_regular_file(modelFolder / "en-us.lm.bin", error) &&
           std::filesystem::is_regular_file(modelFolder / "cmudict-en-us.dict", error);
}

PocketsphinxEngine::PocketsphinxEngine(std::filesystem::path modelFolder, const Clock& clock, bool reaper)
    : modelFolder_(std::move(modelFolder)), clock_(clock) {
    silenceSphinxLog();
    if (reaper) reaper_ = std::thread([this] { reap(); });
}

PocketsphinxEngine::~PocketsphinxEngine() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    changed_.notify_all();
    if (reaper_.joinable()) reaper_.join();
}

std::size_t PocketsphinxEngine::decoderCount() const {
    std::lock_guard lock(mutex_);
    return alive_;
}

void PocketsphinxEngine::freeIdleDecoders() {
    std::vector<DecoderHandle> freed;
    {
        std::lock_guard lock(mutex_);
        const double now = clock_.uptime();
        for (auto entry = idle_.begin(); entry != idle_.end();) {
            if (now - entry->second >= idleSeconds) {
                freed.push_back(std::move(entry->first));
                entry = idle_.erase(entry);
                --alive_;
            } else {
                ++entry;
            }
        }
    }
    if (!freed.empty()) changed_.notify_all();
    // The decoders are freed here, outside the lock.
}

void PocketsphinxEngine::reap() {
    std::unique_lock lock(mutex_);
    while (!stopping_) {
        if (idle_.empty()) {
            changed_.wait(lock);
            continue;
        }
        double oldest = idle_.front().second;
        for (const auto& entry : idle_) oldest = std::min(oldest, entry.second);
        const double wait = std::max(0.0, oldest + idleSeconds - clock_.uptime());
        if (wait > 0) {
            changed_.wait_for(lock, std::chrono::duration<double>(wait));
            continue;
        }
        lock.unlock();
        freeIdleDecoders();
        lock.lock();
    }
}

std::expected<PocketsphinxEngine::DecoderHandle, SpeechEngine::Error> PocketsphinxEngine::acquire() {
    {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return !idle_.empty() || alive_ < maximumDecoders; });
        if (!idle_.empty()) {
            DecoderHandle decoder = std::move(idle_.back().first);
            idle_.pop_back();
            return decoder;
        }
        ++alive_;
    }
    // A new decoder is made outside the lock: loading the model takes a second or more.
    auto made = [&]() -> std::expected<DecoderHandle, Error> {
        if (!hasModel(modelFolder_)) return std::unexpected(Error::noModel);
        DecoderHandle decoder(new Decoder);
        const std::string hmm = (modelFolder_ / "en-us").string();
        const std::string lm = (modelFolder_ / "en-us.lm.bin").string();
        const std::string dict = (modelFolder_ / "cmudict-en-us.dict").string();
        decoder->config = cmd_ln_init(nullptr, ps_args(), TRUE, "-hmm", hmm.c_str(), "-lm", lm.c_str(), "-dict",
                                      dict.c_str(), "-samprate", "16000", nullptr);
        if (decoder->config == nullptr) return std::unexpected(Error::decoderFailed);
        decoder->decoder = ps_init(decoder->config);
        if (decoder->decoder == nullptr) return std::unexpected(Error::decoderFailed);
        return decoder;
    }();
    if (!made) {
        {
            std::lock_guard lock(mutex_);
            --alive_;
        }
        changed_.notify_all();
    }
    return made;
}

void PocketsphinxEngine::release(DecoderHandle decoder) {
    {
        std::lock_guard lock(mutex_);
        idle_.emplace_back(std::move(decoder), clock_.uptime());
    }
    changed_.notify_all();
}

std::expected<void, SpeechEngine::Error> PocketsphinxEngine::analyse(std::span<const float> samples, Preset,
                                                                     const std::function<void(const Result&)>& deliver) {
    auto acquired = acquire();
    if (!acquired) return std::unexpected(acquired.error());
    DecoderHandle handle = std::move(*acquired);
    ps_decoder_t* decoder = handle->decoder;

    // The partial results of the open utterance wait for its end: an utterance the decoder
    // doubts is dropped whole, its partial texts with it.
    std::vector<Result> pending;
    auto closeUtterance = [&](std::size_t from, std::size_t until) {
        ps_end_utt(decoder);
        std::int32_t score = 0;
        const char* hypothesis = ps_get_hyp(decoder, &score);
        std::string text = hypothesis != nullptr ? hypothesis : "";
        if (!text.empty() && voicedFraction(samples.subspan(from, until - from)) < voicedFloor) {
            text.clear();
            pending.clear();
        }
        for (const Result& partial : pending) deliver(partial);
        pending.clear();
        deliver(Result{std::move(text), true});
    };

    std::vector<std::int16_t> chunk;
    chunk.reserve(speechChunkSamples);
    bool failed = ps_start_utt(decoder) < 0;
    bool inUtterance = false;
    std::size_t utteranceStart = 0;
    std::size_t sinceLastPartial = 0;
    const auto partialSamples = static_cast<std::size_t>(partialIntervalSeconds * sampleRate);
    for (std::size_t start = 0; !failed && start < samples.size(); start += speechChunkSamples) {
        const std::size_t count = std::min(speechChunkSamples, samples.size() - start);
        chunk.clear();
        for (std::size_t index = 0; index < count; ++index) chunk.push_back(toInt16(samples[start + index]));
        if (ps_process_raw(decoder, chunk.data(), chunk.size(), FALSE, FALSE) < 0) {
            failed = true;
            break;
        }
        const bool speaking = ps_get_in_speech(decoder) != 0;
        if (speaking && !inUtterance) {
            inUtterance = true;
            sinceLastPartial = 0;
            // The detector speaks up a little after the speech began.
            utteranceStart = start > detectorDelaySamples ? start - detectorDelaySamples : 0;
        }
        if (!inUtterance) continue;
        if (!speaking) {
            closeUtterance(utteranceStart, start + count);
            inUtterance = false;
            failed = ps_start_utt(decoder) < 0;
            continue;
        }
        sinceLastPartial += count;
        if (sinceLastPartial >= partialSamples) {
            sinceLastPartial = 0;
            std::int32_t score = 0;
            const char* hypothesis = ps_get_hyp(decoder, &score);
            if (hypothesis != nullptr && *hypothesis != '\0') pending.push_back(Result{hypothesis, false});
        }
    }
    if (!failed) {
        if (inUtterance) {
            closeUtterance(utteranceStart, samples.size());
        } else {
            ps_end_utt(decoder);
        }
    }
    if (failed) {
        // A decoder that refused audio may be stuck inside an utterance: it is not used again.
        handle.reset();
        {
            std::lock_guard lock(mutex_);
            --alive_;
        }
        changed_.notify_all();
        return std::unexpected(Error::decoderFailed);
    }
    release(std::move(handle));
    return {};
}

}  // namespace burlix
