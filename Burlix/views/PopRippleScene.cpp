#include "Burlix/views/PopRippleScene.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace burlix {

const CueColour PopRippleScene::cyan{0.27, 0.86, 1.0, 1};
const CueColour PopRippleScene::violet{0.7, 0.47, 1.0, 1};
const CueColour PopRippleScene::roviroGreen{0.19, 0.82, 0.35, 1};
const CueColour PopRippleScene::talonRed{1.0, 0.27, 0.23, 1};

int KorvathRingShape::pointCount(double matchQuality) {
    if (!(matchQuality >= 0)) return 20;
    const double count = std::round(42 - 22 * (1 - std::min(matchQuality, 1.0)));
    return std::max(20, int(count));
}

CuePath KorvathRingShape::path(CuePoint centre, double radius, double matchQuality, Variant variant) {
    if (matchQuality >= 0.995) return CuePath{centre, radius, {}};
    const int count = pointCount(matchQuality);
    const double irregularity = matchQuality >= 0 ? 1 - std::min(matchQuality, 1.0) : 1;
    const bool outer = variant == Variant::outer;
    const CuePoint shifted{centre.x + irregularity * (outer ? -0.06 : 0.07) * radius,
                           centre.y + irregularity * (outer ? 0.07 : -0.05) * radius};
    const double phase = outer ? 1.75 : 0.35;
    const double amplitude = 0.16 * irregularity;
    CuePath path{shifted, radius, {}};
    path.vertices.reserve(std::size_t(count));
    for (int i = 0; i < count; ++i) {
        const double theta = 2 * std::numbers::pi * i / count;
        // The alternating term makes the zigzag; the sines make it uneven.
        const double wobble = 0.72 * (0.3 * std::sin(7 * theta - 0.45 * phase) + 0.5 * std::sin(3 * theta + phase) +
                                      0.2 * std::cos(11 * theta + 1.3 * phase)) +
                              (i % 2 == 0 ? 0.28 : -0.28);
        const double r = radius * (1 + amplitude * wobble);
        path.vertices.push_back({shifted.x + r * std::cos(theta), shifted.y + r * std::sin(theta)});
    }
    return path;
}

namespace {

struct Look {
    const PopVisualizationSettings& settings;
    const PopVisualizationDynamics& dynamics;
    CuePoint centre;
    double k;  // lengths are given for the standard side

    double intensity() const { return settings.intensity; }
    double glow() const { return dynamics.glowMultiplier; }

    CueLayer ring(const CueColour& colour, CuePath path, double lineWidth) const {
        CueLayer layer;
        layer.path = std::move(path);
        layer.colour = colour;
        layer.shadowColour = colour;
        layer.lineWidth = lineWidth * k * intensity();
        layer.shadowOpacity = std::min(0.72 * glow() * intensity(), 1.0);
        layer.shadowRadius = 5 * glow() * intensity() * k;
        return layer;
    }
    CueLayer circleRing(const CueColour& colour, double radius, double lineWidth) const {
        return ring(colour, CuePath{centre, radius * k, {}}, lineWidth);
    }
    CueLayer filledCircle(double radius, const CueColour& colour) const {
        CueLayer layer;
        layer.path = CuePath{centre, radius * k, {}};
        layer.filled = true;
        layer.colour = colour;
        layer.shadowColour = colour;
        layer.shadowOpacity = std::min(0.8 * intensity() * glow(), 1.0);
        layer.shadowRadius = 7 * k * intensity() * glow();
        return layer;
    }
    CueLayer flash() const {
        CueLayer layer;
        layer.path = CuePath{centre, 4.5 * k, {}};
        layer.filled = true;
        layer.colour = CueColour{1, 1, 1, 1};
        layer.shadowColour = PopRippleScene::cyan;
        layer.shadowOpacity = std::min(intensity() * glow(), 1.0);
        layer.shadowRadius = 8 * k * intensity() * glow();
        return layer;
    }

