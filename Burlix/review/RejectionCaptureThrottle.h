#pragma once
// RejectionCaptureThrottle: lets at most one capture of a rejected sound candidate through per
// sound within half a second, so that a burst of rejections leaves one clip and not dozens. The
// controller makes a new one each time it starts capture.
//
// Threads: `allow` from any thread; the check and the update are one step under the lock.
#include <map>
#include <mutex>

#include "BurlixCore/sound/RoviroSound.h"

namespace burlix {

class RejectionCaptureThrottle {
public:
    // The shortest spacing of two captures of one sound, in seconds.
    static constexpr double minimumSpacingSeconds = 0.5;

    RejectionCaptureThrottle() = default;
    RejectionCaptureThrottle(const RejectionCaptureThrottle&) = delete;
    RejectionCaptureThrottle& operator=(const RejectionCaptureThrottle&) = delete;

    // True when a capture of `sound` may be taken at `seconds` (the caller's clock), which is then
    // remembered; false when the last capture let through for the sound lies less than 0.5 s
    // before, or after, `seconds`. A refusal does not move the window. A time that is not a
    // number, or is infinite, is allowed but not remembered: remembering it would stop the throttle
    // (every later difference would be NaN or infinite).
    bool allow(const RoviroSound& sound, double seconds);

private:
    std::mutex lock_;
    std::map<RoviroSound, double, RoviroSound::RawValueOrder> last_;  // guarded by lock_; never pruned
};

}  // namespace burlix
