#pragma once
// ClipPlayback: a player of one clip, as the verdict list and the catch-up stack's cards drive it.
// `ClipPlayer` plays a clip file to the default speakers through the sound server.
//
// Main thread only (the object that drives a player owns it there).
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Platform/AudioFile.h"
#include "Platform/AudioPlayback.h"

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

// Plays a clip through a playback stream of this process on the sound server (to the default
// speakers); the clip is decoded once, when the player is made.
class ClipPlayer final : public ClipPlayback {
public:
    // A player ready to play `clip`, or the reader's error: a clip outside the limits clips are
    // read within is refused, never played. Any thread.
    static std::expected<std::unique_ptr<ClipPlayer>, AudioFileError> open(const std::filesystem::path& clip);
    // `open`, none when it fails.
    static std::unique_ptr<ClipPlayer> make(const std::filesystem::path& clip);
    // What a card says of a clip `open` refused for its limits ("Not played: sample rate under
    // 8000 Hz"); none for a file that is no readable audio at all.
    static std::optional<std::string> refusal(const AudioFileError& error);
    ~ClipPlayer() override;
    ClipPlayer(const ClipPlayer&) = delete;
    ClipPlayer& operator=(const ClipPlayer&) = delete;

    double duration() const override { return duration_; }
    double currentTime() const override;
    bool isPlaying() const override;
    // Starts from the beginning (a stream still sounding gives way); false when no sound server
    // answers or it refuses the stream.
    bool play() override;
    void stop() override;

private:
    ClipPlayer(std::shared_ptr<const std::vector<float>> samples, int sampleRate, int channels, double duration);

    std::shared_ptr<const std::vector<float>> samples_;  // interleaved
    int sampleRate_ = 0;
    int channels_ = 0;
    double duration_ = 0;
    std::unique_ptr<audio::PlaybackStream> stream_;  // while it may sound
};

}  // namespace burlix
