#pragma once
// CompoundSettingsControls: the editor of a compound sound's definition. What lives here is its
// admission check, which the editor's edits and the controller's compound admission run before
// a definition is stored, and the editor's six edits and what its controls read, without Qt.
// Pure; any thread.
#include <cstddef>
#include <functional>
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


// --- the editor's edits, each a change to a definition ---
using Edit = std::function<void(ShadowCompositeDefinition&)>;
Edit setOrdered(bool ordered);
Edit setCooldown(double milliseconds);
// Sets one window bound (0 the minimum, 1 the maximum) and keeps the pair ordered; a window that
// does not hold two values is left as it is (its edit is then refused by the check).
Edit setWindow(int bound, double milliseconds);
// Replaces component `position` (nothing when outside the list).
Edit setComponent(std::size_t position, std::string label);
Edit setMode(std::string label, CompoundComponentAction action);
Edit add(std::string label);
Edit remove(std::size_t position);

// One edit applied: the changed definition (its action entries limited to its components) and
// the check's verdict; `error` set means nothing may be stored.
struct Outcome {
    ShadowCompositeDefinition definition;
    std::optional<std::string> error;
};
Outcome apply(ShadowCompositeDefinition definition, const Edit& edit, const std::set<std::string>& labels,
              const std::map<std::string, RoviroSoundSettings>& settings);

// What the controls show: a window bound (0 when the window is not two values), a component's
// action (defer to the compound when unset).
double windowBound(const ShadowCompositeDefinition& definition, int bound);
CompoundComponentAction mode(const ShadowCompositeDefinition& definition, const std::string& label);

}  // namespace burlix::CompoundSettingsControls
