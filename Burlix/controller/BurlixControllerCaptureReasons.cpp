// Why a kind of blocked capture cannot happen for a sound: the settings page's dashes.
#include <string>
#include <vector>

#include "Burlix/controller/BurlixController.h"
#include "BurlixCore/sound/RoviroSoundAction.h"

namespace burlix {

std::optional<std::string> BurlixController::blockedCaptureUnavailableReason(const RoviroSound& sound,
                                                                             BlockedCaptureCategory category) const {
    using Category = BlockedCaptureCategory;
    const std::string title = sound.title();
    if (sound == RoviroSound::pop) {
        switch (category) {
            case Category::background:
            case Category::otherSound: return "Only Pop's speaking and typing guards hold its pops.";
            case Category::speech:
                if (roviroGuardSettings->speech) return std::nullopt;
                return "Pause pops while Speaking is off, so speech never holds Pop.";
            case Category::typing:
                if (roviroGuardSettings->typing) return std::nullopt;
                return "Pause pops while Typing is off, so typing never holds Pop.";
        }
    }
    if (category == Category::typing) return "Only Pop pauses while typing.";

    const RoviroSoundSettings settings = settingsFor(sound);
    std::vector<RoviroSound> blockers;
    for (const RoviroSound& blocker : settings.blockers(sound)) {
        if (BlockedCapture::category(blocker) == category) blockers.push_back(blocker);
    }
    if (category == Category::speech) {
        if (blockers.empty()) return "Speech isn't in " + title + "'s Blocked by.";
        if (SoundAction::handlesSpeech(settings.action)) {
            return title + "'s action (" + std::string(SoundAction::title(settings.action)) +
                   ") handles speech, so speech never blocks it.";
        }
        switch (speechGateFor(sound)) {
            case SpeechGate::model:
            case SpeechGate::both: return std::nullopt;
            case SpeechGate::silero:
                return title + "'s speech gate is Silero: Silero blocks it after its clip is saved, so there's no "
                               "near-miss to record.";
            case SpeechGate::off: return "The speech gate is off, so speech never blocks " + title + ".";
        }
        return std::nullopt;
    }
    // Background and other sounds.
    if (!blockers.empty()) {
        for (const RoviroSound& blocker : blockers) {
            const auto rule = settings.blockerRule(blocker);
            if (rule && (rule->confidence || rule->power)) return std::nullopt;
        }
        if (*soundBlockersEnabled) return std::nullopt;
        return "Sound blockers are switched off.";
    }
    if (category == Category::background) return "Background isn't in " + title + "'s Blocked by.";
    return "No other sound is in " + title + "'s Blocked by.";
}

}  // namespace burlix
