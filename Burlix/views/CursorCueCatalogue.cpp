#include "Burlix/views/CursorCueCatalogue.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <numbers>
#include <optional>
#include <vector>

namespace burlix {

const CueColour CursorCueCatalogue::amber{1, 0.69, 0.2, 1};
const CueColour CursorCueCatalogue::cream{1, 0.91, 0.65, 1};
const CueColour CursorCueCatalogue::coral{1, 0.34, 0.4, 1};
const CueColour CursorCueCatalogue::paleCoral{1, 0.86, 0.82, 1};
const CueColour CursorCueCatalogue::silver{0.8, 0.84, 0.89, 1};
const CueColour CursorCueCatalogue::gold{1, 0.8, 0.24, 1};
const CueColour CursorCueCatalogue::violet{0.7, 0.56, 1, 1};
const CueColour CursorCueCatalogue::lavender{0.88, 0.84, 1, 1};
const CueColour CursorCueCatalogue::speechYellow{1, 0.86, 0.3, 1};

namespace {

using Catalogue = CursorCueCatalogue;
using Span = std::pair<double, double>;
using Segment = std::pair<CuePoint, CuePoint>;

// Arcs are drawn as straight pieces at most this many degrees wide, fine enough at this size.
constexpr double arcStepDegrees = 3;
constexpr int curvePieces = 16;

CuePoint operator+(CuePoint a, CuePoint b) { return {a.x + b.x, a.y + b.y}; }

CuePoint onCircle(CuePoint centre, double radius, double degrees) {
    const double radians = degrees * std::numbers::pi / 180;
    return {centre.x + radius * std::cos(radians), centre.y + radius * std::sin(radians)};
}

// The counterclockwise arc from `start` to `end` degrees, appended to `points`.
void appendArc(std::vector<CuePoint>& points, CuePoint centre, double radius, double start, double end) {
    const int pieces = std::max(2, int(std::ceil(std::abs(end - start) / arcStepDegrees)));
    for (int i = points.empty() ? 0 : 1; i <= pieces; ++i) {
        points.push_back(onCircle(centre, radius, start + (end - start) * i / pieces));
    }
}

CuePolyline circleRun(CuePoint centre, double radius) {
    CuePolyline run;
    appendArc(run.points, centre, radius, 0, 360);
    run.points.pop_back();  // the closing point repeats the first
    run.closed = true;
    return run;
}

// The cubic curve from the last point to `to`, appended to `points`.
void appendCurve(std::vector<CuePoint>& points, CuePoint control1, CuePoint control2, CuePoint to) {
    const CuePoint from = points.back();
    for (int i = 1; i <= curvePieces; ++i) {
        const double s = double(i) / curvePieces;
        const double u = 1 - s;
        const auto at = [&](double a, double b, double c, double d) {
            return u * u * u * a + 3 * u * u * s * b + 3 * u * s * s * c + s * s * s * d;
        };
        points.push_back({at(from.x, control1.x, control2.x, to.x), at(from.y, control1.y, control2.y, to.y)});
    }
}

CuePath runs(std::vector<CuePolyline> polylines) {
    CuePath path;
    path.polylines = std::move(polylines);
    return path;
}

CuePath circle(CuePoint centre, double radius) { return runs({circleRun(centre, radius)}); }

CuePath rays(CuePoint centre, double from, double to, std::initializer_list<double> angles) {
    std::vector<Segment> segments;
    for (double angle : angles) segments.emplace_back(onCircle(centre, from, angle), onCircle(centre, to, angle));
    return Catalogue::lines(segments);
}

CuePath zee(CuePoint p, double h) {
    return runs({CuePolyline{{p + CuePoint{-h, h}, p + CuePoint{h, h}, p + CuePoint{-h, -h}, p + CuePoint{h, -h}}, false}});
}

CuePath bell(CuePoint v) {
    CuePolyline body{{v + CuePoint{-8, -5}}, true};
    appendCurve(body.points, v + CuePoint{-5, -2}, v + CuePoint{-6, 8}, v + CuePoint{0, 8});
    appendCurve(body.points, v + CuePoint{6, 8}, v + CuePoint{5, -2}, v + CuePoint{8, -5});
    return runs({body, CuePolyline{{v + CuePoint{0, 8}, v + CuePoint{0, 10}}, false}});
}

CuePath bubble(CuePoint v) {
    const double left = v.x - 10, right = v.x + 10, bottom = v.y - 6, top = v.y + 8, corner = 5;
    CuePolyline box{{}, true};
    appendArc(box.points, {right - corner, bottom + corner}, corner, -90, 0);
    appendArc(box.points, {right - corner, top - corner}, corner, 0, 90);
    appendArc(box.points, {left + corner, top - corner}, corner, 90, 180);
    appendArc(box.points, {left + corner, bottom + corner}, corner, 180, 270);
    CuePolyline tail{{v + CuePoint{-5, -6}, v + CuePoint{-8, -11}, v + CuePoint{-1, -6}}, false};
    return runs({box, tail});
}

// One mark as the catalogue lists it; sizes before the cue scale.
struct Mark {
    const char* name;
    CuePath path;
    CueColour colour;
    double width;
    double delay;
    double duration;
    double from = 1;
    double to = 1;
    double rotation = 0;
    std::vector<double> swing = {};
    std::vector<double> shake = {};
    CuePoint travel{0, 0};
    std::optional<CuePoint> pivot = std::nullopt;
    float peak = 1;
    bool glow = true;
    bool sweep = false;
};

CuePoint scaled(CuePoint point, CuePoint centre) {
    return {centre.x + Catalogue::cueScale * (point.x - centre.x), centre.y + Catalogue::cueScale * (point.y - centre.y)};
}

CuePath scaled(CuePath path, CuePoint centre) {
    for (CuePolyline& run : path.polylines) {
        for (CuePoint& point : run.points) point = scaled(point, centre);
    }
    return path;
}

CueAnimation animation(std::string key, double delay, double duration) {
    CueAnimation group;
    group.key = std::move(key);
    group.delay = delay;
    group.duration = duration;
    return group;
}

// Fade in fast, hold, dim a little, fade out; never above the peak.
CueKeyframes fade(double peak) { return {{0, peak, peak, 0.85 * peak, 0}, {0, 0.1, 0.42, 0.68, 1}, {}}; }

class Builder {
public:
    Builder(CueScene& scene, bool reduceMotion) : scene_(scene), reduceMotion_(reduceMotion) {}

