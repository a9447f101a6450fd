#include "Burlix/actions/CompoundActionRouter.h"

#include <algorithm>
#include <iterator>

namespace burlix {

CompoundActionRouter::Route CompoundActionRouter::route(const Key& key,
                                                        const std::vector<ShadowCompositeConfiguration>& configurations) {
    // A claim exactly 16 s older than the routed detection stays.
    std::erase_if(completed, [&](const Key& claimed) { return claimed.at < key.at - claimKeepSeconds; });

    std::vector<std::pair<const ShadowCompositeConfiguration*, CompoundComponentAction>> relevant;
    for (const ShadowCompositeConfiguration& configuration : configurations) {
        const auto& components = configuration.definition.components;
        if (std::find(components.begin(), components.end(), key.sound) == components.end()) continue;
        CompoundComponentAction action = CompoundComponentAction::deferToCompound;
        if (const auto& actions = configuration.definition.componentActions) {
            if (auto found = actions->find(key.sound); found != actions->end()) action = found->second;
        }
        relevant.emplace_back(&configuration, action);
    }
    if (relevant.empty()) return Route::perform();

    const auto is = [](CompoundComponentAction wanted) {
        return [wanted](const auto& entry) { return entry.second == wanted; };
    };
    if (std::any_of(relevant.begin(), relevant.end(), is(CompoundComponentAction::ownAction))) return Route::perform();
    if (std::all_of(relevant.begin(), relevant.end(), is(CompoundComponentAction::none))) return Route::suppress();
    if (completed.contains(key)) return Route::suppress();

    double longestWindow = 0;
    bool any = false;
    for (const auto& [configuration, action] : relevant) {
        if (action != CompoundComponentAction::deferToCompound) continue;
        const auto& window = configuration->definition.pairWindowMs;
        // Live configurations always hold two window values; anything else defers by nothing.
        const double maximum = window.size() >= 2 ? window[1] / 1000 : 0;
        longestWindow = any ? std::max(longestWindow, maximum) : maximum;
        any = true;
    }
    return Route::deferUntil(key.at + longestWindow);
}

}  // namespace burlix
