#include "Burlix/views/ShadowSectionModel.h"

#include <algorithm>

#include "Burlix/controller/ControlledController.h"
#include "Burlix/models/ShadowDayLog.h"
#include "Burlix/views/ShadowModelChoices.h"
#include "BurlixCore/sound/CaptureNameAdmission.h"
#include "BurlixCore/sound/RoviroSound.h"
#include "Platform/Text.h"

namespace burlix::ShadowSectionModel {

std::string soundName(const std::string& sound) {
    if (const auto known = RoviroSound::fromRawValue(sound); known && known->isBuiltIn()) {
        return text::lowercased(known->title());
    }
    std::string name = sound;
    std::replace(name.begin(), name.end(), '_', ' ');
    return name;
}

std::string silentNote(const std::vector<std::string>& keys, bool hasShadow) {
    std::string names;
    for (const std::string& key : keys) {
        const std::optional<ShadowModelRef> ref = ShadowModelRef::fromKey(key);
        if (!ref) continue;
        const std::string name = ref->isBuiltin() ? ModelChoice::title(*ref->choice())
                                                  : CaptureNameAdmission::modelOutput(ref->libraryName()->value());
        names += (names.empty() ? "" : ", ") + name;
    }
    return "Silent: " + names + (hasShadow ? "" : " (paused: no shadow model)");
}

std::string silentTooltip() {
    return "Also compared with live, logged only to the day files in " + ShadowDayLog::defaultRoot().string() +
           "; no cards or clips. burlix-ctl shadow add=MODEL / remove=MODEL / primary=MODEL.";
}

std::vector<CountLine> countLines(const std::set<std::string>& sounds, const std::map<std::string, std::int64_t>& counts,
                                  bool component) {
    std::vector<CountLine> lines;
    for (const std::string& sound : sounds) {
        const auto count = counts.find(sound);
        lines.push_back({sound, soundName(sound), count != counts.end() ? count->second : 0,
                         component ? "Composite component detected by the shadow model today"
                                   : "Detected only by the shadow model today; saved in Shadow Sounds/" + sound,
                         (component ? "shadowComponentCount:" : "shadowSoundCount:") + sound});
    }
    return lines;
}

Section section(const ControlledController& controller, const ModelLibrary& library,
                const std::map<std::string, ShadowScoreboard::Verdicts>& verdicts, Clock::Date now) {
    Section shown;
    const std::optional<std::string> key = controller.shadowModelKey();
    shown.choices.push_back({std::nullopt, "None"});
    for (const ShadowModelRef& option : ShadowModelChoices::options(controller, library)) {
        shown.choices.push_back({option.key(), ShadowModelChoices::title(option, library)});
    }
    for (std::size_t index = 0; index < shown.choices.size(); ++index) {
        if (shown.choices[index].key == key) shown.selected = index;
    }

    const std::optional<ShadowModelRef> shadow = ShadowModelRef::fromKey(key);
    shown.hasShadow = shadow.has_value();
    shown.showsSwap = shown.hasShadow;
    shown.swapEnabled = shown.hasShadow && ShadowModelChoices::liveRef(controller, library).has_value();
    const std::vector<std::string> silent = controller.silentShadowKeys();
    if (!silent.empty()) {
        shown.silentNote = silentNote(silent, shown.hasShadow);
        shown.silentTooltip = silentTooltip();
    }
    if (!shown.hasShadow) return shown;

    const ShadowScoreboard board = controller.shadowScoreboard();
    for (const auto& [sound, tally] : board.tallies) {
        if (tally.both + tally.liveOnly + tally.shadowOnly <= 0) continue;
        const auto judged = verdicts.find(sound);
        const ShadowScoreboard::Verdicts counted = judged != verdicts.end() ? judged->second : ShadowScoreboard::Verdicts{};
        shown.scoreboard.push_back({sound, soundName(sound), tally.both, tally.liveOnly, tally.shadowOnly,
                                    counted.liveRight, counted.shadowRight});
    }
    if (const std::set<std::string> only = controller.shadowOnlySounds(); !only.empty()) {
        shown.shadowSoundsToday = countLines(only, board.shadowSoundCounts(now), false);
    }
    if (const std::set<std::string> components = controller.shadowComponentSounds(); !components.empty()) {
        shown.componentsToday = countLines(components, board.shadowComponentCounts(now), true);
    }
    return shown;
}

}  // namespace burlix::ShadowSectionModel
