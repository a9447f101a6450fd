#pragma once
// LiveViewModel: everything the live sound monitor shows at one redraw, computed afresh from the
// live state, the live model's sounds and the moment of the redraw: the header (subtitle,
// headline, whether the power meter shows), the lanes in order with their names, keys, activity
// dots and readouts, and the heights of the lane area. Nothing is cached between redraws.
//
// Pure and Qt-free; main actor (it reads the live state). Numbers that are not finite show as
// "—" or fall through to the next rule; none reaches an integer conversion.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Burlix/views/LiveStripGeometry.h"

namespace burlix {

struct LiveViewModel {
    // The text styles of the monitor, strongest first.
    enum class Tier { primary, secondary, tertiary, quaternary };
    // A lane's dot: green (purple for a shadow lane), dim grey, or dimmer grey.
    enum class Activity { active, inactive, unavailable };

    struct Readout {
        std::string text;  // "62%", "4.2s", "17s" or "—"
        Tier tier = Tier::quaternary;
        std::string help;  // "No match yet" or "Last matched 4.2s ago"
        bool operator==(const Readout&) const = default;
    };
    struct Row {
        RoviroLiveLane lane;
        std::string name;  // "Pop", "Speech · model", "Horse Call" (shadow)
        std::string key;   // the accessibility key after "liveSoundActive_"
        std::string help;
        // A short word drawn in the lane itself where the lane would otherwise say nothing of why
        // it is dim; empty for most lanes.
        std::string caption;
        Activity activity = Activity::unavailable;
        Readout readout;
        bool operator==(const Row&) const = default;
    };
    // Heights of the lane area for `count` lanes; lanes that do not fit at their least height
    // scroll in the area.
    struct LaneArea {
        double minimum = 0;  // 22 per lane below five lanes, else 88; 22 without lanes
        double maximum = 0;  // 80 per lane; 22 without lanes
    };

    static constexpr double recentSeconds = 0.4;       // readout peaks and shadow flashes
    static constexpr double speechReportSeconds = 2.5;  // a voice-activity report stays current
    static constexpr double showFromConfidence = 0.05;
    static constexpr double strongConfidence = 0.5;
    static constexpr double ageShownBelow = 60;
    static constexpr double tenthsBelow = 10;
    static constexpr double laneHeightMinimum = 22;
    static constexpr double laneHeightMaximum = 80;
    static constexpr double dimmedOpacity = 0.55;
    static constexpr double quietPower = 15;  // at or below: "Quiet"

    bool recent = false;  // a live frame arrived at most 0.4 s ago
    bool ticking = false;  // a live or shadow frame exists: the monitor redraws on its own
    std::string subtitle;  // "Hearing" or "Live sounds"
    std::string headline;
    std::optional<float> meterPower;  // the power meter's input; none: no meter
    double stripOpacity = 1;
    std::string windowLabel;  // "−6s"
    std::vector<Row> rows;

    // `decimalPoint` is the user's locale's ("." or ",").
    static LiveViewModel of(const RoviroLiveState& state, const std::vector<RoviroSound>& sounds, double now,
                            std::string_view decimalPoint = ".");

    // The live model's sounds but speech and background, then the speech lanes when it has
    // speech, then background, then the shadow rows' sounds.
    static std::vector<RoviroLiveLane> lanesOf(const RoviroLiveState& state, const std::vector<RoviroSound>& sounds);
    // "Pop · 62%", "Background noise", "My Label" for an unknown but admissible name, else "—".
    static std::string winnerTitle(std::string_view winner, const RoviroSoundMap<float>& probabilities);
    static std::string shadowHelp(const RoviroLiveState& state, const RoviroLiveLane& lane);
    static Readout readout(std::optional<double> confidence, std::optional<double> age, std::string_view decimalPoint);
    static LaneArea laneArea(std::size_t count);
    // One lane's height in an area `areaHeight` tall: its share rounded down, within 22 … 80.
    static double laneHeight(std::size_t count, double areaHeight);
    // "my_label" → "My Label": "_" becomes a space and each word is capitalised.
    static std::string capitalisedWords(std::string_view name);
};

}  // namespace burlix
