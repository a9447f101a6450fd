#pragma once
// LidMicWarningPill: the microphone warning as a small dark badge in the bottom-left corner of
// the first screen, beside the speech light (and the playback mute badge when that shows). When
// the warning suggests another input, the badge names it ("Use …") and, as the pointer comes
// within 50 points, grows into a bordered button whose click runs the fix action; otherwise the
// pointer passes through it.
//
// Main thread only. The controller hands it every change of its warning; the same warning twice
// changes nothing, any other rebuilds the badge, small and ungrown.
#include <functional>
#include <memory>
#include <optional>

#include "Burlix/audio/LidMicBadgeGeometry.h"
#include "Burlix/audio/LidMicWarning.h"
#include "Burlix/controller/ListeningPorts.h"
#include "Platform/Dispatch.h"

class QWidget;

namespace burlix {

class LidMicWarningPill final : public LidMicBadge {
public:
    // How often the pointer is watched while a suggestion shows (seconds).
    static constexpr double proximityInterval = 0.08;

    LidMicWarningPill();
    ~LidMicWarningPill() override;
    LidMicWarningPill(const LidMicWarningPill&) = delete;
    LidMicWarningPill& operator=(const LidMicWarningPill&) = delete;

    void show(const std::optional<LidMicWarning::Warning>& warning) override;
    void setFixAction(std::function<void()> action) override { onFix_ = std::move(action); }
    // Places the warning on show anew (the playback mute badge came or went).
    void reshow();

    // Whether the playback mute badge is on screen (it pushes this badge 20 points right).
    std::function<bool()> muteBadgeShown;
    // The pointer in Qt's global coordinates; none when it cannot be read. By default the cursor.
    std::function<std::optional<ScreenPoint>()> pointer;

    const std::optional<LidMicWarning::Warning>& shown() const { return shown_; }
    QWidget* window() const;
    bool isGrown() const { return isGrown_; }
    // In points, y up.
    const LidMicBadgeGeometry::Rect& badgeRect() const { return badgeRect_; }
    const LidMicBadgeGeometry::Rect& grownRect() const { return grownRect_; }

private:
    class Panel;
    void followPointer();
    void place(const LidMicBadgeGeometry::Rect& target);

    std::optional<LidMicWarning::Warning> shown_;
    std::function<void()> onFix_;
    std::unique_ptr<Panel> panel_;
    std::unique_ptr<Timer> proximityTimer_;
    LidMicBadgeGeometry::Rect badgeRect_;
    LidMicBadgeGeometry::Rect grownRect_;
    double primaryHeight_ = 0;  // the first screen's height, for flipping y
    bool isGrown_ = false;
    std::shared_ptr<LidMicWarningPill*> self_ = std::make_shared<LidMicWarningPill*>(this);
};

}  // namespace burlix
