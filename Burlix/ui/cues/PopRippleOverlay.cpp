#include "Burlix/ui/cues/PopRippleOverlay.h"

#include <cmath>

#include <QGuiApplication>
#include <QScreen>

#include "Burlix/views/CursorCueCatalogue.h"
#include "Burlix/views/PopRippleScene.h"
#include "Platform/Dispatch.h"
#include "Platform/InputEvents.h"

namespace burlix {

PopRippleOverlay::PopRippleOverlay() {
    screens = [] {
        std::vector<QRect> frames;
        if (QScreen* primary = QGuiApplication::primaryScreen()) frames.push_back(primary->geometry());
        for (QScreen* screen : QGuiApplication::screens()) {
            if (screen != QGuiApplication::primaryScreen()) frames.push_back(screen->geometry());
        }
        return frames;
    };
    reduceMotion = desktopReducesMotion;
}

PopRippleOverlay::~PopRippleOverlay() { *self_ = nullptr; }

void PopRippleOverlay::show(CursorCueStyle style, QPoint at) {
    if (style == CursorCueStyle::off) return;
    const bool reduced = reduceMotion && reduceMotion();
    CueScene scene = style == CursorCueStyle::originalPop
                         ? PopRippleScene::build(PopEventSource::roviro, PopRippleScene::standardSide, {}, {}, reduced)
                         : CursorCueCatalogue::build(style, reduced);
    present(std::make_unique<CueCanvas>(std::move(scene)), at, false);
}

void PopRippleOverlay::showRipple(PopEventSource source, const PopVisualizationSettings& settings,
                                  const PopVisualizationDynamics& dynamics, QPoint at) {
    const bool reduced = reduceMotion && reduceMotion();
    const double side = PopRippleScene::sideFor(settings, dynamics);
    present(std::make_unique<CueCanvas>(PopRippleScene::build(source, side, settings, dynamics, reduced)), at, true);
}

void PopRippleOverlay::present(std::unique_ptr<CueCanvas> canvas, QPoint at, bool keepOnScreen) {
    const std::int64_t generation = ++generation_;
    if (panel_) panel_->hide();

    // The placement is worked out with y up from the primary screen's bottom, as cue geometry
    // is everywhere, and turned back for the window.
    const std::vector<QRect> frames = screens ? screens() : std::vector<QRect>();
    const double flip = frames.empty() ? 0.0 : double(frames.front().y() + frames.front().height());
    std::vector<CueRect> upward;
    upward.reserve(frames.size());
    for (const QRect& frame : frames) {
        upward.push_back({double(frame.x()), flip - double(frame.y() + frame.height()), double(frame.width()),
                          double(frame.height())});
    }
    const double side = canvas->width();
    const CueRect placed = PopRippleScene::frame({double(at.x()), flip - double(at.y())}, side, upward, keepOnScreen);
    canvas->move(int(std::lround(placed.x)), int(std::lround(flip - placed.y - placed.height)));

    const double lifetime = canvas->scene().animationEnd() + PopRippleScene::lingering;
    panel_ = std::move(canvas);
    panel_->show();
    panel_->repaint();
    MainActor::asyncAfter(lifetime, [self = self_, generation] {
        PopRippleOverlay* overlay = *self;
        if (overlay == nullptr || overlay->generation_ != generation) return;
        overlay->panel_.reset();
    });
}

}  // namespace burlix
