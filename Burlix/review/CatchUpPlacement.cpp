#include "Burlix/review/CatchUpPlacement.h"

#include <cmath>

#include "Burlix/review/CatchUpStack.h"
#include "Platform/UserDefaults.h"

namespace burlix::CatchUpPlacement {

Rect homeCardFrame(CatchUpCorner corner, const Rect& visible) {
    const double x = isLeft(corner) ? visible.minX() + margin : visible.maxX() - margin - cardWidth;
    const double y = isTop(corner) ? visible.maxY() - margin - cardHeight : visible.minY() + margin;
    return {x, y, cardWidth, cardHeight};
}

Rect cardFrame(CatchUpCorner corner, ScreenPoint nudge, const Rect& visible) {
    const Rect home = homeCardFrame(corner, visible);
    double x = home.minX() + nudge.x;
    if (x < visible.minX()) x = visible.minX();
    if (x > visible.maxX() - home.width) x = visible.maxX() - home.width;
    double y = home.minY() + nudge.y;
    if (y < visible.minY()) y = visible.minY();
    if (y > visible.maxY() - home.height) y = visible.maxY() - home.height;
    return {x, y, home.width, home.height};
}

ScreenPoint storedNudge(const UserDefaults& defaults) {
    // A nudge that is no finite number would carry the card off every screen.
    auto read = [&defaults](std::string_view key) {
        const double value = defaults.number(key).value_or(0);
        return std::isfinite(value) ? value : 0.0;
    };
    return {read("catchUpNudgeX"), read("catchUpNudgeY")};
}

Rect cardFrame(const UserDefaults& defaults, const Rect& visible) {
    return cardFrame(CatchUpStack::corner(defaults), storedNudge(defaults), visible);
}

Rect panelFrame(const Rect& card) {
    return {card.minX() - panelLead, card.minY(), card.width + panelLead, card.height + panelHeadroom};
}

Rect cardInPanel(const Rect& panel) { return {panel.minX() + panelLead, panel.minY(), cardWidth, cardHeight}; }

Rect pillFrame(const Rect& card, CatchUpCorner corner) {
    const double x = isLeft(corner) ? card.minX() : card.maxX() - pillWidth;
    const double y = isTop(corner) ? card.maxY() - pillHeight : card.minY();
    return {x, y, pillWidth, pillHeight};
}

Rect cardForPill(const Rect& pill, CatchUpCorner corner) {
    const double x = isLeft(corner) ? pill.minX() : pill.maxX() - cardWidth;
    const double y = isTop(corner) ? pill.maxY() - cardHeight : pill.minY();
    return {x, y, cardWidth, cardHeight};
}

double distance(const Rect& dropped, bool collapsed, CatchUpCorner corner, const Rect& visible) {
    Rect target = homeCardFrame(corner, visible);
    if (collapsed) target = pillFrame(target, corner);
    return std::hypot(dropped.minX() - target.minX(), dropped.minY() - target.minY());
}

Settled settle(const Rect& dropped, bool collapsed, double snapDistance, const Rect& visible) {
    Settled settled;
    bool first = true;
    for (CatchUpCorner corner : allCases<CatchUpCorner>()) {
        const double measured = distance(dropped, collapsed, corner, visible);
        if (first || measured < settled.nearestDistance) {
            settled.nearest = corner;
            settled.nearestDistance = measured;
            first = false;
        }
    }
    // "Never" still snaps a drop that lands almost exactly home.
    const double snapWithin = std::isfinite(snapDistance) && snapDistance > minimumSnapDistance ? snapDistance : minimumSnapDistance;
    if (settled.nearestDistance < snapWithin) {
        settled.snapped = true;
        settled.corner = settled.nearest;
        settled.nudge = {0, 0};
        return settled;
    }
    const bool left = dropped.midX() < visible.midX();
    const bool top = dropped.midY() > visible.midY();
    settled.corner = allCases<CatchUpCorner>()[(left ? 1 : 0) + (top ? 2 : 0)];
    const Rect card = collapsed ? cardForPill(dropped, settled.corner) : dropped;
    const Rect home = homeCardFrame(settled.corner, visible);
    settled.nudge = {card.minX() - home.minX(), card.minY() - home.minY()};
    return settled;
}

int visibleEdges(std::size_t cards) {
    if (cards < 2) return 0;
    if (cards == 2) return 1;
    if (cards <= 5) return 2;
    return 3;
}

}  // namespace burlix::CatchUpPlacement
