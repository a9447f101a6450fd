#include "Burlix/views/PointerRest.h"

#include <cmath>

namespace burlix {

namespace {

double pointerDistance(PointerRest::Point a, PointerRest::Point b) { return std::hypot(a.x - b.x, a.y - b.y); }

}  // namespace

PointerRest::PointerRest(Point chosenAt, Area trayIcon, double startSeconds)
    : chosenAt_(chosenAt), trayIcon_(trayIcon), startSeconds_(startSeconds) {}

PointerRest::Verdict PointerRest::observe(Point pointer, double nowSeconds) {
    if (ended_) return *ended_;
    if (nowSeconds - startSeconds_ > giveUpSeconds) return *(ended_ = Verdict::gaveUp);
    if (!left_ && pointerDistance(pointer, chosenAt_) > leaveDistance) left_ = true;
    if (!left_ || trayIcon_.contains(pointer)) {
        anchor_.reset();
        return Verdict::waiting;
    }
    if (!anchor_ || pointerDistance(pointer, *anchor_) > stillDistance) {
        anchor_ = pointer;
        anchorSeconds_ = nowSeconds;
        return Verdict::waiting;
    }
    if (nowSeconds - anchorSeconds_ >= restSeconds) return *(ended_ = Verdict::rested);
    return Verdict::waiting;
}

}  // namespace burlix
