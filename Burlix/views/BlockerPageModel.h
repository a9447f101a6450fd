#pragma once
// BlockerPageModel: the texts of the speech and background pages that are more than a label:
// the "Blocks" row (which sounds in use the page's sound keeps from starting, with how long),
// the gate steppers' and the veto run's labels.
//
// Pure functions over values; any thread. `blockedSummary(controller, …)` reads the controller
// on the main actor.
#include <optional>
#include <string>
#include <vector>

#include "Burlix/guards/SpeechGate.h"
#include "BurlixCore/sound/RoviroSound.h"
#include "BurlixCore/sound/RoviroSoundSettings.h"

namespace burlix {
class BurlixController;
}

namespace burlix::BlockerPageModel {

// One sound of the active model as the summary sees it.
struct ModelSound {
    RoviroSound sound;
    RoviroSoundSettings settings;  // in force
    bool recognizing = false;
};
struct SummaryInputs {
    std::vector<ModelSound> sounds;  // the model's sounds, in order
    SpeechGate speechGate = SpeechGate::model;
    bool soundBlockersEnabled = true;
    bool cluckRecognizing = false;  // whether the cluck is recognised now (model or not)
};

// The gate that applies to a sound with these settings under the global gate.
SpeechGate speechGateFor(const RoviroSoundSettings& settings, SpeechGate global);
// Whether speech blocks a sound with these settings.
bool speechBlocks(const RoviroSoundSettings& settings, SpeechGate global);

// "Cluck 300 ms (Silero) · Hum 0 ms", "None"; on the background page a recognised cluck that
// background does not block through its settings adds "Cluck (veto)". The gate note in brackets
// is written on the speech page only, where a sound's gate differs from the global one.
std::string blockedSummary(const RoviroSound& page, const SummaryInputs& inputs);
// The same, read from the controller now.
std::string blockedSummary(const BurlixController& controller, const RoviroSound& page);

// "45 ms" for 3 windows of 15 ms; "—" for a count that cannot be shown.
std::string windowsAsMilliseconds(long long windows);
// "3 windows".
std::string windowsText(long long windows);

// The "Blocks" row's help.
std::string blocksHelp(const RoviroSound& page);

}  // namespace burlix::BlockerPageModel
