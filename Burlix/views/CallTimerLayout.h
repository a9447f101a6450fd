#pragma once
// CallTimerLayout: where the call-time pill goes and how it looks. The pill stands 60 points
// above the pointer, or beside the catch-up card: 40 points below the card's bottom edge for a
// card in a top corner, 22 points above its top edge for a card in a bottom corner. It shows for
// 1.4 s, then fades out over 0.25 s.
//
// Points with y up from the bottom-left, as every cue's geometry. Pure; no Qt.
#include <string>

#include "Burlix/views/CueScene.h"

namespace burlix {

struct CallTimerLayout {
    // Raw values 0 and 1, as stored by those who name a placement.
    enum class Placement { pointer = 0, card = 1 };

    // Where the catch-up stack's card stands and whether its corner is a top one.
    struct CardSpot {
        CueRect frame;
        bool topCorner = false;
    };

    static constexpr double displaySeconds = 1.4;
    static constexpr double fadeSeconds = 0.25;
    // The label sits 10 points in from the pill's sides and 5 from its top and bottom.
    static constexpr double horizontalPadding = 10;
    static constexpr double verticalPadding = 5;
    // The pill's bottom edge stands this far above the anchor.
    static constexpr double lift = 34;
    static constexpr double timeFontPoints = 15;
    static constexpr double detailFontPoints = 11;
    // Between the time text and the detail, even when the detail is empty.
    static constexpr const char* gap = "  ";

    static const CueColour successColour;  // the time text of a sequence that was fast enough
    static const CueColour failureColour;  // … of one that was too slow (orange)
    static const CueColour detailColour;
    static const CueColour background;

    // 26 points above the pointer.
    static CuePoint pointerAnchor(CuePoint pointer);
    // The card's horizontal middle; 74 points below its bottom for a top corner, 12 below its
    // top for a bottom corner.
    static CuePoint cardAnchor(const CardSpot& card);
    // The pill around a label of `labelWidth` × `labelHeight`: bottom centre at (anchor.x,
    // anchor.y + 34), 20 points wider and 10 higher than the label.
    static CueRect pillFrame(CuePoint anchor, double labelWidth, double labelHeight);
    // Half the pill's height: its ends are round.
    static double cornerRadius(double labelHeight) { return (labelHeight + 2 * verticalPadding) / 2; }
};

}  // namespace burlix
