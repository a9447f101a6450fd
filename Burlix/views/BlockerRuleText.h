#pragma once
// BlockerRuleText: the texts of the control that shows the rule under which one sound (the
// blocker B) blocks another (the page's sound S), and the edits its editor stores: each entry
// field's value, the start-blocking switch and "Use defaults", applied to a fresh copy of S's
// settings.
//
// A stored rule may hold a NaN, infinite or huge number (settings arrive by import and over the
// control socket): its text is "—" and nothing converts it to an integer. The editor itself never
// stores one: a negative or non-finite entry unsets the field, and a confidence above 100 %
// stores 100 %.
//
// Pure functions over values; any thread.
#include <optional>
#include <string>

#include "BurlixCore/sound/RoviroBlockerRule.h"
#include "BurlixCore/sound/RoviroSound.h"
#include "BurlixCore/sound/RoviroSoundSettings.h"

namespace burlix::BlockerRuleText {

// How the control's label looks.
enum class Look { symbol, veto, durationOnly };
Look look(const std::optional<RoviroBlockerRule>& rule);

// "50%", "93%", "100%", "93.5%"; "—" for a value that is not finite or too large.
std::string percent(float value);
// "≥93.5% any 200ms", "≥50% ≥150", "195ms", "≥75% ≥20 90ms + starts".
std::string summary(const RoviroBlockerRule& rule);
// The control's help for the rule (or none) under which `blocker` blocks `sound`, whose own
// block duration is `blockDurationSeconds`.
std::string help(const std::optional<RoviroBlockerRule>& rule, const RoviroSound& blocker, const RoviroSound& sound,
                 float blockDurationSeconds);

// The editor's texts.
std::string editorTitle(const RoviroSound& blocker, const RoviroSound& sound);
std::string confidenceHelp(const RoviroSound& blocker);
std::string powerHelp(const RoviroSound& blocker);
std::string durationHelp(const RoviroSound& blocker);
std::string holdHelp(const RoviroSound& blocker);
inline constexpr const char* holdTitle = "Also block from recognized starts";
inline constexpr const char* resetTitle = "Use defaults";
// The prompts: the default confidence as `percent` gives it, the default power and S's block
// duration in milliseconds as whole numbers ("—" where they cannot be shown).
std::string confidencePrompt(float defaultConfidence);
std::string powerPrompt(float defaultPower);
std::string durationPrompt(float blockDurationSeconds);

enum class Field { confidence, power, duration };
// The scale between a stored field and what the editor shows: 100, 1 or 1000.
double scale(Field field);
// The field as the editor shows it (stored × scale); none with no rule or no value.
std::optional<double> shown(const std::optional<RoviroBlockerRule>& rule, Field field);
// S's settings after an entry of `entered` (in shown units; none for an empty field) for B.
RoviroSoundSettings withField(RoviroSoundSettings settings, const RoviroSound& blocker, Field field,
                              std::optional<double> entered);
// S's settings after switching start blocking on or off (off unsets it: false is never stored).
RoviroSoundSettings withHold(RoviroSoundSettings settings, const RoviroSound& blocker, bool on);
// S's settings without B's rule ("Use defaults"); B stays a blocker.
RoviroSoundSettings withoutRule(RoviroSoundSettings settings, const RoviroSound& blocker);

}  // namespace burlix::BlockerRuleText
