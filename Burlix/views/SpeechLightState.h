#pragma once
// SpeechLightState: what the speech light says, from the times of the last live frames. The
// light is the 16-point square in the bottom-left corner that tells whether audio arrives,
// whether speech is heard, whether it blocks the other sounds and whether a block still runs on
// after the speech stopped.
//
// Times are seconds on the uptime clock, the clock of the live frames' capture times. A frame
// whose time is not finite is ignored; a hold that is not finite leaves the hold as it was (an
// endless hold would keep the light on hold for ever). Pure; no Qt. Main actor, like its owner.
#include <limits>

#include "Burlix/views/CueScene.h"
#include "BurlixCore/recognizer/RoviroLiveSampler.h"

namespace burlix {

class SpeechLightState {
public:
    enum class State { noAudio, quiet, tooQuiet, blocking, holding };

    // Seconds: without a frame for longer the light says no audio; a block or a hearing counts
    // this long after its last frame; a hold shorter than this never shows.
    static constexpr double frameTimeout = 0.4;
    static constexpr double recentSeconds = 0.15;
    // The speech probability from which speech counts as heard.
    static constexpr float heardProbability = 0.5f;
    // How often the owner asks again while the light is shown, so that a state that depends
    // only on time shows within this of its change.
    static constexpr double redrawInterval = 0.1;
    // The square's side and its distance from the visible area's left and bottom edges (points).
    static constexpr double side = 16;
    static constexpr double inset = 6;
    static constexpr double cornerRadius = 3;

    struct Look {
        CueColour background;
        CueColour border;
        double borderWidth = 0;
        bool operator==(const Look&) const = default;
    };

    // Records one live frame taken at `at`, with the current hold after speech ends.
    void record(const RoviroLiveFrame& frame, double at, double hold);
    // The state at `now`; the first rule that holds, limits inclusive.
    State state(double now) const;

    static Look look(State state);
    // The square on a screen whose visible area is `visibleFrame` (y up).
    static CueRect frame(const CueRect& visibleFrame);

    double lastFrameAt() const { return lastFrameAt_; }
    double lastHeardAt() const { return lastHeardAt_; }
    double lastBlockingAt() const { return lastBlockingAt_; }
    double holdSeconds() const { return holdSeconds_; }

private:
    static constexpr double never = -std::numeric_limits<double>::infinity();
    double lastFrameAt_ = never;
    double lastHeardAt_ = never;
    double lastBlockingAt_ = never;
    double holdSeconds_ = 0;
};

}  // namespace burlix
