#include "BurlixCore/recognizer/CluckRejectionReasons.h"

#include <array>
#include <string_view>

namespace burlix {
namespace {

enum class Text { summary, explanation };

// The member's text for `sound`; the texts of stability and cooldown depend on the sound.
std::string_view text(CluckRejectionReasons member, const RoviroSound& sound, Text kind) {
    const bool isCluck = sound.rawValue() == "cluck";
    const bool summary = kind == Text::summary;
    if (member == CluckRejectionReasons::confidence) {
        return summary ? "Low confidence" : "Confidence was below the minimum in effect at the time.";
    }
    if (member == CluckRejectionReasons::power) {
        return summary ? "Low power" : "Power was below the minimum in effect at the time.";
    }
    if (member == CluckRejectionReasons::stability) {
        if (isCluck) return summary ? "Brief match" : "The match did not last long enough.";
        return summary ? "Minimum duration not met"
                       : "The sound did not meet both minimums for its configured minimum duration.";
    }
    if (member == CluckRejectionReasons::cooldown) {
        if (isCluck) return summary ? "Cooldown" : "An accepted cluck was still in its cooldown.";
        if (sound.isContinuous()) {
            return summary ? "Cooldown" : "A new sound started before its configured restart cooldown ended.";
        }
        return summary ? "Cooldown or previous sound still active"
                       : "The configured repeat cooldown had not ended, or the previous sound had not gone "
                         "quiet for its release gap.";
    }
    if (member == CluckRejectionReasons::background) {
        return summary ? "Recent background" : "The model had recently recognized background noise.";
    }
    if (member == CluckRejectionReasons::pop) {
        return summary ? "Recent pop" : "The model had recently recognized a pop.";
    }
    if (member == CluckRejectionReasons::speech) {
        return summary ? "Speech" : "Quennivar was detecting speech or had just stopped.";
    }
    return summary ? "Blocked by another sound"
                   : "A checked blocker matched on this audio frame or within the configured block duration.";
}

std::string joined(CluckRejectionReasons reasons, const RoviroSound& sound, Text kind, std::string_view separator) {
    static constexpr std::array kTextOrder{
        CluckRejectionReasons::confidence, CluckRejectionReasons::power,      CluckRejectionReasons::stability,
        CluckRejectionReasons::cooldown,   CluckRejectionReasons::background, CluckRejectionReasons::pop,
        CluckRejectionReasons::speech,     CluckRejectionReasons::otherSound,
    };
    std::string result;
    for (auto member : kTextOrder) {
        if (!reasons.contains(member)) continue;
        if (!result.empty()) result += separator;
        result += text(member, sound, kind);
    }
    return result;
}

}  // namespace

std::string CluckRejectionReasons::summary(const RoviroSound& sound) const {
    return joined(*this, sound, Text::summary, ", ");
}

std::string CluckRejectionReasons::explanation(const RoviroSound& sound) const {
    return joined(*this, sound, Text::explanation, " ");
}

std::string CluckRejectionReasons::summary() const { return summary(RoviroSound::cluck); }

}  // namespace burlix