    void burst(const CueColour& colour, float peak, double from, double to) {
        CueLayer layer = stroked("cue-burst", scaled(circle(scene_.centre(), 16), scene_.centre()), colour, 1.8, true);
        CueAnimation group = animation("cursorCue", 0, Catalogue::burstLength);
        group.opacity = fade(double(peak));
        if (!reduceMotion_ && from != to) group.scale = CueKeyframes::between(from, to, CueTiming::easeOut);
        const auto index = scene_.addLayer(std::move(layer));
        scene_.animate(index, std::move(group));
    }

    void mark(const Mark& mark) {
        const CuePoint centre = scene_.centre();
        double delay = mark.delay;
        double duration = mark.duration;
        if (reduceMotion_) {
            duration = std::min(duration, Catalogue::reducedLength);
            delay = 0;
        }
        CueLayer layer = stroked(mark.name, scaled(mark.path, centre), mark.colour, mark.width, mark.glow);
        if (mark.pivot) layer.pivot = scaled(*mark.pivot, centre);
        const CuePoint travel{mark.travel.x * Catalogue::cueScale, mark.travel.y * Catalogue::cueScale};

        std::vector<CueAnimation> groups;
        if (mark.sweep && !reduceMotion_) {
            // The outline draws itself from a tenth to its whole length in the first moments.
            CueAnimation sweep = animation("cursorCueSweep", delay, duration);
            const double drawn = std::min(duration, 0.18);
            sweep.strokeEnd = drawn < duration
                                  ? CueKeyframes{{0.1, 1, 1}, {0, drawn / duration, 1}, {CueTiming::easeOut}}
                                  : CueKeyframes::between(0.1, 1, CueTiming::easeOut);
            groups.push_back(std::move(sweep));
        }
        CueAnimation group = animation("cursorCue", delay, duration);
        group.opacity = fade(double(mark.peak));
        if (!reduceMotion_) {
            if (mark.from != mark.to) group.scale = CueKeyframes::between(mark.from, mark.to, CueTiming::easeOut);
            if (mark.rotation != 0) group.rotation = CueKeyframes::between(0, mark.rotation, CueTiming::easeOut);
            if (!mark.swing.empty()) {
                group.rotation.values = mark.swing;
                for (std::size_t i = 0; i < mark.swing.size(); ++i) {
                    group.rotation.keyTimes.push_back(mark.swing.size() > 1 ? double(i) / double(mark.swing.size() - 1) : 0);
                }
                group.rotation.pacing = CueTiming::easeInEaseOut;
            }
            if (!mark.shake.empty()) {
                // The shakes come quickly; the last value waits for the end.
                for (std::size_t i = 0; i < mark.shake.size(); ++i) {
                    group.translationX.values.push_back(Catalogue::cueScale * mark.shake[i]);
                    group.translationX.keyTimes.push_back(i + 1 == mark.shake.size() ? 1.0 : double(i) * 0.07);
                }
            }
            if (travel.x != 0) group.translationX = CueKeyframes::between(-0.5 * travel.x, 0.5 * travel.x, CueTiming::easeOut);
            if (travel.y != 0) group.translationY = CueKeyframes::between(-0.5 * travel.y, 0.5 * travel.y, CueTiming::easeOut);
        }
        groups.push_back(std::move(group));

        const auto index = scene_.addLayer(std::move(layer));
        for (CueAnimation& each : groups) scene_.animate(index, std::move(each));
    }

private:
    static CueLayer stroked(std::string name, CuePath path, const CueColour& colour, double width, bool glow) {
        CueLayer layer;
        layer.name = std::move(name);
        layer.path = std::move(path);
        layer.colour = colour;
        layer.lineWidth = Catalogue::cueScale * width;
        layer.edgeWidth = Catalogue::cueScale * width + 3;
        layer.edgeColour = CueColour{0, 0, 0, 0.55};
        if (glow) {
            layer.shadowColour = colour;
            layer.shadowOpacity = 0.8;
            layer.shadowRadius = 3.5;
        }
        return layer;
    }

