#pragma once
// ClipPlayback: a player of one clip, as the verdict list and the catch-up stack's cards drive it.
// `ClipPlayer` plays a clip file to the default speakers through the sound server.
//
// Main thread only (the object that drives a player owns it there).
#include <filesystem>
#include <memory>

namespace burlix {

class ClipPlayback {
public:
    virtual ~ClipPlayback() = default;
    virtual double duration() const = 0;     // length of the clip, seconds
    virtual double currentTime() const = 0;  // playback position, seconds
    virtual bool isPlaying() const = 0;      // true while sound is being played
    virtual bool play() = 0;                 // starts playback; true when it started
    virtual void stop() = 0;
};

// Plays a clip with the sound server's own player ("paplay"), started as a child of this process
// and ended by its process id; the clip's length comes from the file itself.
class ClipPlayer final : public ClipPlayback {
public:
    // A player ready to play `clip`; none when the file does not open as audio. Any thread.
    static std::unique_ptr<ClipPlayer> make(const std::filesystem::path& clip);
    ~ClipPlayer() override;
    ClipPlayer(const ClipPlayer&) = delete;
    ClipPlayer& operator=(const ClipPlayer&) = delete;

    double duration() const override { return duration_; }
    double currentTime() const override;
    bool isPlaying() const override;
    bool play() override;
    void stop() override;

private:
    ClipPlayer(std::filesystem::path clip, double duration) : clip_(std::move(clip)), duration_(duration) {}

    std::filesystem::path clip_;
    double duration_ = 0;
    mutable int child_ = -1;  // the player's process id while it may run
    double startedAt_ = 0;    // uptime of the start
};

}  // namespace burlix
