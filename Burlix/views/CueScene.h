#pragma once
// CueScene: an animated cue as plain data, in points in a square view with y pointing up from the
// bottom-left corner. Each layer is one ring or disc with its colour, line and glow; its
// animations are keyframe groups that start when the cue is shown (each after its own delay),
// hold their first values before it and their last values after it, and stay on the layer. A
// widget only paints what `sample` gives for the time since the cue was shown.
//
// Pure values; no Qt.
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
// runs from key i to key i + 1 along timing i (linear where none is given).
struct CueKeyframes {
    std::vector<double> values;
    std::vector<double> keyTimes;
    std::vector<CueTiming> timings;
    double sample(double fraction) const;
};

// One group: a scale (about the view's centre) and an opacity animation sharing a delay and a
// length, in seconds. An absent member is an empty `values`.
struct CueAnimation {
    std::string key;
    double delay = 0;
    double duration = 0;
    CueKeyframes scale;
    CueKeyframes opacity;
};

// A closed outline: a circle when `vertices` is empty, else the polygon through them.
struct CuePath {
    CuePoint centre;
    double radius = 0;
    std::vector<CuePoint> vertices;
};

struct CueLayer {
    CuePath path;
    bool filled = false;  // a disc; else a ring stroked `lineWidth` wide
    CueColour colour;
    double lineWidth = 0;
    bool miterJoins = false;
    CueColour shadowColour;
    double shadowOpacity = 0;
    double shadowRadius = 0;
    std::vector<CueAnimation> animations;
};

// A layer at one moment: scale 1 and opacity 0 unless an animation says otherwise (a later
// animation of the same layer wins).
struct CueLayerSample {
    double scale = 1;
    double opacity = 0;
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

private:
    double side_;
    std::vector<CueLayer> layers_;
    double animationEnd_ = 0;
};

}  // namespace burlix
