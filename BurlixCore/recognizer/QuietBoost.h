#pragma once
// QuietBoost: the user's quiet-sound boost setting and its arithmetic. Some sounds are made too
// softly to pass their power gates, or even the recogniser's minimum frame power of 15; the
// recogniser (while a worker asks it to observe quiet windows) re-scores such frames, amplified to
// a target power of 15 where needed, and reports runs of them as QuietHit records saved as clips
// of the sound "quiet". Quiet hits never trigger an action.
//
// QuietBoostTracker turns the per-frame candidates into runs, one hit per run.
//
// Thread safety: the cached settings sit behind one process-wide lock, taken by `current` and
// `reload` only for the copy or the swap (never while user defaults are read). The tracker is a
// plain value used on its recogniser's thread.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "BurlixCore/recognizer/QuietHit.h"

namespace burlix {

class UserDefaults;

namespace QuietBoost {

inline constexpr std::string_view enabledKey = "quietBoostEnabled";  // Boolean
inline constexpr std::string_view floorKey = "quietBoostFloor";      // number
inline constexpr float defaultFloor = 3.0f;                          // recogniser power units
struct FloorRange {
    float lower = 1;
    float upper = 14;
};
inline constexpr FloorRange floorRange{};
inline constexpr float targetPower = 15.0f;       // the power quiet frames are amplified to
inline constexpr std::string_view recorder = "quiet";
inline constexpr std::string_view sound = "quiet";
inline constexpr std::string_view folderName = "Quiet";
inline constexpr std::int64_t gapFrames = 33;     // a run ends after more frames than this without a candidate

struct Settings {
    bool enabled = false;
    float floor = defaultFloor;

    bool operator==(const Settings&) const = default;
};

// `enabled`: the Boolean under enabledKey (false when absent); `floor`: the number under floorKey
// when present and finite, clamped to 1 ... 14, else 3.
Settings read(const UserDefaults& defaults);
// The cached settings, filled from the standard store on first use.
Settings current();
// Reads `defaults` (without the lock), then replaces the cache.
void reload(const UserDefaults& defaults);

// 15 / max(power, smallest normal float), at most the largest finite float: a zero or negative
// power gives a huge finite gain.
float gain(float power);
// 20 × log10(gain(power)).
float boostDB(float power);

}  // namespace QuietBoost

// The open run of quiet candidates of one recogniser. A run is open exactly when `best` is present.
struct QuietBoostTracker {
    // One frame's best quiet sound.
    struct Candidate {
        QuietHit::Band band = QuietHit::Band::boosted;
        std::string label;
        float score = 0;
        float cutoff = 0;
        float powerGate = 0;

        bool operator==(const Candidate&) const = default;
    };
    // The sound's score without amplification, asked only when a boosted frame becomes the best.
    using UnboostedScore = std::function<std::optional<float>(const std::string& label)>;

    std::int64_t start = 0;
    std::int64_t last = 0;
    std::int64_t bestFrame = 0;
    std::optional<QuietHit> best;

    // Feeds frame `frameIndex`: first closes the open run when the frame lies more than 33 frames
    // after its last candidate or `capFrames` or more after its start (that run's hit is the
    // result), then adds the candidate, which opens a run when none is open. A frame can thus close
    // one run and open the next.
    std::optional<QuietHit> consume(std::int64_t frameIndex, float power, float floor,
                                    const std::optional<Candidate>& candidate, const UnboostedScore& unboosted,
                                    std::int64_t capFrames);
    // Closes the open run and returns its hit with its duration and best offset; none when no run
    // is open. start, last and bestFrame keep their values.
    std::optional<QuietHit> flush();
    // Discards the open run without a hit.
    void reset() { best.reset(); }

    bool operator==(const QuietBoostTracker&) const = default;
};

}  // namespace burlix
