#include "Burlix/settings/CardsPageModel.h"

#include <array>
#include <cmath>
#include <cstdint>

#include <fmt/printf.h>

namespace burlix::CardsPageModel {

std::vector<RoviroSound> offeredSounds(RoviroModelChoice model, std::span<const RoviroSound> compoundSounds) {
    std::vector<RoviroSound> listed = ModelChoice::sounds(model);
    listed.insert(listed.end(), compoundSounds.begin(), compoundSounds.end());
    std::erase_if(listed, [](const RoviroSound& sound) { return sound == RoviroSound::pop || sound.isBlockerOnly(); });
    return listed;
}

bool cardsOn(double falsePositiveBadgeSeconds) { return falsePositiveBadgeSeconds > 0; }

std::string_view title(BurlixController::PopCards cards) {
    switch (cards) {
        case BurlixController::PopCards::off: return "Off";
        case BurlixController::PopCards::whenStill: return "When the pointer is still";
        case BurlixController::PopCards::always: return "Always";
    }
    return {};
}

std::string stillSecondsText(double seconds) {
    // Beyond ±2^63 a conversion to a whole number is undefined; such a value only comes from a
    // hand-edited store.
    if (!std::isfinite(seconds) || std::fabs(seconds) >= 9.2e18) return "for — s";
    return fmt::sprintf("for %lld s", static_cast<long long>(std::trunc(seconds)));
}

std::span<const Choice> autoCollapseChoices() { return CatchUpStackMenu::autoCollapseChoices; }

std::span<const Choice> snapChoices() { return CatchUpStackMenu::snapChoices; }

std::optional<std::size_t> choiceIndex(std::span<const Choice> choices, double value) {
    for (std::size_t index = 0; index < choices.size(); ++index) {
        if (choices[index].value == value) return index;
    }
    return std::nullopt;
}

}  // namespace burlix::CardsPageModel
