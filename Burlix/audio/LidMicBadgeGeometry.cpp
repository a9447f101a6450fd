#include "Burlix/audio/LidMicBadgeGeometry.h"

#include <algorithm>

namespace burlix::LidMicBadgeGeometry {

bool Rect::contains(const ScreenPoint& point) const {
    return point.x >= x && point.x < x + width && point.y >= y && point.y < y + height;
}

Rect badgeRect(const Rect& visibleFrame, double labelWidth, bool muteBadgeShown) {
    const double left = visibleFrame.x + leftInset + (muteBadgeShown ? muteBadgeShift : 0);
    return {left, visibleFrame.y + bottomInset, labelWidth + 8, height};
}

Rect grownRect(const Rect& badge, const Rect& screenFrame) {
    Rect grown{badge.x - badge.width * 0.125, badge.y - badge.height * 0.5, badge.width * 1.25, badge.height * 2};
    grown.x = std::max(grown.x, screenFrame.x);
    grown.y = std::max(grown.y, screenFrame.y);
    return grown;
}

bool isNear(const Rect& grown, const ScreenPoint& pointer) {
    const Rect widened{grown.x - nearMargin, grown.y - nearMargin, grown.width + 2 * nearMargin,
                       grown.height + 2 * nearMargin};
    return widened.contains(pointer);
}

}  // namespace burlix::LidMicBadgeGeometry
