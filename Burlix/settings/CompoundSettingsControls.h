#pragma once
// CompoundSettingsControls: the editor of a compound sound's definition. What lives here is its
// admission check, which the editor's edits and the controller's compound admission run before
// a definition is stored. Pure; any thread.
#include <map>
#include <optional>
#include <set>
#include <string>

#include "BurlixCore/sound/RoviroSoundSettings.h"
#include "BurlixCore/sound/ShadowCompositeDefinition.h"

namespace burlix::CompoundSettingsControls {

// Absent when `definition` is admitted with a model whose labels are `labels`, given the
// settings of its components (a component missing from `settings` takes its sound's defaults;
// unset component timing is 2 frames, 45 ms rearm, 120 ms refractory). Otherwise
// "Invalid compound definition" or "Window and component timing exceed capture history".
std::optional<std::string> admissionError(const ShadowCompositeDefinition& definition,
                                          const std::set<std::string>& labels,
                                          const std::map<std::string, RoviroSoundSettings>& settings);

}  // namespace burlix::CompoundSettingsControls
