#include "Burlix/views/SpeechLightState.h"

#include <cmath>

namespace burlix {

namespace {

const CueColour clear{0, 0, 0, 0};
const CueColour lightBorder{0.6, 0.6, 0.6, 0.5};
const CueColour darkGrey{0.15, 0.15, 0.15, 0.75};
const CueColour amber{1.0, 0.7, 0.15, 1};
const CueColour red{1.0, 0.25, 0.2, 1};

}  // namespace

void SpeechLightState::record(const RoviroLiveFrame& frame, double at, double hold) {
    if (!std::isfinite(at)) return;
    lastFrameAt_ = at;
    if (std::isfinite(hold)) holdSeconds_ = hold;
    if (frame.matching.contains(RoviroSound::speech) || frame.matchedSincePrevious.contains(RoviroSound::speech)) {
        lastBlockingAt_ = at;
    }
    // The peak since the previous frame when the model had one, else this frame's own.
    const RoviroSoundMap<float>& heard = frame.peakProbabilities.empty() ? frame.probabilities : frame.peakProbabilities;
    if (auto found = heard.find(RoviroSound::speech); found != heard.end() && found->second >= heardProbability) {
        lastHeardAt_ = at;
    }
}

SpeechLightState::State SpeechLightState::state(double now) const {
    if (!(now - lastFrameAt_ <= frameTimeout)) return State::noAudio;
    const double sinceBlocking = now - lastBlockingAt_;
    if (sinceBlocking <= recentSeconds) return State::blocking;
    if (holdSeconds_ >= recentSeconds && sinceBlocking <= holdSeconds_) return State::holding;
    if (now - lastHeardAt_ <= recentSeconds) return State::tooQuiet;
    return State::quiet;
}

SpeechLightState::Look SpeechLightState::look(State state) {
    switch (state) {
        case State::noAudio: return {clear, lightBorder, 1};
        case State::quiet: return {darkGrey, lightBorder, 1};
        case State::tooQuiet: return {amber, lightBorder, 0};
        case State::blocking: return {red, lightBorder, 0};
        case State::holding: return {darkGrey, red, 3};
    }
    return {clear, lightBorder, 1};
}

CueRect SpeechLightState::frame(const CueRect& visibleFrame) {
    return {visibleFrame.x + inset, visibleFrame.y + inset, side, side};
}

}  // namespace burlix
