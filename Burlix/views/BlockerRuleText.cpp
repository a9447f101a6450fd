#include "Burlix/views/BlockerRuleText.h"

#include <cmath>
#include <vector>

#include <fmt/format.h>
#include <fmt/printf.h>

#include "Burlix/views/SoundPageModel.h"

namespace burlix::BlockerRuleText {
namespace {

// A double rounded half away from zero, when it is finite and fits an integer with room.
std::optional<long long> whole(double value) {
    if (!std::isfinite(value) || std::fabs(value) > 9.0e15) return std::nullopt;
    return static_cast<long long>(std::round(value));
}

std::string wholeText(double value) {
    const auto number = whole(value);
    return number ? fmt::format("{}", *number) : std::string(SoundPageModel::noNumber);
}

std::string joined(const std::vector<std::string>& parts) {
    std::string text;
    for (const std::string& part : parts) {
        if (!text.empty()) text += ' ';
        text += part;
    }
    return text;
}

// The rule for B in S's settings, or an empty one.
RoviroBlockerRule ruleOrEmpty(const RoviroSoundSettings& settings, const RoviroSound& blocker) {
    return settings.blockerRule(blocker).value_or(RoviroBlockerRule{});
}

void limitConfidence(RoviroBlockerRule& rule) {
    if (rule.confidence && *rule.confidence > 1.0f) rule.confidence = 1.0f;
}

}  // namespace

Look look(const std::optional<RoviroBlockerRule>& rule) {
    if (!rule) return Look::symbol;
    return rule->vetoes() ? Look::veto : Look::durationOnly;
}

std::string percent(float value) {
    const double p = static_cast<double>(value) * 100.0;
    const auto tenths = whole(p * 10.0);
    if (!tenths) return std::string(SoundPageModel::noNumber);
    if (*tenths % 10 == 0) return fmt::format("{}%", *tenths / 10);
    return fmt::sprintf("%.1f%%", p);
}

std::string summary(const RoviroBlockerRule& rule) {
    std::vector<std::string> parts;
    if (rule.confidence) parts.push_back("≥" + percent(*rule.confidence));
    if (rule.power) {
        // NaN is not ≤ 0: it shows as "≥—".
        parts.push_back(*rule.power <= 0.0f ? std::string("any") : "≥" + wholeText(*rule.power));
    }
    if (rule.durationSeconds) parts.push_back(SoundPageModel::millisecondsText(*rule.durationSeconds) + "ms");
    if (rule.recognitionHold.value_or(false) && rule.vetoes()) parts.emplace_back("+ starts");
    return joined(parts);
}

std::string help(const std::optional<RoviroBlockerRule>& rule, const RoviroSound& blocker, const RoviroSound& sound,
                 float blockDurationSeconds) {
    if (!rule) return blocker.title() + " blocks " + sound.title() + " from its recognized starts, for the Block duration.";
    std::vector<std::string> sentences;
    if (rule->vetoes()) {
        sentences.push_back("Veto: " + blocker.title() + "'s raw score blocks " + sound.title() + " itself, so a blocked " +
                            SoundPageModel::lowerTitle(sound) + " counts as not heard. Vetoes apply with Sound blockers off.");
    }
    if (rule->durationSeconds) sentences.emplace_back("Own block duration.");
    if (rule->recognitionHold.value_or(false) && rule->vetoes()) {
        sentences.push_back("Also blocks from " + blocker.title() + "'s recognized starts for the Block duration (" +
                            SoundPageModel::millisecondsText(blockDurationSeconds) + " ms) while Sound blockers is on.");
    }
    return joined(sentences);
}

std::string editorTitle(const RoviroSound& blocker, const RoviroSound& sound) {
    return blocker.title() + " blocks " + sound.title();
}
std::string confidenceHelp(const RoviroSound& blocker) {
    return "Leave empty to follow " + blocker.title() + "'s Start confidence and block from its recognized starts.";
}
std::string powerHelp(const RoviroSound& blocker) {
    return "0: any window loud enough to classify. Leave empty to follow " + blocker.title() + "'s Start power. " +
           "With either threshold set, " + blocker.title() + " is a veto.";
}
std::string durationHelp(const RoviroSound& blocker) {
    return "How long " + blocker.title() + " keeps blocking. Leave empty to follow Block duration.";
}
std::string holdHelp(const RoviroSound& blocker) {
    return "A veto that also blocks from " + blocker.title() + "'s recognized starts, for the Block duration, like an " +
           "ordinary blocker (only while Sound blockers is on).";
}

std::string confidencePrompt(float defaultConfidence) { return percent(defaultConfidence); }
std::string powerPrompt(float defaultPower) { return wholeText(defaultPower); }
std::string durationPrompt(float blockDurationSeconds) { return SoundPageModel::millisecondsText(blockDurationSeconds); }

double scale(Field field) {
    switch (field) {
        case Field::confidence: return 100;
        case Field::power: return 1;
        case Field::duration: return 1000;
    }
    return 1;
}

std::optional<double> shown(const std::optional<RoviroBlockerRule>& rule, Field field) {
    if (!rule) return std::nullopt;
    const std::optional<float>& value = field == Field::confidence ? rule->confidence
                                        : field == Field::power    ? rule->power
                                                                   : rule->durationSeconds;
    if (!value) return std::nullopt;
    return static_cast<double>(*value) * scale(field);
}

RoviroSoundSettings withField(RoviroSoundSettings settings, const RoviroSound& blocker, Field field,
                              std::optional<double> entered) {
    RoviroBlockerRule rule = ruleOrEmpty(settings, blocker);
    std::optional<float> value;
    if (entered && std::isfinite(*entered) && *entered >= 0) {
        const float stored = static_cast<float>(*entered / scale(field));
        if (std::isfinite(stored)) value = stored;  // a huge entry overflows single precision
    }
    switch (field) {
        case Field::confidence: rule.confidence = value; break;
        case Field::power: rule.power = value; break;
        case Field::duration: rule.durationSeconds = value; break;
    }
    limitConfidence(rule);
    settings.setBlockerRule(rule, blocker);
    return settings;
}

RoviroSoundSettings withHold(RoviroSoundSettings settings, const RoviroSound& blocker, bool on) {
    RoviroBlockerRule rule = ruleOrEmpty(settings, blocker);
    limitConfidence(rule);
    rule.recognitionHold = on ? std::optional<bool>(true) : std::nullopt;
    settings.setBlockerRule(rule, blocker);
    return settings;
}

RoviroSoundSettings withoutRule(RoviroSoundSettings settings, const RoviroSound& blocker) {
    settings.setBlockerRule(RoviroBlockerRule{}, blocker);
    return settings;
}

}  // namespace burlix::BlockerRuleText
