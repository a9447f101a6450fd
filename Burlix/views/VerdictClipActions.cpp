// A play press goes: stop whatever sounds or waits, find the clip in the background, and back on
// the main actor start it only when no newer press came meanwhile. The hold on the playback guard
// is taken just before the player starts and released by every end of playback.
#include "Burlix/views/VerdictClipActions.h"

#include <utility>

#include "BurlixCore/telemetry/CPULedgerPublications.h"
#include "Burlix/persistence/PersistenceFlush.h"
#include "Burlix/audio/PlaybackGuard.h"
#include "Burlix/views/VerdictsModel.h"
#include "Platform/Dispatch.h"
#include "Platform/Files.h"

namespace burlix {

namespace {

namespace fs = std::filesystem;

// What a resolution found: the clip, and a player for it when one was asked for.
struct Found {
    std::optional<fs::path> url;
    std::shared_ptr<ClipPlayback> player;
};

VerdictClipActions::Services withDefaults(VerdictClipActions::Services services) {
    if (!services.resolve) services.resolve = &VerdictsModel::clipLocation;
    if (!services.exists) {
        services.exists = [](const fs::path& url) {
            std::error_code error;
            return fs::exists(url, error);
        };
    }
    if (!services.prepare) {
        services.prepare = [](const fs::path& url) -> std::shared_ptr<ClipPlayback> { return ClipPlayer::make(url); };
    }
    if (!services.show) services.show = [](const fs::path& url) { revealInFileManager(url); };
    if (!services.hold) services.hold = [](double duration) { return PlaybackGuard::beginOwnPlayback(duration); };
    if (!services.release) services.release = [](const Uuid& id) { PlaybackGuard::endOwnPlayback(id); };
    if (!services.scheduleCheck) {
        services.scheduleCheck = [](std::function<void()> action) -> std::function<void()> {
            auto timer = std::make_shared<Timer>(MainActor::executor(), VerdictClipActions::checkInterval,
                                                 VerdictClipActions::checkInterval, std::move(action));
            return [timer] { timer->cancel(); };
        };
    }
    return services;
}

}  // namespace

std::shared_ptr<VerdictClipActions> VerdictClipActions::make() { return make(Services{}); }

std::shared_ptr<VerdictClipActions> VerdictClipActions::make(Services services, PublicationCounters* counters) {
    return std::shared_ptr<VerdictClipActions>(new VerdictClipActions(
        withDefaults(std::move(services)), counters != nullptr ? *counters : CPULedgerPublications::shared()));
}

VerdictClipActions::VerdictClipActions(Services services, PublicationCounters& counters)
    : playing(std::nullopt, "VerdictClipActions.playing", counters),
      pending(std::nullopt, "VerdictClipActions.pending", counters),
      services_(std::move(services)) {}

VerdictClipActions::~VerdictClipActions() {
    // Nothing is published any more; only what would outlive the object ends.
    if (cancelPlaybackCheck_) cancelPlaybackCheck_();
    if (player_) player_->stop();
    if (playbackHold_) services_.release(*playbackHold_);
}

void VerdictClipActions::play(const VerdictRecord& record) {
    const std::string id = record.id();
    // The button of a sounding row stops it; the one of a waiting row cancels its request.
    if (*playing == id) return stop();
    const bool wasPending = *pending == id;
    stop();
    if (wasPending) return;
    pending.set(id);
    perform(record, true);
}

void VerdictClipActions::reveal(const VerdictRecord& record) {
    request_ = Uuid::random();
    pending.set(std::nullopt);
    perform(record, false);
}

void VerdictClipActions::stop() {
    request_ = Uuid::random();
    pending.set(std::nullopt);
    stopPlayback();
}

void VerdictClipActions::stopPlayback() {
    playback_ = Uuid::random();
    if (cancelPlaybackCheck_) {
        auto cancel = std::move(cancelPlaybackCheck_);
        cancelPlaybackCheck_ = nullptr;
        cancel();
    }
    if (player_) {
        auto player = std::move(player_);
        player_ = nullptr;
        player->stop();
    }
    if (playbackHold_) {
        const Uuid hold = *playbackHold_;
        playbackHold_.reset();
        services_.release(hold);
    }
    playing.set(std::nullopt);
}

void VerdictClipActions::perform(const VerdictRecord& record, bool wantsPlayer) {
    const std::string id = record.id();
    const Uuid token = request_;
    std::optional<fs::path> cached;
    if (auto found = clips.find(id); found != clips.end()) cached = found->second;
    std::weak_ptr<VerdictClipActions> weak = weak_from_this();
    PersistenceFlush::background<Found>(
        [record, cached, wantsPlayer, resolve = services_.resolve, exists = services_.exists,
         prepare = services_.prepare]() -> Found {
            std::optional<fs::path> url = cached && exists(*cached) ? cached : resolve(record);
            if (!url || !exists(*url)) return {};
            return {url, wantsPlayer ? prepare(*url) : nullptr};
        },
        [weak, token, id, wantsPlayer](Found found) {
            auto self = weak.lock();
            // A newer request retired this one: its player never starts and takes no hold.
            if (!self || self->request_ != token) return;
            self->pending.set(std::nullopt);
            if (found.url) {
                self->clips[id] = *found.url;
            } else {
                self->clips.erase(id);
                return;
            }
            if (!wantsPlayer) return self->services_.show(*found.url);
            if (!found.player) return;
            self->playbackHold_ = self->services_.hold(found.player->duration());
            self->player_ = found.player;
            if (!self->player_->play()) return self->stopPlayback();
            self->playing.set(id);
            const Uuid playback = Uuid::random();
            self->playback_ = playback;
            self->cancelPlaybackCheck_ = self->services_.scheduleCheck([weak, playback] {
                auto actions = weak.lock();
                if (!actions || actions->playback_ != playback) return;
                if (actions->player_ && !actions->player_->isPlaying()) actions->stopPlayback();
            });
        });
}

}  // namespace burlix
