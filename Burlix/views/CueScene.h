#pragma once
// CueScene: an animated cue as plain data, in points in a square view with y pointing up from the
// bottom-left corner. Each layer is one outline (a ring, a disc, or open and closed strokes) with
// its colour, line, dark edge and glow; its animations are keyframe groups that start when the
// cue is shown (each after its own delay), hold their first values before it and their last
// values after it, and stay on the layer. A widget only paints what `sample` gives for the time
// since the cue was shown.
//
// Pure values; no Qt.
#include <optional>
#include <string>
#include <vector>

namespace burlix {

struct CuePoint {
    double x = 0;
    double y = 0;
    bool operator==(const CuePoint&) const = default;
};

struct CueRect {
    double x = 0;  // left
    double y = 0;  // bottom
    double width = 0;
    double height = 0;
    bool contains(CuePoint point) const {
        return point.x >= x && point.x < x + width && point.y >= y && point.y < y + height;
    }
    bool operator==(const CueRect&) const = default;
};

struct CueColour {
    double red = 0;
    double green = 0;
    double blue = 0;
    double alpha = 1;
    bool operator==(const CueColour&) const = default;
};

// The four timing curves of a keyframe segment, as cubic Béziers from (0, 0) to (1, 1).
enum class CueTiming { linear, easeIn, easeOut, easeInEaseOut };
// The curve's progress at `x` (clamped to 0…1).
double cueTimingValue(CueTiming timing, double x);

// Values at key times (fractions of the animation's length, ascending from 0 to 1); segment i
// runs from key i to key i + 1 along timing i (linear where none is given). `pacing` bends the
// animation's own time before the keys are looked up (one curve over the whole length).
struct CueKeyframes {
    std::vector<double> values = {};
    std::vector<double> keyTimes = {};
    std::vector<CueTiming> timings = {};
    CueTiming pacing = CueTiming::linear;
    double sample(double fraction) const;
    // Two values, from one to the other along one curve.
    static CueKeyframes between(double from, double to, CueTiming timing);
    bool operator==(const CueKeyframes&) const = default;
};

// One group sharing a delay and a length, in seconds: a scale and a turn (radians, counter-
// clockwise) about the layer's pivot, a shift (points, y up), the opacity, and how much of the
// outline is drawn (0…1, from its start). An absent member is an empty `values`.
struct CueAnimation {
    std::string key;
    double delay = 0;
    double duration = 0;
    CueKeyframes scale;
    CueKeyframes opacity;
    CueKeyframes rotation;
    CueKeyframes translationX;
    CueKeyframes translationY;
    CueKeyframes strokeEnd;
    bool operator==(const CueAnimation&) const = default;
};

// A run of straight segments (arcs and curves come flattened); closed runs join their ends.
struct CuePolyline {
    std::vector<CuePoint> points;
    bool closed = false;
    bool operator==(const CuePolyline&) const = default;
};

// An outline: a circle when `vertices` and `polylines` are empty, else the closed polygon
// through `vertices`, else the runs of `polylines` (which then stand for the whole path).
struct CuePath {
    CuePoint centre;
    double radius = 0;
    std::vector<CuePoint> vertices = {};
    std::vector<CuePolyline> polylines = {};
    bool operator==(const CuePath&) const = default;
};

struct CueLayer {
    std::string name;
    CuePath path;
    bool filled = false;  // a disc; else a ring stroked `lineWidth` wide
    CueColour colour;
    double lineWidth = 0;
    bool miterJoins = false;
    CueColour shadowColour;
    double shadowOpacity = 0;
    double shadowRadius = 0;
    // A darker line this wide drawn under the outline (none at 0), so the cue reads on any
    // background.
    double edgeWidth = 0;
    CueColour edgeColour;
    // Where the layer scales and turns about; the view's centre when none.
    std::optional<CuePoint> pivot;
    std::vector<CueAnimation> animations;
    bool operator==(const CueLayer&) const = default;
};

// A layer at one moment: scale 1, no turn or shift, the whole outline and opacity 0 unless an
// animation says otherwise (a later animation of the same layer wins).
struct CueLayerSample {
    double scale = 1;
    double opacity = 0;
    double rotation = 0;
    double translationX = 0;
    double translationY = 0;
    double strokeEnd = 1;
    bool operator==(const CueLayerSample&) const = default;
};

class CueScene {
public:
    explicit CueScene(double side) : side_(side) {}

    double side() const { return side_; }
    CuePoint centre() const { return {side_ / 2, side_ / 2}; }
    const std::vector<CueLayer>& layers() const { return layers_; }
    // The latest end (delay + length) of every animation added; 0 without any.
    double animationEnd() const { return animationEnd_; }

    // Adds a layer on top of the others; returns its index.
    std::size_t addLayer(CueLayer layer);
    // Adds an animation group to a layer and raises `animationEnd`.
    void animate(std::size_t layer, CueAnimation animation);

    // Every layer, bottom first, `seconds` after the cue was shown.
    std::vector<CueLayerSample> sample(double seconds) const;

    // Two scenes are equal when they draw the same at every moment: same side, layers and
    // animations.
    bool operator==(const CueScene&) const = default;

private:
    double side_;
    std::vector<CueLayer> layers_;
    double animationEnd_ = 0;
};

}  // namespace burlix
