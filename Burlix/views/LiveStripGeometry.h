#pragma once
// The live monitor's lanes and what its strip draws for them, as a list of shapes in points on a
// canvas whose origin is the top-left corner (y grows downwards). One band per lane shows the
// last `RoviroLiveState::window` seconds: confidence bars, the threshold as a dashed line, the
// detections as round markers, now at the right edge; the voice-activity lane shows its speech
// stretches instead. The drawing widget only fills and strokes what this lists.
//
// Pure: reads the live state on the main actor, keeps nothing. Values that are not finite never
// become shapes; a canvas size that is not finite or negative counts as 0.
#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "Burlix/controller/RoviroLiveState.h"
#include "BurlixCore/sound/RoviroSound.h"

namespace burlix {

// The identity of one lane: a sound of the live model, a sound of the shadow model, the live
// model's own speech label, or the dictation application's voice-activity detector.
struct RoviroLiveLane {
    enum class Kind { sound, shadow, modelSpeech, silero };
    Kind kind = Kind::sound;
    std::optional<RoviroSound> sound;  // for `sound` and `shadow` only

    static RoviroLiveLane ofSound(RoviroSound sound) { return {Kind::sound, std::move(sound)}; }
    static RoviroLiveLane ofShadow(RoviroSound sound) { return {Kind::shadow, std::move(sound)}; }
    static RoviroLiveLane modelSpeech() { return {Kind::modelSpeech, std::nullopt}; }
    static RoviroLiveLane silero() { return {Kind::silero, std::nullopt}; }

    bool operator==(const RoviroLiveLane&) const = default;
};

struct LiveRect {
    double x = 0;
    double y = 0;
    double width = 0;
    double height = 0;
    bool operator==(const LiveRect&) const = default;
};

struct LiveStripGeometry {
    static constexpr double plotInset = 3;          // above and below each lane's plot area
    static constexpr double baselineHeight = 0.5;
    static constexpr double barFloor = 0.01;        // values at or below draw no bar
    static constexpr double publicationSeconds = 0.105;  // 7 frames of 15 ms: one live frame
    static constexpr double sileroTailSeconds = 2.5;     // a last speech report holds this long
    static constexpr double sileroCornerRadius = 2;
    static constexpr double markerDiameter = 9;
    static constexpr double markerMargin = 6;       // markers this far outside still show
    static constexpr double slashHalf = 3.15;       // the blocked marker's slash, per axis
    static constexpr double speechThreshold = 0.5;  // the model's speech label counts from here

    struct Marker {
        double x = 0;
        double centreY = 0;
        RoviroLiveDetection::Outcome outcome = RoviroLiveDetection::Outcome::recognized;
        bool operator==(const Marker&) const = default;
    };
    struct Lane {
        RoviroLiveLane lane;
        LiveRect plot;      // the band less its insets
        LiveRect baseline;  // under the plot area, full width
        std::vector<LiveRect> sileroStretches;  // rounded, voice-activity lane only
        std::vector<LiveRect> idleBars;          // one fill
        std::vector<LiveRect> matchBars;         // one fill: green, purple for a shadow lane
        std::optional<double> thresholdY;        // dashed, full width
        std::vector<Marker> markers;             // in recorded order
        bool operator==(const Lane&) const = default;
    };

    double width = 0;
    double height = 0;
    std::vector<Lane> lanes;

    // The strip of `lanes` (top to bottom) on a `width` × `height` canvas at uptime `now`.
    static LiveStripGeometry of(const RoviroLiveState& state, std::span<const RoviroLiveLane> lanes, double now,
                                double width, double height);
};

}  // namespace burlix

template <>
struct std::hash<burlix::RoviroLiveLane> {
    std::size_t operator()(const burlix::RoviroLiveLane& lane) const noexcept {
        const std::size_t kind = std::size_t(lane.kind);
        return lane.sound ? std::hash<burlix::RoviroSound>{}(*lane.sound) * 31 + kind : kind;
    }
};
