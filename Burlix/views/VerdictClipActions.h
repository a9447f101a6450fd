#pragma once
// VerdictClipActions: the play, stop and reveal buttons of the verdict list. For a record it finds
// the clip off the main thread, plays it while holding an own-playback interval on the playback
// guard (so the recognisers ignore what the speakers play), notices the end by polling 30 times a
// second, or reveals the clip in the file manager.
//
// Every outside effect goes through one of seven services, each with a default. Two tokens make
// late results harmless without cancelling anything: `request` for resolutions, `playback` for
// the end-of-playback check.
//
// Threads: the main actor (which must be installed), except `resolve`, `exists` and `prepare`,
// which run in the background and must be safe anywhere.
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "Burlix/review/ClipPlayback.h"
#include "Burlix/review/VerdictLog.h"
#include "Platform/Published.h"
#include "Platform/Uuid.h"

namespace burlix {

class VerdictClipActions : public std::enable_shared_from_this<VerdictClipActions> {
public:
    struct Services {
        std::function<std::optional<std::filesystem::path>(const VerdictRecord&)> resolve;
        std::function<bool(const std::filesystem::path&)> exists;
        std::function<std::shared_ptr<ClipPlayback>(const std::filesystem::path&)> prepare;
        std::function<void(const std::filesystem::path&)> show;
        std::function<Uuid(double duration)> hold;
        std::function<void(const Uuid&)> release;
        // Runs the action periodically on the main actor; returns what cancels it.
        std::function<std::function<void()>(std::function<void()> action)> scheduleCheck;
    };
    // Services left empty take their defaults. Counters: the process's CPU ledger unless given.
    static std::shared_ptr<VerdictClipActions> make();
    static std::shared_ptr<VerdictClipActions> make(Services services, PublicationCounters* counters = nullptr);
    ~VerdictClipActions();
    VerdictClipActions(const VerdictClipActions&) = delete;
    VerdictClipActions& operator=(const VerdictClipActions&) = delete;

    // The record id whose clip sounds, and the one whose play request is being resolved.
    Published<std::optional<std::string>> playing;
    Published<std::optional<std::string>> pending;
    // Known clip locations by record id; the list replaces it after each load.
    std::map<std::string, std::filesystem::path> clips;

    // Plays the record's clip, or stops it when it sounds or waits (then nothing starts).
    void play(const VerdictRecord& record);
    // Shows the record's clip in the file manager; a sounding clip keeps sounding.
    void reveal(const VerdictRecord& record);
    // Ends any playback and abandons any request.
    void stop();

    // The seconds between end-of-playback checks.
    static constexpr double checkInterval = 1.0 / 30.0;

private:
    VerdictClipActions(Services services, PublicationCounters& counters);
    void stopPlayback();
    void perform(const VerdictRecord& record, bool playing);

    Services services_;
    std::shared_ptr<ClipPlayback> player_;
    std::optional<Uuid> playbackHold_;
    std::function<void()> cancelPlaybackCheck_;
    Uuid request_ = Uuid::random();
    Uuid playback_ = Uuid::random();
};

}  // namespace burlix