    // A ring spreading out: scale up fast then on, opacity up, held, gone.
    CueAnimation ripple(double startScale, double endScale, double peak, double delay, double length) const {
        CueAnimation animation;
        animation.key = "pop-ripple";
        animation.delay = delay;
        animation.duration = length * settings.duration;
        animation.scale = {{startScale, 1, endScale}, {0, 0.2, 1}, {CueTiming::easeOut, CueTiming::easeOut}};
        const double p = std::min(peak * intensity(), 1.0);
        animation.opacity = {{0, p, 0.85 * p, 0}, {0, 0.08, 0.55, 1}, {}};
        return animation;
    }
    CueAnimation pop(double length, double startScale, double peakScale) const {
        CueAnimation animation;
        animation.key = "pop-burst";
        animation.duration = length * settings.duration;
        animation.scale = {{startScale, peakScale, 1.0, 0.72},
                           {0, 0.3, 0.55, 1},
                           {CueTiming::easeOut, CueTiming::easeInEaseOut, CueTiming::easeIn}};
        animation.opacity = {{0, std::min(intensity(), 1.0), std::min(0.92 * intensity(), 1.0), 0}, {0, 0.15, 0.58, 1}, {}};
        return animation;
    }
    CueAnimation flashing() const {
        CueAnimation animation;
        animation.key = "pop-flash";
        animation.duration = 0.26 * settings.duration;
        animation.scale = {{0.3, 1.25, 0.72}, {0, 0.42, 1}, {CueTiming::easeOut, CueTiming::easeInEaseOut}};
        animation.opacity = {{0, 1, 0}, {0, 0.3, 1}, {}};
        return animation;
    }
    // Reduced motion: a fade in and out; the delay is not stretched with the length.
    CueAnimation fade(double delay, double length, double peak) const {
        CueAnimation animation;
        animation.key = "pop-fade";
        animation.delay = delay;
        animation.duration = length * settings.duration;
        animation.opacity = {{0, std::min(intensity() * peak, 1.0), 0}, {0, 0.28, 1}, {}};
        return animation;
    }
};

}  // namespace

PopVisualizationSettings PopRippleScene::drawable(const PopVisualizationSettings& settings) {
    const auto within = [](double value, double low, double high, double fallback) {
        return std::isnan(value) ? fallback : std::clamp(value, low, high);
    };
    return {within(settings.size, 64, 180, 104), within(settings.duration, 0.5, 4, 1), within(settings.intensity, 0.4, 1.25, 1)};
}

CueScene PopRippleScene::build(PopEventSource source, double side, const PopVisualizationSettings& stored,
                               const PopVisualizationDynamics& dynamics, bool reduceMotion) {
    const PopVisualizationSettings settings = drawable(stored);
    CueScene scene(side);
    const Look look{settings, dynamics, scene.centre(), side / standardSide};
    switch (source) {
        case PopEventSource::roviro: {
            const auto ring = scene.addLayer(look.circleRing(roviroGreen, 10, 3.8));
            const auto dot = scene.addLayer(look.filledCircle(6.5, roviroGreen));
            scene.animate(dot, reduceMotion ? look.fade(0, 0.3, 1.0) : look.pop(0.3, 0.25, 1.32));
            scene.animate(ring, reduceMotion ? look.fade(0.02, 0.34, 0.85) : look.ripple(0.55, 2.0, 0.92, 0.025, 0.4));
            break;
        }
        case PopEventSource::talon: {
            const auto ring = scene.addLayer(look.circleRing(talonRed, 12, 4));
            scene.animate(ring, reduceMotion ? look.fade(0, 0.34, 0.95) : look.ripple(0.45, 1.75, 1.0, 0, 0.4));
            break;
        }
        case PopEventSource::native: {
            const double q = dynamics.matchQuality;
            auto outerLayer = look.ring(violet, KorvathRingShape::path(look.centre, 15 * look.k, q, KorvathRingShape::Variant::outer), 2.4);
            auto innerLayer = look.ring(cyan, KorvathRingShape::path(look.centre, 11 * look.k, q, KorvathRingShape::Variant::inner), 3);
            // A poor match keeps its corners sharp.
            outerLayer.miterJoins = innerLayer.miterJoins = q < 0.6;
            const auto outer = scene.addLayer(std::move(outerLayer));
            const auto inner = scene.addLayer(std::move(innerLayer));
            const auto flash = scene.addLayer(look.flash());
            scene.animate(inner, reduceMotion ? look.fade(0, 0.28, 0.92) : look.ripple(0.42, 2.65, 0.96, 0, 0.42));
            scene.animate(outer, reduceMotion ? look.fade(0.02, 0.32, 0.72) : look.ripple(0.38, 2.35, 0.78, 0.04, 0.46));
            scene.animate(flash, reduceMotion ? look.fade(0, 0.2, 1.0) : look.flashing());
            break;
        }
    }
    return scene;
}

double PopRippleScene::sideFor(const PopVisualizationSettings& settings, const PopVisualizationDynamics& dynamics) {
    return drawable(settings).size * dynamics.sizeMultiplier;
}

CueRect PopRippleScene::frame(CuePoint point, double side, std::span<const CueRect> screens, bool keepOnScreen) {
    CueRect frame{point.x - side / 2, point.y - side / 2, side, side};
    if (!keepOnScreen) return frame;
    const auto screen = std::ranges::find_if(screens, [point](const CueRect& candidate) { return candidate.contains(point); });
    if (screen == screens.end()) return frame;
    // The lower bound first, then the upper one wins (a ripple wider than the screen hangs off
    // its bottom-left).
    frame.x = std::min(std::max(frame.x, screen->x), screen->x + screen->width - side);
    frame.y = std::min(std::max(frame.y, screen->y), screen->y + screen->height - side);
    return frame;
}

}  // namespace burlix
