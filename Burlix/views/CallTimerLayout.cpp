#include "Burlix/views/CallTimerLayout.h"

namespace burlix {

namespace {

// The pointer's anchor is lifted by the cue's height and gap, less the pill's own lift.
constexpr double pointerCueHeight = 56;
constexpr double pointerGap = 4;
constexpr double belowTopCard = 40;
constexpr double aboveBottomCard = 22;

}  // namespace

const CueColour CallTimerLayout::successColour{0.45, 0.95, 0.55, 1};
const CueColour CallTimerLayout::failureColour{1.0, 0.7, 0.3, 1};
const CueColour CallTimerLayout::detailColour{1, 1, 1, 0.85};
const CueColour CallTimerLayout::background{0, 0, 0, 0.72};

CuePoint CallTimerLayout::pointerAnchor(CuePoint pointer) {
    return {pointer.x, pointer.y + pointerCueHeight + pointerGap - lift};
}

CuePoint CallTimerLayout::cardAnchor(const CardSpot& card) {
    const double x = card.frame.x + card.frame.width / 2;
    if (card.topCorner) return {x, card.frame.y - belowTopCard - lift};
    return {x, card.frame.y + card.frame.height + aboveBottomCard - lift};
}

CueRect CallTimerLayout::pillFrame(CuePoint anchor, double labelWidth, double labelHeight) {
    const double width = labelWidth + 2 * horizontalPadding;
    const double height = labelHeight + 2 * verticalPadding;
    return {anchor.x - width / 2, anchor.y + lift, width, height};
}

}  // namespace burlix
