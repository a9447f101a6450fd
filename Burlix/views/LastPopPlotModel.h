#pragma once
// LastPopPlotModel: the arithmetic and texts of the small plot of the Korvath recogniser's latest
// pops: each pop placed by its template match distance (across, 8.5 at the left to 3.5 at the
// right, so the closest matches sit at the right) and its power (up, −30 to −12 dBFS), joined in
// time order by a faint trail, the newest dot large and ringed.
//
// Geometry is in points inside the plot's canvas, y growing downward. A value outside a domain
// lands on the nearer edge; a value that is not a number lands on the left edge across and on
// the bottom edge up, so no pop is ever lost off the canvas.
//
// Plain values; any thread.
#include <string>
#include <utility>
#include <vector>

#include "Burlix/controller/BurlixControllerIntake.h"
#include "Burlix/views/SoundPlotSymbol.h"

namespace burlix {

class LastPopPlotModel {
public:
    // The domains: the left edge is the recogniser's default sensitivity.
    static constexpr double farDistance = 8.5, nearDistance = 3.5;
    static constexpr double quietDBFS = -30, loudDBFS = -12;

    struct Dot {
        PlotPoint centre;
        double radius = 0;
        double opacity = 0;
        bool isNewest = false;  // the newest is ringed in white, 2 points further out
        bool operator==(const Dot&) const = default;
    };
    struct Line {
        PlotPoint from, to;
        bool operator==(const Line&) const = default;
    };

    // The pops, oldest first (the controller keeps the 12 newest).
    explicit LastPopPlotModel(std::vector<PopVisualizationSignal> pops);

    bool isEmpty() const { return pops_.empty(); }
    // "Power -17.3 dBFS" of the newest pop; "Power —" without one or when it is not finite.
    std::string powerText() const;
    // "Match 5.12" of the newest pop; "Match —" likewise.
    std::string matchText() const;
    // "No Korvath pops yet", or "5 recent pops. Power -17.3 dBFS, Match 5.12".
    std::string accessibilityValue() const;

    // Where a pop lies on a canvas of `width` × `height`.
    static PlotPoint position(const PopVisualizationSignal& signal, double width, double height);
    // The trail's corners, oldest first; empty for fewer than two pops.
    std::vector<PlotPoint> trail(double width, double height) const;
    // One dot per pop, oldest first so newer ones are painted over older ones.
    std::vector<Dot> dots(double width, double height) const;
    // The grid: lines at a quarter, a half and three quarters of each side.
    static std::vector<Line> grid(double width, double height);

private:
    std::vector<PopVisualizationSignal> pops_;
};

}  // namespace burlix
