#include "Burlix/models/ShadowDayVerdicts.h"

#include <algorithm>

#include "Burlix/clips/ClipIndex.h"
#include "Burlix/clips/FinderTags.h"

namespace burlix::ShadowDay {
namespace {

using Outcome = ShadowPairing::Outcome;

std::vector<std::string> tagNames(const JournalClipReference& reference) {
    const auto resolution = reference.resolution();
    if (!resolution.url) return {};
    const auto tags = FinderTags::readChecked(ClipIndex::shared().current(*resolution.url));
    std::vector<std::string> names;
    if (!tags) return names;
    for (const FinderTags::Tag& tag : *tags) names.push_back(tag.name);
    return names;
}

// Sets `verdict` and `right` from the tag names: the first matching row of Red, Green, Yellow.
void judge(Event& event, const std::vector<std::string>& names) {
    const auto has = [&names](std::string_view name) { return std::ranges::find(names, name) != names.end(); };
    const bool liveFired = event.outcome == Outcome::liveOnly;
    if (has("Red")) {
        event.verdict = "Red";
        event.right = liveFired ? "shadow" : "live";
    } else if (has("Green")) {
        event.verdict = "Green";
        event.right = liveFired ? "live" : "shadow";
    } else if (has("Yellow")) {
        event.verdict = "Yellow";
        event.right = "unsure";
    }
}

}  // namespace

Day resolve(const Day& day, Date now) {
    Day resolved = day;
    resolved.updated = now;
    for (Event& event : resolved.disagreements) {
        event.verdict.reset();
        event.right.reset();
        if (!event.clip) continue;
        judge(event, tagNames(*event.clip));
    }
    for (auto& [live, sounds] : resolved.vs) {
        for (auto& [sound, tally] : sounds) {
            tally.liveFires = tally.both + tally.liveOnly;
            tally.shadowFires = tally.both + tally.shadowOnly + tally.shadowSound.value_or(0);
            tally.liveRight = tally.shadowRight = tally.unsure = tally.untagged = 0;
            for (const Event& event : resolved.disagreements) {
                if (event.live != live || event.sound != sound) continue;
                if (!event.right) ++tally.untagged;
                else if (*event.right == "live") ++tally.liveRight;
                else if (*event.right == "shadow") ++tally.shadowRight;
                else if (*event.right == "unsure") ++tally.unsure;
            }
        }
    }
    return resolved;
}

}  // namespace burlix::ShadowDay
