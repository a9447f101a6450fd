#pragma once
// CardsPageModel: what the settings window's Cards page offers and shows, without Qt: the sounds
// offered a card of their own, whether the rows after the first two respond, the pop-card choices
// and the still-pointer stepper's text, and the stack's two choice lists.
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "Burlix/controller/BurlixController.h"
#include "Burlix/review/CatchUpStackMenu.h"
#include "BurlixCore/sound/RoviroModelChoice.h"
#include "BurlixCore/sound/RoviroSound.h"

namespace burlix::CardsPageModel {

// The seconds "Show a card for each detection" sets when ticked.
inline constexpr double verdictCardSeconds = 4;
// The still-pointer stepper's range, in whole seconds.
inline constexpr double stillSecondsLower = 1;
inline constexpr double stillSecondsUpper = 30;

// The live model's sounds, then its compound sounds, in that order, without the pop (it has its
// own row) and without the sounds that only block others (speech, background).
std::vector<RoviroSound> offeredSounds(RoviroModelChoice model, std::span<const RoviroSound> compoundSounds);

// Whether the gated rows respond: verdict cards are on (a badge time above 0).
bool cardsOn(double falsePositiveBadgeSeconds);

// "Off", "When the pointer is still", "Always".
std::string_view title(BurlixController::PopCards cards);
// "for N s" with N the seconds truncated toward zero; "for — s" for a number that is not finite
// or beyond a whole number's range.
std::string stillSecondsText(double seconds);

// The same choices as the stack's own menu offers, so the page and the menu never disagree.
using Choice = CatchUpStackMenu::Choice;
// The stack's auto-collapse choices (seconds) and snap choices (pixels), in the order shown.
std::span<const Choice> autoCollapseChoices();
std::span<const Choice> snapChoices();
// The index of the choice whose value equals `value` exactly; none for any other value.
std::optional<std::size_t> choiceIndex(std::span<const Choice> choices, double value);

}  // namespace burlix::CardsPageModel
