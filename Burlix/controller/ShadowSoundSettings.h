#pragma once
// ShadowSoundSettings: how a shadow model is judged on the same terms as the live model. The
// sounds only the shadow model knows get settings of their own from the shadow model's card (or
// the built-in defaults) with every action off; the card's digest identifies the card a
// comparison generation was started with; the card's composites become configurations the
// shadow worker detects.
//
// Pure functions; any thread.
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "BurlixCore/library/ModelCard.h"
#include "BurlixCore/sound/RoviroSoundSettings.h"
#include "BurlixCore/sound/ShadowCompositeConfiguration.h"

namespace burlix {

class RoviroCalibration;

namespace ShadowSoundSettings {

// The shadow-only labels: the shadow's labels less the live ones, the shadow's nothing-labels and
// "silence", "nothing", "background", "speech", keeping only admissible sound names.
std::set<std::string> labels(const std::set<std::string>& live, const std::set<std::string>& shadow,
                             const std::set<std::string>& nothing);
// False only when the card's settings for `sound` hold "enabled" set to the Boolean false.
bool isEnabled(const std::string& sound, const std::optional<ModelCard>& card);
// The settings of a shadow-only sound: its defaults, enabled, with the card's recommended keys
// (not for "pop"; a key that does not apply is skipped), thresholds from the calibration when a
// catch rate is set, and never an action, cards or blocked captures.
RoviroSoundSettings configuration(const RoviroSound& sound, const std::optional<ModelCard>& card,
                                  const std::optional<RoviroCalibration>& calibration);
// 64 lowercase hexadecimal digits: SHA-256 of the card's canonical JSON, or of "null" without a
// card or when it does not encode.
std::string digest(const std::optional<ModelCard>& card);

// The card's composite definitions valid for `labels`: its own composite, then the "composite"
// object of each settings entry in key order (named after the entry), first of each name only.
std::vector<ShadowCompositeDefinition> compositeDefinitions(const std::optional<ModelCard>& card,
                                                            const std::set<std::string>& labels);
// The configurations of those definitions the card leaves on (the composite and every
// component), with each component's timing from the card, that fit the capture history.
std::vector<ShadowCompositeConfiguration> compositeConfigurations(const std::optional<ModelCard>& card,
                                                                  const std::set<std::string>& labels);

}  // namespace ShadowSoundSettings
}  // namespace burlix