    CueScene& scene_;
    bool reduceMotion_;
};

constexpr double pi = std::numbers::pi;

void buildStyle(Builder& add, CursorCueStyle style, CuePoint c) {
    const CuePoint v = c + CuePoint{17, 17};
    using S = CursorCueStyle;
    switch (style) {
        case S::off:
        case S::originalPop:
            return;
        case S::pulse:
            add.mark({.name = "outer-ring", .path = circle(c, 23), .colour = Catalogue::amber, .width = 2.4, .delay = 0.08,
                      .duration = 0.62, .from = 0.8, .to = 1.4});
            add.mark({.name = "inner-ring", .path = circle(c, 15), .colour = Catalogue::cream, .width = 2.6, .delay = 0,
                      .duration = 0.62, .from = 0.75, .to = 1.4});
            return;
        case S::spark:
            add.burst(Catalogue::amber, 0.7f, 0.75, 1.6);
            add.mark({.name = "diagonal-rays", .path = rays(c, 16, 21, {45, 135, 225, 315}), .colour = Catalogue::amber,
                      .width = 2.4, .delay = 0.035, .duration = 0.62, .from = 0.8, .to = 1.3});
            add.mark({.name = "cardinal-rays", .path = rays(c, 15, 25, {0, 90, 180, 270}), .colour = Catalogue::cream,
                      .width = 2.8, .delay = 0, .duration = 0.62, .from = 0.72, .to = 1.3});
            return;
        case S::orbit:
            add.burst(Catalogue::amber, 0.7f, 0.75, 1.6);
            add.mark({.name = "lower-orbit", .path = Catalogue::orbit(c, 200), .colour = Catalogue::amber, .width = 2.6,
                      .delay = 0, .duration = 0.62, .rotation = pi / 3});
            add.mark({.name = "upper-orbit", .path = Catalogue::orbit(c, 20), .colour = Catalogue::cream, .width = 2.8,
                      .delay = 0, .duration = 0.62, .rotation = pi / 3});
            return;
        case S::bellRing: {
            add.burst(Catalogue::gold, 0.7f, 0.75, 1.6);
            const std::array<Span, 2> waves{Span{150, 205}, Span{-25, 30}};
            const std::array<Span, 2> echo{Span{155, 200}, Span{-20, 25}};
            add.mark({.name = "bell-waves", .path = Catalogue::arcs(v, 14, waves), .colour = Catalogue::cream, .width = 2.2,
                      .delay = 0.05, .duration = 0.62, .from = 0.8, .to = 1.3, .pivot = v});
            add.mark({.name = "bell-echo", .path = Catalogue::arcs(v, 19, echo), .colour = Catalogue::amber, .width = 1.9,
                      .delay = 0.13, .duration = 0.62, .from = 0.85, .to = 1.2, .pivot = v});
            const std::vector<double> swing{0, 0.38, -0.26, 0.15, -0.06, 0};
            std::vector<double> clapperSwing;
            for (double angle : swing) clapperSwing.push_back(angle * 1.35);
            add.mark({.name = "bell-body", .path = bell(v), .colour = Catalogue::gold, .width = 2.6, .delay = 0,
                      .duration = 0.62, .swing = swing, .pivot = v + CuePoint{0, 9}});
            add.mark({.name = "bell-clapper", .path = circle(v + CuePoint{0, -8}, 1.4), .colour = Catalogue::cream,
                      .width = 2.2, .delay = 0.03, .duration = 0.62, .swing = clapperSwing, .pivot = v + CuePoint{0, 9}});
            return;
        }
        case S::zzhDrift:
            add.burst(Catalogue::violet, 0.7f, 0.75, 1.6);
            add.mark({.name = "zzh-1", .path = zee(c + CuePoint{11, 11}, 3), .colour = Catalogue::violet, .width = 2.2,
                      .delay = 0, .duration = 0.62, .travel = {4, 5}});
            add.mark({.name = "zzh-2", .path = zee(c + CuePoint{21, 19}, 4), .colour = Catalogue::violet, .width = 2.6,
                      .delay = 0.07, .duration = 0.62, .travel = {4, 5}});
            add.mark({.name = "zzh-3", .path = zee(c + CuePoint{32, 29}, 5.5), .colour = Catalogue::lavender, .width = 2.6,
                      .delay = 0.14, .duration = 0.62, .travel = {4, 5}});
            return;
        case S::cancelSlash: {
            add.burst(Catalogue::coral, 0.7f, 0.75, 1.6);
            const std::array<Span, 2> echo{Span{112, 170}, Span{218, 286}};
            const std::array<Segment, 1> slash{Segment{v + CuePoint{-5, -5}, v + CuePoint{5, 5}}};
            add.mark({.name = "cancel-echo", .path = Catalogue::arcs(c, 24, echo), .colour = Catalogue::coral, .width = 2.2,
                      .delay = 0, .duration = 0.62, .from = 1.2, .to = 0.88});
            add.mark({.name = "cancel-circle", .path = circle(v, 10), .colour = Catalogue::coral, .width = 3.0, .delay = 0,
                      .duration = 0.62, .from = 1.25, .to = 0.95});
            add.mark({.name = "cancel-slash", .path = Catalogue::lines(slash), .colour = Catalogue::paleCoral, .width = 3.0,
                      .delay = 0.035, .duration = 0.62, .from = 1.25, .to = 0.95});
            return;
        }
        case S::dismissX: {
            add.burst(Catalogue::coral, 0.7f, 0.75, 1.6);
            const std::array<Span, 3> broken{Span{92, 157}, Span{180, 244}, Span{270, 325}};
            const std::array<Segment, 2> cross{Segment{v + CuePoint{-6, -6}, v + CuePoint{6, 6}},
                                               Segment{v + CuePoint{-6, 6}, v + CuePoint{6, -6}}};
            add.mark({.name = "dismiss-break", .path = Catalogue::arcs(c, 22, broken), .colour = Catalogue::coral,
                      .width = 2.3, .delay = 0, .duration = 0.62, .from = 1.12, .to = 0.82});
            add.mark({.name = "dismiss-cross", .path = Catalogue::lines(cross), .colour = Catalogue::paleCoral, .width = 3.3,
                      .delay = 0.02, .duration = 0.62, .from = 1.25, .to = 0.9});
            return;
        }
        case S::stopSign: {
            add.burst(Catalogue::coral, 0.7f, 0.75, 1.6);
            const std::array<Span, 2> brake{Span{150, 205}, Span{244, 298}};
            const std::array<Segment, 1> bar{Segment{v + CuePoint{-4.5, 0}, v + CuePoint{4.5, 0}}};
            add.mark({.name = "stop-brake", .path = Catalogue::arcs(c, 23, brake), .colour = Catalogue::paleCoral,
                      .width = 2.2, .delay = 0, .duration = 0.62, .from = 1.18, .to = 0.9});
            add.mark({.name = "stop-octagon", .path = Catalogue::polygon(v, 10, 8), .colour = Catalogue::coral, .width = 3.0,
                      .delay = 0, .duration = 0.62, .from = 1.2, .to = 0.96});
            add.mark({.name = "stop-bar", .path = Catalogue::lines(bar), .colour = Catalogue::paleCoral, .width = 3.1,
                      .delay = 0.035, .duration = 0.62, .from = 1.2, .to = 0.96});
            return;
        }
        case S::erase: {
            add.burst(Catalogue::coral, 0.7f, 0.75, 1.6);
            const std::array<Segment, 3> traces{Segment{c + CuePoint{-20, 15}, c + CuePoint{-12, 15}},
                                                Segment{c + CuePoint{-24, 9}, c + CuePoint{-17, 9}},
                                                Segment{c + CuePoint{-22, -11}, c + CuePoint{-14, -11}}};
            const std::array<Segment, 1> strike{Segment{v + CuePoint{-8, -8}, v + CuePoint{7, 7}}};
            const CuePath body = runs({CuePolyline{{v + CuePoint{-7, -3}, v + CuePoint{1, 6}, v + CuePoint{7, 1},
                                                    v + CuePoint{0, -7}, v + CuePoint{-4, -7}},
                                                   true}});
            add.mark({.name = "erase-traces", .path = Catalogue::lines(traces), .colour = Catalogue::coral, .width = 2.4,
                      .delay = 0, .duration = 0.62, .travel = {6, 0}});
            add.mark({.name = "erase-body", .path = body, .colour = Catalogue::paleCoral, .width = 2.9, .delay = 0.02,
                      .duration = 0.62, .travel = {6, -3}});
            add.mark({.name = "erase-strike", .path = Catalogue::lines(strike), .colour = Catalogue::coral, .width = 2.5,
                      .delay = 0.06, .duration = 0.62, .travel = {6, -3}});
            return;
        }
        case S::nothingToCancel: {
            add.burst(Catalogue::silver, 0.5f, 0.75, 1.6);
            const std::array<Span, 2> echo{Span{112, 170}, Span{218, 286}};
            const std::array<Span, 4> ring{Span{0, 65}, Span{90, 155}, Span{180, 245}, Span{270, 335}};
            add.mark({.name = "idle-echo", .path = Catalogue::arcs(c, 24, echo), .colour = Catalogue::silver, .width = 1.8,
                      .delay = 0, .duration = 0.62, .from = 1, .to = 1.08});
            add.mark({.name = "idle-ring", .path = Catalogue::arcs(v, 10, ring), .colour = Catalogue::silver, .width = 2.5,
                      .delay = 0, .duration = 0.62, .from = 1, .to = 1.08});
            return;
        }
        case S::nothingToInsert: {
            add.burst(Catalogue::silver, 0.5f, 0.75, 1.6);
            const std::array<Segment, 3> caret{Segment{v + CuePoint{0, -9}, v + CuePoint{0, 9}},
                                               Segment{v + CuePoint{-4, 9}, v + CuePoint{4, 9}},
                                               Segment{v + CuePoint{-4, -9}, v + CuePoint{4, -9}}};
            add.mark({.name = "caret-beam", .path = Catalogue::lines(caret), .colour = Catalogue::silver, .width = 2.4,
                      .delay = 0, .duration = 0.62, .from = 1, .to = 1.08});
            return;
        }
        case S::pending: {
            const std::array<Span, 1> open{Span{90, 400}};
            add.mark({.name = "pending-sweep", .path = Catalogue::arcs(v, 10, open), .colour = Catalogue::cream, .width = 2.6,
                      .delay = 0, .duration = 0.5, .rotation = -pi / 2, .pivot = v, .sweep = true});
            add.mark({.name = "pending-halo", .path = circle(v, 14), .colour = Catalogue::silver, .width = 1.4, .delay = 0,
                      .duration = 0.5, .from = 0.85, .to = 1, .pivot = v, .peak = 0.55f, .glow = false});
            return;
        }
        case S::speechBlocked: {
            add.burst(Catalogue::speechYellow, 0.7f, 1.5, 0.9);
            const std::vector<double> shake{0, -3.5, 3, -2, 1, 0, 0};
            const std::array<Segment, 1> strike{Segment{v + CuePoint{-5, -6}, v + CuePoint{8, 8}}};
            add.mark({.name = "speech-bubble", .path = bubble(v), .colour = Catalogue::speechYellow, .width = 2.6,
                      .delay = 0, .duration = 0.62, .shake = shake});
            add.mark({.name = "speech-strike", .path = Catalogue::lines(strike), .colour = Catalogue::cream, .width = 2.8,
                      .delay = 0.03, .duration = 0.62, .shake = shake});
            return;
        }
    }
}

}  // namespace

CueScene CursorCueCatalogue::build(CursorCueStyle style, bool reduceMotion) {
    CueScene scene(side);
    Builder builder(scene, reduceMotion);
    buildStyle(builder, style, scene.centre());
    return scene;
}

CuePath CursorCueCatalogue::orbit(CuePoint centre, double angle) {
    CuePolyline arc;
    appendArc(arc.points, centre, 20, angle, angle + 55);
    // The dot runs a little ahead of the arc's end.
    return runs({arc, circleRun(onCircle(centre, 20, angle + 76), 1)});
}

CuePath CursorCueCatalogue::arcs(CuePoint centre, double radius, std::span<const std::pair<double, double>> spans) {
    std::vector<CuePolyline> pieces;
    for (const auto& [start, end] : spans) {
        CuePolyline arc;
        appendArc(arc.points, centre, radius, start, end);
        pieces.push_back(std::move(arc));
    }
    return runs(std::move(pieces));
}

CuePath CursorCueCatalogue::lines(std::span<const std::pair<CuePoint, CuePoint>> segments) {
    std::vector<CuePolyline> pieces;
    for (const auto& [from, to] : segments) pieces.push_back(CuePolyline{{from, to}, false});
    return runs(std::move(pieces));
}

CuePath CursorCueCatalogue::polygon(CuePoint centre, double radius, int sides) {
    CuePolyline corners{{}, true};
    for (int i = 0; i < sides; ++i) corners.points.push_back(onCircle(centre, radius, i * 360.0 / sides + 22.5));
    return runs({corners});
}

}  // namespace burlix
