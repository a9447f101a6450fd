#pragma once
// IndependentEvaluation: the recogniser's figures on the independent set, condition by condition.
//
// Every clip is played through the recogniser exactly as `evaluateRecognizer` plays the held-out
// set (default settings, 15 ms blocks, the program's own time stamps, on time within ±30 ms of the
// onset). The report says, for one model:
// - pops detected on time, by signal-to-noise ratio (clean, 30, 20, 10, 5 dB) × dry/reverberant,
//   by production and by level;
// - clucks recognised as clucks (a cluck detection during the sound and no pop) and taken for
//   pops (a pop detection during the sound), by production and room;
// - false detections per minute on speech, typing, mouse clicks, music with drums, knocks,
//   coughs, breaths and notification sounds (every detection on them is false), and how many of
//   them were pops;
// - the timing of pop detections during the sound: median, 10th and 90th percentile offset from
//   the onset;
// and, first, one line of the figures the models are aimed at: pops on time at 10 dB SNR or more
// (clean included) and at 5 dB, clucks recognised as clucks, and false detections per minute on
// speech, on typing and mouse clicks together, and on music.
#include <memory>
#include <string>
#include <vector>

#include "BurlixCore/sound/RoviroModelChoice.h"
#include "tools/models/IndependentSounds.h"
#include "tools/models/RecognizerEvaluation.h"

namespace burlix {
class RoviroModel;
}

namespace burlix::tools {

struct IndependentReport {
    std::vector<std::string> lines;  // the figures, as above
    // One tab-separated line per clip, after a header line: its number in the set (the number
    // `burlix-models independent` gives its file with the same seed and scale), family,
    // production, room, SNR, bed, microphone, level, tilt, duration factor, source, whether a
    // detection of it was on time, and every detection as label@offset from the onset in ms.
    std::vector<std::string> clipLines;
};

// The report for `model` (which must have `choice`'s labels) on `clips`, with the recogniser
// settings `tuning` (named `settingsName` in the report's first line).
IndependentReport independentReport(const std::shared_ptr<const RoviroModel>& model, RoviroModelChoice choice,
                                    const std::vector<IndependentClip>& clips, const RecognizerTuning& tuning,
                                    const std::string& settingsName);

}  // namespace burlix::tools
