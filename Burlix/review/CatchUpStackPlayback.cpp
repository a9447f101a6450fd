// The front card's clip: found by sound and detection time (the clip index at once, the clip
// folder when the card is old or the index keeps failing), played through the stack's player
// while the playback guard holds the recognisers off it, and drawn as a waveform. Every answer
// that comes back later is checked against `playRequest_` or the front card before it is used,
// so a card that moved on never plays or draws an older card's clip.
#include <algorithm>
#include <cmath>
#include <vector>

#include "Burlix/persistence/PersistenceFlush.h"
#include "Burlix/review/CatchUpStack.h"
#include "Burlix/review/FalsePositiveLog.h"
#include "Burlix/audio/PlaybackGuard.h"
#include "Platform/Audio.h"
#include "Platform/AudioFile.h"

namespace burlix {

namespace {

constexpr double progressSeconds = 1.0 / 30;
constexpr int waveformBuckets = 64;
constexpr int lastWaveformAttempt = 5;
constexpr double waveformRetrySeconds = 1.0;
constexpr double scanAtOnceAge = 30;       // seconds: an older card searches the folder at once
constexpr double autoplayDelay = 0.12;     // seconds after a card rises
constexpr double unreadableClipSeconds = 0.8;
constexpr double triggerSeconds = 0.35;    // where a clip's detection lies
constexpr double shortestClipSeconds = 0.36;
constexpr std::size_t peakBlockFrames = 8192;

bool sameFront(const std::vector<CatchUpStack::Item>& items, const CatchUpStack::Item& item) {
    return !items.empty() && items.front().detectedAt == item.detectedAt;
}

}  // namespace

PlaybackHooks PlaybackHooks::standard() {
    PlaybackHooks hooks;
    hooks.preparePlayback = [](const std::filesystem::path& clip) -> PlaybackHooks::Prepared {
        // A clip the program does not read is refused first: the card says so, sound server or not.
        auto player = ClipPlayer::open(clip);
        if (!player) return std::unexpected(ClipPlayer::refusal(player.error()).value_or(""));
        // Where no sound server answers nothing could be heard: no player, so no hold either.
        if (!audio::OutputHardware::system().outputDevices()) return std::unexpected(std::string());
        return std::unique_ptr<ClipPlayback>(std::move(*player));
    };
    hooks.holdPlayback = [](double duration) { return PlaybackGuard::beginOwnPlayback(duration); };
    hooks.releasePlayback = [](const Uuid& hold) { PlaybackGuard::endOwnPlayback(hold); };
    return hooks;
}

// --- finding the clip --------------------------------------------------------------------------

void CatchUpStack::resolveClip(const Item& item, bool scan, std::function<void(std::optional<std::filesystem::path>)> completion) {
    const std::filesystem::path clips = FalsePositiveLog::journalClips();
    if (FalsePositiveLog::indexLookup) {
        if (auto found = FalsePositiveLog::indexLookup(item.sound, item.detectedAt, clips, std::nullopt)) return completion(found);
    }
    if (!scan) return completion(std::nullopt);
    FalsePositiveLog::ClipQuery query;
    query.sound = item.sound;
    query.detectedAt = item.detectedAt;
    query.clips = clips;
    PersistenceFlush::background<std::optional<std::filesystem::path>>(
        [query] { return FalsePositiveLog::findClip(query); },
        [completion = std::move(completion)](std::optional<std::filesystem::path> found) { completion(std::move(found)); });
}

// --- playing -----------------------------------------------------------------------------------

bool CatchUpStack::isPlaying() const { return player_ != nullptr && player_->isPlaying(); }

void CatchUpStack::togglePlay(const Item& front) {
    if (isPlaying()) {
        autoplay_ = false;
        if (panel_ != nullptr) panel_->setAutoplay(false);
        return stopPlaying();
    }
    // Autoplay follows the press even when no clip turns up: the next card may have one.
    autoplay_ = true;
    if (panel_ != nullptr) panel_->setAutoplay(true);
    const std::uint64_t request = ++playRequest_;
    std::weak_ptr<CatchUpStack> weak = weak_from_this();
    resolveClip(front, true, [weak, request, front](std::optional<std::filesystem::path> clip) {
        if (auto stack = weak.lock()) stack->startPlaying(request, front, std::move(clip));
    });
}

void CatchUpStack::startPlaying(std::uint64_t request, const Item& item, std::optional<std::filesystem::path> clip) {
    if (request != playRequest_ || !sameFront(items_, item)) return;
    play(clip);
}

void CatchUpStack::play(const std::optional<std::filesystem::path>& clip) {
    if (!clip || !hooks_.preparePlayback) return;
    PlaybackHooks::Prepared prepared = hooks_.preparePlayback(*clip);
    if (!prepared || !*prepared) {
        // A clip the program does not read is said on the card instead of played.
        if (!prepared && !prepared.error().empty() && panel_ != nullptr && panel_->hasCard()) {
            panel_->setPlaybackRefused(prepared.error());
        }
        return;
    }
    std::unique_ptr<ClipPlayback> player = std::move(*prepared);
    stopPlaying();
    player_ = std::move(player);
    // The guard holds before a sound comes out.
    if (hooks_.holdPlayback) playbackHold_ = hooks_.holdPlayback(player_->duration());
    if (!player_->play()) return stopPlaying();
    if (panel_ != nullptr) panel_->setPlaying(0.0);
    std::weak_ptr<CatchUpStack> weak = weak_from_this();
    playTimer_ = std::make_unique<Timer>(MainActor::executor(), progressSeconds, progressSeconds, [weak] {
        if (auto stack = weak.lock()) stack->tick();
    });
}

void CatchUpStack::tick() {
    if (!isPlaying()) return stopPlaying();
    if (panel_ != nullptr) panel_->setPlaying(player_->currentTime() / std::max(player_->duration(), 0.001));
}

void CatchUpStack::stopPlaying() {
    ++playRequest_;
    // Also from inside its own tick: the timer keeps its handler until that firing ends.
    playTimer_.reset();
    if (player_) {
        player_->stop();
        player_.reset();
    }
    if (playbackHold_) {
        const Uuid hold = *std::exchange(playbackHold_, std::nullopt);
        if (hooks_.releasePlayback) hooks_.releasePlayback(hold);
    }
    if (panel_ != nullptr && panel_->hasCard()) panel_->setPlaying(std::nullopt);
}

void CatchUpStack::autoplayAfterRise() {
    std::weak_ptr<CatchUpStack> weak = weak_from_this();
    const Item shown = items_.front();
    MainActor::asyncAfter(autoplayDelay, [weak, shown] {
        auto stack = weak.lock();
        if (!stack || !stack->autoplay_ || !sameFront(stack->items_, shown) || stack->player_) return;
        const std::uint64_t request = ++stack->playRequest_;
        stack->resolveClip(shown, true, [weak, request, shown](std::optional<std::filesystem::path> clip) {
            if (auto alive = weak.lock()) alive->startPlaying(request, shown, std::move(clip));
        });
    });
}

// --- the waveform ------------------------------------------------------------------------------

void CatchUpStack::loadWaveform(const Item& item, int attempt) {
    const double age = std::chrono::duration<double>(places_.clockOrSystem().now() - item.detectedAt).count();
    const bool scan = attempt >= lastWaveformAttempt || age > scanAtOnceAge;
    std::weak_ptr<CatchUpStack> weak = weak_from_this();
    resolveClip(item, scan, [weak, item, attempt](std::optional<std::filesystem::path> clip) {
        auto stack = weak.lock();
        if (!stack || !sameFront(stack->items_, item)) return;
        if (clip) return stack->drawWaveform(*clip, item);
        if (attempt >= lastWaveformAttempt) return;  // it may still come through the clip index
        MainActor::asyncAfter(waveformRetrySeconds, [weak, item, attempt] {
            auto alive = weak.lock();
            if (alive && sameFront(alive->items_, item)) alive->loadWaveform(item, attempt + 1);
        });
    });
}

void CatchUpStack::drawWaveform(const std::filesystem::path& clip, const Item& item) {
    waveformClip_ = clip;
    struct Drawn {
        std::vector<float> peaks;
        double seconds;
    };
    std::weak_ptr<CatchUpStack> weak = weak_from_this();
    PersistenceFlush::background<Drawn>([clip] { return Drawn{peaks(clip, waveformBuckets), clipSeconds(clip)}; },
                                        [weak, item](Drawn drawn) {
                                            auto stack = weak.lock();
                                            if (!stack || !sameFront(stack->items_, item)) return;
                                            if (stack->panel_ == nullptr || !stack->panel_->hasCard()) return;
                                            stack->panel_->setWaveform(std::move(drawn.peaks),
                                                                       triggerSeconds / std::max(shortestClipSeconds, drawn.seconds));
                                        });
}

void CatchUpStack::clipRecorded() {
    if (items_.empty() || panel_ == nullptr || !panel_->hasCard()) return;
    const Item front = items_.front();
    resolveClip(front, false, [this, front](std::optional<std::filesystem::path> clip) {
        // Answered at once (no scan): the stack is still here.
        if (clip && clip != waveformClip_) drawWaveform(*clip, front);
    });
}

std::vector<float> CatchUpStack::peaks(const std::filesystem::path& clip, int buckets) {
    if (buckets <= 0) return {};
    auto file = AudioFileBlocks::open(clip);
    if (!file || file->frames() <= 0) return {};
    const std::int64_t frames = file->frames();
    const std::int64_t width = std::max<std::int64_t>(1, frames / buckets);
    // Frames past buckets × width are never looked at.
    const std::int64_t wanted = std::min(frames, width * buckets);
    std::vector<float> values(std::size_t(buckets), 0.0f);
    std::vector<float> block(peakBlockFrames);
    std::int64_t frame = 0;
    while (frame < wanted) {
        const std::size_t ask = std::size_t(std::min<std::int64_t>(std::int64_t(block.size()), wanted - frame));
        auto got = file->readFirstChannel(std::span<float>(block.data(), ask));
        if (!got) return {};
        if (*got == 0) break;
        // A run of frames per bucket: one division per run instead of one per frame.
        for (std::size_t index = 0; index < *got;) {
            const std::int64_t bucket = frame / width;
            const auto run = std::size_t(std::min<std::int64_t>(std::int64_t(*got - index), (bucket + 1) * width - frame));
            float peak = values[std::size_t(bucket)];
            for (std::size_t at = index; at < index + run; ++at) peak = std::max(peak, std::fabs(block[at]));
            values[std::size_t(bucket)] = peak;
            index += run;
            frame += std::int64_t(run);
        }
    }
    const float largest = *std::max_element(values.begin(), values.end());
    if (largest > 0) {
        for (float& value : values) value /= largest;
    }
    return values;
}

double CatchUpStack::clipSeconds(const std::filesystem::path& clip) {
    auto file = AudioFileBlocks::open(clip);
    if (!file || file->sampleRate() <= 0) return unreadableClipSeconds;
    return double(file->frames()) / file->sampleRate();
}

}  // namespace burlix
