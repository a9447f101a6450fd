#pragma once
// The pop ripple as a cue scene: a green dot and ring for the noise model's pops, a red ring for
// the speech program's, violet and cyan rings with a white flash for the template recogniser's,
// whose rings are smooth for a close match and jagged for a poor one. Its side, length and
// brightness follow the user's settings and the pop's loudness. With reduced motion nothing
// scales; every layer only fades in and out.
//
// Also where a cue's square window goes: centred on the pointer, and for the ripple kept wholly
// on the screen under the pointer. Points, y up. Pure; no Qt.
#include <optional>
#include <span>

#include "Burlix/controller/PopVisualizationSettings.h"
#include "Burlix/views/CueScene.h"
#include "BurlixCore/recognizer/PopEventSource.h"

namespace burlix {

// The template recogniser's ring outline for a match quality (0 poor … 1 close).
struct KorvathRingShape {
    enum class Variant { inner = 0, outer = 1 };
    // 20 vertices at quality 0 (or below, or not a number), 31 at 0.5, 42 at 1 and above.
    static int pointCount(double matchQuality);
    // A circle from quality 0.995 up; below it a star-like zigzag around a slightly shifted
    // centre, deeper as the match worsens.
    static CuePath path(CuePoint centre, double radius, double matchQuality, Variant variant);
};

struct PopRippleScene {
    // The side of the standard ripple and of the cursor cue views, in points.
    static constexpr double standardSide = 104;
    static constexpr double cursorCueSide = 112;
    // How long a cue's window stays after its last animation ends (seconds).
    static constexpr double lingering = 0.25;

    static const CueColour cyan;
    static const CueColour violet;
    static const CueColour roviroGreen;
    static const CueColour talonRed;

    // The settings as drawn: hand-edited values are kept within the ranges the controls offer
    // (size 64…180 points, duration 0.5…4, intensity 0.4…1.25; not a number: the default).
    static PopVisualizationSettings drawable(const PopVisualizationSettings& settings);
    // The ripple of one pop in a view `side` points wide.
    static CueScene build(PopEventSource source, double side, const PopVisualizationSettings& settings,
                          const PopVisualizationDynamics& dynamics, bool reduceMotion);
    // The side of a pop's ripple: the settings' size times the loudness multiplier.
    static double sideFor(const PopVisualizationSettings& settings, const PopVisualizationDynamics& dynamics);

    // The square window of side `side` centred on `point`. Kept on screen: moved wholly onto the
    // first of `screens` (full frames) that contains the point; left centred when none does.
    static CueRect frame(CuePoint point, double side, std::span<const CueRect> screens, bool keepOnScreen);
};

}  // namespace burlix
