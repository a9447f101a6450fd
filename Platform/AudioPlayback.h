#pragma once
// Playback through the sound server: decoded samples played to the default speakers (the
// server's default sink) as one playback stream of this process, which the server, its monitor
// and the program's own playback guard see like any other program's sound.
//
// `PlaybackStream::play` connects to the server, opens the stream and returns once the server
// accepted it; the samples are handed over from the connection's own thread as the server asks
// for them, so nothing of the caller's thread waits for the sound. The stream ends by itself once
// its last sample has been played, or at once through `stop` or by going away.
//
// Where no sound server answers, `play` fails at once with a non-zero status.
//
// Thread safety: every member may be called from any thread.
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Platform/Audio.h"

namespace burlix::audio {

class PlaybackStream {
public:
    // Plays `samples` (interleaved float frames of `channels` channels at `sampleRate` hertz) as
    // a stream named `name`, on the server at `server` (a libpulse server string) or the
    // environment's default one. An empty clip, a rate or channel count the server cannot take,
    // or a server that does not answer or refuses the stream: a non-zero status.
    static std::expected<std::unique_ptr<PlaybackStream>, OSStatus> play(std::shared_ptr<const std::vector<float>> samples,
                                                                         int sampleRate, int channels,
                                                                         const std::string& name,
                                                                         const std::optional<std::string>& server = std::nullopt);
    // Ends the stream at once (as `stop`) and closes the connection.
    ~PlaybackStream();
    PlaybackStream(const PlaybackStream&) = delete;
    PlaybackStream& operator=(const PlaybackStream&) = delete;

    // True from `play` until the last sample has been played out, the stream was stopped, or
    // the server dropped it.
    bool isPlaying() const;
    // How far playback has come, in seconds of the clip, by the server's clock: 0 before the
    // first sample sounds, never more than the clip's length; 0 once the stream is no more.
    double position() const;
    // Removes the stream from the server now; what was not played yet is dropped. Idempotent.
    void stop();

private:
    struct State;
    explicit PlaybackStream(std::unique_ptr<State> state);

    std::unique_ptr<State> state_;
};

}  // namespace burlix::audio
